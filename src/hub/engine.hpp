// What the control channel asks of the configuration side of the engine: its routing core, reading
// and applying the configuration file, patching the applied one, the local listeners, and decoding
// configuration bytes. The executor provides it (hub/executor); tests may provide their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"

namespace ferrox::adapter::outboundgroup {
class SelectAble;
}  // namespace ferrox::adapter::outboundgroup

namespace ferrox::tunnel {
class Tunnel;
}  // namespace ferrox::tunnel

namespace ferrox::hub {

class Engine {
 public:
  virtual ~Engine() = default;

  // The routing core every configuration is applied to; the same for the engine's lifetime.
  virtual const std::shared_ptr<tunnel::Tunnel>& Tunnel() const = 0;

  // Reads and parses the file at `path` and applies the result; when reading or parsing fails the
  // built-in default configuration is applied instead. Returns the read or parse error.
  virtual Task<Error> ApplyFile(std::string path) = 0;
  // Puts the front end's choices into the selectable groups (ForceSet); unknown groups are skipped.
  virtual void PatchSelectGroup(const std::map<std::string, std::string>& selected) = 0;
  // Patches the applied configuration with the present keys of an updateConfig object; the object
  // was checked by DecodeUpdateParams.
  virtual void Update(const boost::json::object& params) = 0;
  // Re-creates the named and top-level listeners from the applied configuration (a no-op before
  // the first apply).
  virtual void UpdateListeners() = 0;
  // Closes every top-level listener.
  virtual void StopListeners() = 0;
  // Keeps the fake-IP pool's state and logs the shutdown warning (no TUN listener exists yet).
  virtual void Shutdown() = 0;
  // The configuration file's record, with defaults, as JSON; or the decode error.
  virtual Result<std::string> RawConfigJSON(std::string_view yaml) = 0;
  // The outbound names of the last successful parse, in file order.
  virtual std::vector<std::string> ProxyNameList() = 0;
};
using EnginePtr = std::shared_ptr<Engine>;

// A group whose member can be chosen: the groups' own interface (adapter/outboundgroup).
using Selectable = adapter::outboundgroup::SelectAble;

}  // namespace ferrox::hub
