// The JSON the engine writes for every tracked connection: the record itself, and the whole
// pushed line (the record inside the push envelope, as the front end receives it).
#include <benchmark/benchmark.h>

#include "common/json/writer.hpp"
#include "hub/channel.hpp"
#include "tunnel/statistic/manager.hpp"

namespace {

using namespace ferrox;

std::shared_ptr<tunnel::statistic::TrackerInfo> Info() {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::kTunnel;
  md->SrcIP = *common::net::IPAddr::TryParse("127.0.0.1");
  md->SrcPort = 51234;
  md->DstIP = *common::net::IPAddr::TryParse("127.0.0.1");
  md->DstPort = 8080;
  md->InIP = *common::net::IPAddr::TryParse("127.0.0.1");
  md->InPort = 7000;
  md->InName = "tcp-tunnel-7000";
  md->RemoteDst = "127.0.0.1";
  auto info = std::make_shared<tunnel::statistic::TrackerInfo>();
  info->UUID = common::utils::NewUUIDV4();
  info->Metadata = md;
  info->Start = Time::FromUnix(1700000000, 123456789);
  info->Chain = std::make_shared<const constant::Chain>(constant::Chain{"DIRECT"});
  info->Rule = "Match";
  return info;
}

void BM_Record(benchmark::State& state) {
  const auto info = Info();
  for (auto _ : state) benchmark::DoNotOptimize(common::json::Marshal(*info));
}
BENCHMARK(BM_Record);

// The same line built in three steps, for comparison: the record as its own text, then the push
// envelope around it, then the reply envelope around that.
void BM_PushLine(benchmark::State& state) {
  const auto info = Info();
  for (auto _ : state) {
    const std::string record = common::json::Marshal(*info);
    common::json::Writer w;
    w.BeginObject().Key("type").String("request").Key("data").Raw(record).EndObject();
    std::string line = hub::EncodeResult("", "message", w.str(), 0);
    line.push_back('\n');
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PushLine);

// The same line as Channel::PushWith writes it: the record straight into the envelope.
void BM_PushLineInPlace(benchmark::State& state) {
  const auto info = Info();
  for (auto _ : state) {
    common::json::Writer w(1024);
    w.BeginObject().Key("id").String("").Key("method").String("message");
    w.Key("data").BeginObject().Key("type").String("request").Key("data");
    info->WriteJSON(w);
    w.EndObject().Key("code").Int(0).EndObject();
    std::string line = w.Take();
    line.push_back('\n');
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PushLineInPlace);

void BM_String(benchmark::State& state) {
  const std::string text = "tcp-tunnel-7000 to example.com:443 (remote 203.0.113.9)";
  std::string out;
  for (auto _ : state) {
    out.clear();
    common::json::AppendString(out, text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_String);

}  // namespace

BENCHMARK_MAIN();
