// The configuration lifecycle of the action channel: init, setup, update, listeners, shutdown, the
// configuration bytes and the files under the home folder.
#include "hub/hub.hpp"

#include <filesystem>
#include <system_error>

#include <boost/json/stream_parser.hpp>

#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/json/writer.hpp"
#include "common/pool/trim.hpp"
#include "common/runtime/control.hpp"
#include "common/runtime/runtime.hpp"
#include "component/resolver/resolver.hpp"
#include "constant/path.hpp"
#include "constant/check_url.hpp"
#include "hub/executor/executor.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {
namespace {

// Enumeration checks of updateConfig (their texts are the parsers' own).
Error CheckEnum(const boost::json::object& params, std::string_view key,
                const std::function<Error(std::string_view)>& parse) {
  // An absent or null key passes, since it asks for no change. The type test must come before the
  // parse, because as_string needs a string value.
  auto it = params.find(key);
  if (it == params.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return Error::Format("{} is not a string", key);
  return parse(it->value().as_string());
}
}  // namespace

// Works in two passes: first the JSON kinds of the keys in the table, then the texts of the three
// enumeration keys. Keys in neither group and null values pass. The first failure is returned and
// nothing is applied here, so UpdateConfig can refuse the whole object before the engine sees it.
Error CheckUpdateParams(const boost::json::object& params) {
  static const std::map<std::string_view, boost::json::kind, std::less<>> kTypes = {
      {"allow-lan", boost::json::kind::bool_}, {"mixed-port", boost::json::kind::int64},
      {"ipv6", boost::json::kind::bool_},      {"sniffing", boost::json::kind::bool_},
      {"tcp-concurrent", boost::json::kind::bool_}, {"external-controller", boost::json::kind::string},
      {"interface-name", boost::json::kind::string}, {"unified-delay", boost::json::kind::bool_},
      {"tun", boost::json::kind::object}};
  for (auto& [key, value] : params) {
    auto it = kTypes.find(std::string_view(key));
    if (it == kTypes.end() || value.is_null()) continue;
    // Boost.JSON stores an integer above INT64_MAX as uint64, so both kinds count as integers.
    // 7890 passes; 7890.0 is a double and fails.
    bool ok = value.kind() == it->second ||
              (it->second == boost::json::kind::int64 && value.is_uint64());
    if (!ok) return Error::Format("{} has the wrong type", std::string_view(key));
  }
  if (Error e = CheckEnum(params, "mode", [](std::string_view t) {
        auto r = tunnel::ParseTunnelMode(t);
        return r ? Error() : r.error();
      })) {
    return e;
  }
  if (Error e = CheckEnum(params, "find-process-mode", [](std::string_view t) {
        auto r = tunnel::ParseFindProcessMode(t);
        return r ? Error() : r.error();
      })) {
    return e;
  }
  return CheckEnum(params, "log-level", [](std::string_view t) {
    auto r = log::ParseLogLevel(t);
    return r ? Error() : r.error();
  });
}

// ---- configuration lifecycle

Task<void> Hub::InitKelvo(Action a) {
  // A payload that does not decode, or a key of the wrong type, answers false and leaves the home
  // folder, version and init flag as they were. Missing or null keys are accepted and give an
  // empty home folder and version 0.
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  bool ok = false;
  if (auto obj = DecodeObject(DataText(a))) {
    ok = true;
    std::string home;
    int64_t version = 0;
    if (auto* h = obj->if_contains("home-dir"); h && !h->is_null()) {
      if (h->is_string()) home = std::string(h->as_string());
      else ok = false;
    }
    if (auto* v = obj->if_contains("version"); v && !v->is_null()) {
      // Both integer kinds are taken as long as the value fits int64; a fraction, a text or a
      // larger number makes the whole init fail.
      if (v->is_int64()) version = v->as_int64();
      else if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) version = static_cast<int64_t>(v->as_uint64());
      else ok = false;
    }
    if (ok) {
      version_.store(version, std::memory_order_relaxed);
      constant::path().SetHomeDir(home);
      // Stored last and with release order: a thread that sees true through the acquire load in
      // IsInit also sees the version and home folder written before it.
      is_init_.store(true, std::memory_order_release);
    }
  }
  guard.Unlock();
  ReplyBool(a, ok);
}

// The apply step of SetupConfig. The check URL is set before the file is applied, the selection is
// patched in after it, and the listeners come last. An error from ApplyFile does not skip the
// later two steps; it is kept and returned at the end.
Task<Error> Hub::ApplyConfig(std::map<std::string, std::string> selected, std::string test_url) {
  common::pool::ReleaseFreePages();
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return Error::New("canceled");
  constant::SetDefaultCheckURL(test_url);
  std::string file = constant::JoinPath({constant::path().HomeDir(), "config.yaml"});
  // Without a home folder the name stays relative, so the file is looked up in the process's
  // working directory.
  if (constant::path().HomeDir().empty()) file = "config.yaml";
  Error err = co_await engine_->ApplyFile(file);
  engine_->PatchSelectGroup(selected);
  engine_->UpdateListeners();
  guard.Unlock();
  co_return err;
}

// Answers with an empty text on success and with the error's message otherwise. Parameters that do
// not decode do not stop the apply: it still runs, with no selection and the built-in check URL,
// and the reply then carries the decode error.
Task<void> Hub::SetupConfig(Action a) {
  std::map<std::string, std::string> selected;
  std::string test_url(constant::kBuiltinCheckURL);
  // A stream decoder: the first JSON value of the text counts, anything after it is ignored.
  std::string text = DataText(a);
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(text.data(), text.size(), ec);
  (void)used;
  // write_some stops after one complete value; finish is for text that ended sooner. It completes
  // a bare number such as 12, whose end only the end of input can show, and turns a cut-off object
  // or an empty text into an error.
  if (!ec && !p.done()) p.finish(ec);
  Error decode_err;
  if (ec) {
    decode_err = Error::New(text.empty() ? "EOF" : ec.message());
  } else {
    boost::json::value v = p.release();
    // A JSON null takes neither the object branch nor the error branch, so it works like an empty
    // object: no selection and the built-in check URL.
    if (v.is_object()) {
      auto& obj = v.as_object();
      if (auto* m = obj.if_contains("selected-map"); m && m->is_object()) {
        for (auto& [k, val] : m->as_object()) {
          // Entries copied before the bad one do no harm, because a set decode_err makes the code
          // below pass an empty map instead of selected.
          if (!val.is_string()) {
            decode_err = Error::New("a value of selected-map is not a string");
            break;
          }
          selected[std::string(k)] = std::string(val.as_string());
        }
      } else if (m && !m->is_null()) {
        decode_err = Error::New("selected-map is not an object of strings");
      }
      if (auto* u = obj.if_contains("test-url"); u && u->is_string()) {
        test_url = std::string(u->as_string());
      } else if (u && !u->is_null()) {
        // When both keys are wrong, this message replaces the one about selected-map, so the reply
        // names the last problem found.
        decode_err = Error::New("test-url is not a string");
      }
    } else if (!v.is_null()) {
      decode_err = Error::New("the setup parameters are not a JSON object");
    }
  }
  if (decode_err) {
    log::Errorln("unmarshalRawConfig error {}", decode_err);
    co_await ApplyConfig({}, std::string(constant::kBuiltinCheckURL));
    ReplyText(a, decode_err.Message());
    co_return;
  }
  Error err = co_await ApplyConfig(std::move(selected), std::move(test_url));
  ReplyText(a, err ? err.Message() : "");
}

// Decoding and checking come before the lock, so a refused object neither waits for other control
// actions nor reaches the engine. Update and UpdateListeners share one hold of the lock, so no
// other holder runs between them.
Task<void> Hub::UpdateConfig(Action a) {
  auto obj = DecodeObject(DataText(a));
  if (!obj) {
    ReplyText(a, obj.error().Message());
    co_return;
  }
  if (Error e = CheckUpdateParams(*obj)) {
    ReplyText(a, e.Message());
    co_return;
  }
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  engine_->Update(*obj);
  engine_->UpdateListeners();
  guard.Unlock();
  ReplyText(a, "");
}

Task<void> Hub::StartListener(Action a) { return SwitchListeners(std::move(a), true); }

Task<void> Hub::StopListener(Action a) { return SwitchListeners(std::move(a), false); }

// The common body of StartListener and StopListener. The on/off flag is set before the engine
// starts or stops anything, and the resolver's connections are reset in both directions, still
// under the lock. The answer is true whenever the lock was obtained.
Task<void> Hub::SwitchListeners(Action a, bool on) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  executor::SetListenersOn(on);
  if (on) {
    engine_->UpdateListeners();
  } else {
    engine_->StopListeners();
  }
  component::resolver::ResetConnection();
  guard.Unlock();
  ReplyBool(a, true);
}

// Listeners stop before the engine does, so they bring in no new work while it shuts down. The
// init flag is cleared before the reply, so a client that has read true finds the hub
// uninitialized until the next successful InitKelvo.
Task<void> Hub::ShutdownAction(Action a) {
  engine_->StopListeners();
  engine_->Shutdown();
  DoForceGc();
  is_init_.store(false, std::memory_order_release);
  ReplyBool(a, true);
  co_return;
}

// ---- configuration bytes

Result<std::string> Hub::ConfigBytes(const Action& a) {
  return common::convert::Base64Decode(DataText(a), common::convert::Base64Alphabet::kStd);
}

// Both failures, bad base64 and a file the engine cannot decode, answer with code -1 and the
// message as text. On success the engine's JSON goes out through Reply unchanged, not wrapped as a
// text.
Task<void> Hub::GetConfigBytes(Action a) {
  auto bytes = ConfigBytes(a);
  if (!bytes) {
    ReplyText(a, bytes.error().Message(), -1);
    co_return;
  }
  auto js = engine_->RawConfigJSON(*bytes);
  if (!js) {
    ReplyText(a, js.error().Message(), -1);
    co_return;
  }
  Reply(a, *js);
}

Task<void> Hub::ValidateConfigBytes(Action a) {
  // Only the decode of the file is checked, as getConfigBytes does it.
  auto bytes = ConfigBytes(a);
  if (!bytes) {
    ReplyText(a, bytes.error().Message(), -1);
    co_return;
  }
  auto js = engine_->RawConfigJSON(*bytes);
  // A file that does not decode is a normal answer here: code 0 with the message as text, and an
  // empty text for a valid file. Code -1 is kept for base64 that cannot be read.
  ReplyText(a, js ? "" : js.error().Message());
}

// ---- files

Task<void> Hub::DeleteFile(Action a) {
  // Removing a folder tree can block, so it runs as a task of its own and that task sends the
  // reply. The lambda takes the hub and the action as parameters, not captures: parameters live in
  // the coroutine frame, while the closure is gone once this statement ends.
  common::runtime::Spawn(
      common::runtime::ControlExecutor(),
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        namespace fs = std::filesystem;
        const std::string path = DataText(a);
        std::string out;
        std::error_code ec;
        // Checked before the file system is touched; a refused path answers with the reason and
        // nothing is removed.
        if (!constant::path().IsSafePath(path)) {
          out = constant::path().ErrNotSafePath(path).Message();
        } else {
          // symlink_status does not follow links, so a link to a folder is not taken for a folder:
          // the link itself is removed and its target stays.
          fs::file_status st = fs::symlink_status(path, ec);
          // A missing path is not a failure, whether it shows in ec or in the status: out stays
          // empty, the same answer as after a removal.
          if (ec && ec != std::errc::no_such_file_or_directory) {
            out = fmt::format("lstat {}: {}", path, ec.message());
          } else if (!ec && fs::exists(st)) {
            if (fs::is_directory(st)) fs::remove_all(path, ec);
            else fs::remove(path, ec);
            if (ec) out = fmt::format("remove {}: {}", path, ec.message());
          }
        }
        self->ReplyText(a, out);
        co_return;
      }(shared_from_this(), std::move(a)),
      "deleteFile");
  co_return;
}

}  // namespace ferrox::hub
