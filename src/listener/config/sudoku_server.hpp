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

// The `httpmask` record of an entry; its settings win over the flat keys (see NewSudokuBase).
struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
  FERROX_FIELDS(SudokuHTTPMaskOptions, FERROX_FIELD(Disable, R"(inbound:"disable,omitempty")"),
                FERROX_FIELD(Mode, R"(inbound:"mode,omitempty")"),
                FERROX_FIELD(PathRoot, R"(inbound:"path-root,omitempty")"))
};

// The entry's keys, written under the same names but `httpmask`, which is folded into the flat
// keys before the server runs.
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
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::optional<handler::MuxOption> MuxOption;
  FERROX_FIELDS(SudokuServer, FERROX_FIELD(Enable, R"(inbound:"-" json:"enable")"),
                FERROX_FIELD(Listen, R"(inbound:"-" json:"listen")"), FERROX_FIELD(Key, R"(inbound:"key" json:"key")"),
                FERROX_FIELD(AEADMethod, R"(inbound:"aead-method,omitempty" json:"aead-method,omitempty")"),
                FERROX_FIELD(PaddingMin, R"(inbound:"padding-min,omitempty" json:"padding-min,omitempty")"),
                FERROX_FIELD(PaddingMax, R"(inbound:"padding-max,omitempty" json:"padding-max,omitempty")"),
                FERROX_FIELD(TableType, R"(inbound:"table-type,omitempty" json:"table-type,omitempty")"),
                FERROX_FIELD(HandshakeTimeoutSecond,
                             R"(inbound:"handshake-timeout,omitempty" json:"handshake-timeout,omitempty")"),
                FERROX_FIELD(EnablePureDownlink,
                             R"(inbound:"enable-pure-downlink,omitempty" json:"enable-pure-downlink,omitempty")"),
                FERROX_FIELD(CustomTable, R"(inbound:"custom-table,omitempty" json:"custom-table,omitempty")"),
                FERROX_FIELD(CustomTables, R"(inbound:"custom-tables,omitempty" json:"custom-tables,omitempty")"),
                FERROX_FIELD(DisableHTTPMask, R"(inbound:"disable-http-mask,omitempty" json:"disable-http-mask,omitempty")"),
                FERROX_FIELD(HTTPMaskMode, R"(inbound:"http-mask-mode,omitempty" json:"http-mask-mode,omitempty")"),
                FERROX_FIELD(PathRoot, R"(inbound:"path-root,omitempty" json:"path-root,omitempty")"),
                FERROX_FIELD(Fallback, R"(inbound:"fallback,omitempty" json:"fallback,omitempty")"),
                FERROX_FIELD(HTTPMaskOptions, R"(inbound:"httpmask,omitempty" json:"-")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty" json:"mux-option,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
