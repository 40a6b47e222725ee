/*
 * Turns provider settings into live rule sets and keeps their matching content current.
 * ParseRuleProvider decodes the settings and chooses by type between an inline provider, which
 * parses its lines once, and a fetched one. For a fetched provider, bytes go through ParseStrategy
 * into a fresh strategy, and the callback wired in NewRuleSetProvider stores it in the slot that
 * Match and Count read. Initial, Update and SideUpdate drive the fetcher and pass on only its
 * error.
 */
#include "rules/provider/provider.hpp"

#include "base/clock.hpp"
#include "common/json/writer.hpp"
#include "common/utils/callback.hpp"
#include "common/structure/structure.hpp"
#include "component/resource/vehicle.hpp"
#include "constant/path.hpp"
#include "rules/provider/parse.hpp"
#include "rules/rule_set.hpp"

namespace ferrox::rules::provider {
namespace {

// Interval counts seconds: 3600 is handed to the fetcher as one hour, and an omitted key stays 0.
struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int64_t Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  FERROX_FIELDS(ruleProviderSchema, FERROX_FIELD(Type, R"(provider:"type")"),
                FERROX_FIELD(Behavior, R"(provider:"behavior")"), FERROX_FIELD(Path, R"(provider:"path,omitempty")"),
                FERROX_FIELD(URL, R"(provider:"url,omitempty")"), FERROX_FIELD(Proxy, R"(provider:"proxy,omitempty")"),
                FERROX_FIELD(Format, R"(provider:"format,omitempty")"),
                FERROX_FIELD(Interval, R"(provider:"interval,omitempty")"),
                FERROX_FIELD(SizeLimit, R"(provider:"size-limit,omitempty")"),
                FERROX_FIELD(Payload, R"(provider:"payload,omitempty")"),
                FERROX_FIELD(Header, R"(provider:"header,omitempty")"))
};

// Expects an object the caller has already opened and leaves it open, so InlineProvider can append
// its payload before EndObject.
void WriteCommon(common::json::Writer& w, RuleBehavior behavior, std::string_view format, std::string_view name,
                 int count, constant::provider::VehicleType vehicle, const Time& updated) {
  w.Member("behavior", constant::provider::String(behavior));
  w.Member("format", format);
  w.Member("name", name);
  w.Key("ruleCount").Int(count);
  w.Member("type", constant::provider::String(constant::provider::ProviderType::kRule));
  w.Member("vehicleType", constant::provider::String(vehicle));
  w.Key("updatedAt").Time(updated);
}

}  // namespace

// The strategy being filled is known only to this call, so an error halfway through the body
// discards it and matches never see partial content.
Result<StrategyPtr> ParseStrategy(std::span<const uint8_t> body, RuleBehavior behavior, RuleFormat format,
                                  const ParseRuleFunc& parse) {
  RuleStrategyPtr strategy = NewStrategy(behavior, parse);
  if (!strategy) return Error::New("invalid behavior");
  if (Error err = RulesParse(body, *strategy, format)) return err;
  return StrategyPtr(std::move(strategy));
}

// Leaves strategy_ and fetcher_ unset. NewRuleSetProvider fills both before handing the object
// out, and methods such as Name and Update rely on that.
RuleSetProvider::RuleSetProvider(Private, RuleBehavior behavior, RuleFormat format, const ParseRuleFunc& parse)
    : behavior_(behavior), format_(format), parse_(parse) {}

RuleSetProvider::~RuleSetProvider() {
  // fetcher_ is still null if NewRuleSetProvider is left by an exception before assigning it.
  if (fetcher_) fetcher_->Close();
}

int RuleSetProvider::Count() const {
  // One load serves both the test and the call; loading twice could mix two strategies when a swap
  // falls in between.
  const StrategyPtr s = strategy_.Load();
  return s ? s->Count() : 0;
}

Task<bool> RuleSetProvider::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // This pointer lives in the coroutine frame, so a strategy replaced while the match is suspended
  // stays alive, and the match finishes on the content it started with.
  const StrategyPtr s = strategy_.Load();
  if (!s) co_return false;
  co_return co_await s->Match(metadata, helper);
}

Task<Error> RuleSetProvider::Initial() {
  // Holds the provider, and with it fetcher_, until the await is over, even if the last outside
  // owner lets go meanwhile. It needs an object owned by a shared_ptr; otherwise shared_from_this
  // throws.
  auto self = shared_from_this();
  auto loaded = co_await fetcher_->Initial();
  // The loaded strategy is not stored here; that is the job of the callback given to the fetcher.
  co_return loaded ? Error() : loaded.error();
}

Task<Error> RuleSetProvider::Update() {
  auto self = shared_from_this();
  auto loaded = co_await fetcher_->Update();
  co_return loaded ? Error() : loaded.error();
}

// The bytes are taken by value and moved on, so the caller's buffer need not outlive the suspended
// task.
Task<Error> RuleSetProvider::SideUpdate(std::vector<uint8_t> bytes) {
  auto self = shared_from_this();
  auto loaded = co_await fetcher_->SideUpdate(std::move(bytes));
  co_return loaded ? Error() : loaded.error();
}

Result<std::string> RuleSetProvider::MarshalJSON() const {
  common::json::Writer w;
  w.BeginObject();
  WriteCommon(w, behavior_, constant::provider::String(format_), Name(), Count(), VehicleType(), UpdatedAt());
  w.EndObject();
  return w.Take();
}

// The order matters: the starting strategy is stored before the fetcher exists, so a callback can
// only replace it and is never overwritten by it. `behavior` must be one NewStrategy knows,
// because `initial` is dereferenced unchecked.
std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    Duration interval, constant::provider::VehiclePtr vehicle,
                                                    ParseRuleFunc parse, std::vector<std::string> payload) {
  auto provider = std::make_shared<RuleSetProvider>(RuleSetProvider::Private{}, behavior, format, parse);
  RuleStrategyPtr initial = NewStrategy(behavior, parse);
  // Configured lines serve matches until the first load replaces them whole; the two are not
  // merged.
  if (!payload.empty()) RulesParseInline(payload, *initial);
  provider->strategy_.Store(std::move(initial));

  // The provider owns the fetcher, which owns the callback. A shared_ptr captured there would
  // close a cycle, and the destructor that closes the fetcher would never run.
  std::weak_ptr<RuleSetProvider> weak = provider;
  provider->fetcher_ = std::make_unique<component::resource::Fetcher<StrategyPtr>>(
      std::move(name), interval, std::move(vehicle),
      [behavior, format, parse](std::span<const uint8_t> body) { return ParseStrategy(body, behavior, format, parse); },
      [weak](const StrategyPtr& strategy) {
        // A failed lock means the provider is already going away, so the result is dropped. A
        // successful one keeps it alive through the store and the Emit.
        auto self = weak.lock();
        if (!self) return;
        // Stored before Emit, so a listener that queries the provider sees the new content.
        // Without a registry the swap still takes effect, just unannounced.
        self->strategy_.Store(strategy);
        if (auto* registry = ProviderRegistry()) registry->RuleUpdateCallback().Emit(self);
      });
  return provider;
}

// payload_ keeps the raw lines for MarshalJSON, including refused ones that Count leaves out:
// three lines with one refused give a ruleCount of 2 and a payload of three.
InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const ParseRuleFunc& parse)
    : name_(std::move(name)), behavior_(behavior), payload_(std::move(payload)) {
  RuleStrategyPtr strategy = NewStrategy(behavior, parse);
  RulesParseInline(payload_, *strategy);
  strategy_ = std::move(strategy);
  // Relaxed order is enough because the time stands alone and publishes no other data.
  updated_at_ns_.store(GetClock().Now().UnixNano(), std::memory_order_relaxed);
}

Task<Error> InlineProvider::Update() {
  updated_at_ns_.store(GetClock().Now().UnixNano(), std::memory_order_relaxed);
  co_return Error();
}

Result<std::string> InlineProvider::MarshalJSON() const {
  common::json::Writer w;
  w.BeginObject();
  WriteCommon(w, behavior_, "", name_, Count(), VehicleType(),
              Time::FromUnixNano(updated_at_ns_.load(std::memory_order_relaxed)));
  if (!payload_.empty()) {
    w.Key("payload").BeginArray();
    for (const auto& p : payload_) w.String(p);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, const ParseRuleFunc& parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), parse);
}

Result<constant::provider::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                                              const common::yaml::Value& mapping,
                                                              const ParseRuleFunc& parse) {
  ruleProviderSchema schema;
  const common::structure::Decoder decoder(common::structure::DecoderOptions{"provider", /*WeakTypes=*/true});
  if (Status st = decoder.Decode(mapping, &schema); !st) return st.error();

  auto behavior = constant::provider::ParseBehavior(schema.Behavior);
  if (!behavior) return behavior.error();
  auto format = constant::provider::ParseRuleFormat(schema.Format);
  if (!format) return format.error();

  const auto& paths = constant::path();
  constant::provider::VehiclePtr vehicle;
  if (schema.Type == "file") {
    std::string path = paths.Resolve(schema.Path);
    // The check runs on the resolved path, the one the vehicle will use, not on the text as
    // configured.
    if (!paths.IsSafePath(path)) return paths.ErrNotSafePath(path);
    vehicle = component::resource::NewFileVehicle(std::move(path));
  } else if (schema.Type == "http") {
    // The default location depends on the URL, so it is the same for two providers with one URL. A
    // configured path replaces it and must pass the check.
    std::string path = paths.GetPathByHash("rules", schema.URL);
    if (!schema.Path.empty()) {
      path = paths.Resolve(schema.Path);
      if (!paths.IsSafePath(path)) return paths.ErrNotSafePath(path);
    }
    vehicle = component::resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, schema.Header,
                                                   std::chrono::seconds(20), schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Format, interval and path are not used for inline sets, yet an unknown format has already
    // been rejected above.
    return constant::provider::RuleProviderPtr(
        NewInlineProvider(name, behavior.value(), std::move(schema.Payload), parse));
  } else {
    return Error::Format("unsupported vehicle type: {}", schema.Type);
  }
  // For file and http types the payload is the starting content, used until a load succeeds.
  return constant::provider::RuleProviderPtr(NewRuleSetProvider(name, behavior.value(), format.value(),
                                                                std::chrono::seconds(schema.Interval),
                                                                std::move(vehicle), parse, std::move(schema.Payload)));
}

}  // namespace ferrox::rules::provider
