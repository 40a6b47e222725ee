// The settings record of the Sudoku server as the named `sudoku` entries build it. Its JSON text
// (String, every field under its key) is what the registry compares; an optional field that was not
// configured is left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

struct SudokuServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","; one address when a server is started from it
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;  // blanks around it removed
  std::string Fallback;  // blanks around it removed
  std::optional<handler::MuxOption> MuxOption;
  FERROX_FIELDS(SudokuServer, FERROX_FIELD(Enable, R"(json:"enable")"), FERROX_FIELD(Listen, R"(json:"listen")"),
                FERROX_FIELD(Key, R"(json:"key")"), FERROX_FIELD(AEADMethod, R"(json:"aead-method,omitempty")"),
                FERROX_FIELD(PaddingMin, R"(json:"padding-min,omitempty")"),
                FERROX_FIELD(PaddingMax, R"(json:"padding-max,omitempty")"),
                FERROX_FIELD(TableType, R"(json:"table-type,omitempty")"),
                FERROX_FIELD(HandshakeTimeoutSecond, R"(json:"handshake-timeout,omitempty")"),
                FERROX_FIELD(EnablePureDownlink, R"(json:"enable-pure-downlink,omitempty")"),
                FERROX_FIELD(CustomTable, R"(json:"custom-table,omitempty")"),
                FERROX_FIELD(CustomTables, R"(json:"custom-tables,omitempty")"),
                FERROX_FIELD(DisableHTTPMask, R"(json:"disable-http-mask,omitempty")"),
                FERROX_FIELD(HTTPMaskMode, R"(json:"http-mask-mode,omitempty")"),
                FERROX_FIELD(PathRoot, R"(json:"path-root,omitempty")"),
                FERROX_FIELD(Fallback, R"(json:"fallback,omitempty")"),
                FERROX_FIELD(MuxOption, R"(json:"mux-option,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
