// The `sudoku` entry of the `listeners` section: a Sudoku server on every address of the entry.
// Each accepted connection runs the server handshake (dropping a legacy HTTP disguise head), then
// the client's session message picks a TCP stream to a target, UDP over the stream, or a multiplex
// session of streams. A client without the key, or a replay, can be relayed to a fallback server
// with every byte it sent, for a bounded while.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "listener/config/sudoku_server.hpp"
#include "listener/handler/handler.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"

namespace ferrox::listener::inbound {

// A fallback relay shows a prober the fallback's service; it is no path for traffic. It ends this
// long after it began, and at most this many run at once per server (a connection past that is
// closed as it would be without a fallback), so slow clients cannot pile relays up.
inline constexpr Duration kFallbackLifetime = std::chrono::seconds(60);
inline constexpr size_t kMaxFallbackRelays = 256;

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
  FERROX_FIELDS(SudokuHTTPMaskOptions, FERROX_FIELD(Disable, R"(inbound:"disable,omitempty")"),
                FERROX_FIELD(Mode, R"(inbound:"mode,omitempty")"),
                FERROX_FIELD(PathRoot, R"(inbound:"path-root,omitempty")"))
};

struct SudokuOption {
  BaseOption Base;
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
  std::string PathRoot;
  std::string Fallback;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::optional<handler::MuxOption> MuxOption;
  FERROX_FIELDS(SudokuOption, FERROX_EMBED(Base, ""), FERROX_FIELD(Key, R"(inbound:"key")"),
                FERROX_FIELD(AEADMethod, R"(inbound:"aead-method,omitempty")"),
                FERROX_FIELD(PaddingMin, R"(inbound:"padding-min,omitempty")"),
                FERROX_FIELD(PaddingMax, R"(inbound:"padding-max,omitempty")"),
                FERROX_FIELD(TableType, R"(inbound:"table-type,omitempty")"),
                FERROX_FIELD(HandshakeTimeoutSecond, R"(inbound:"handshake-timeout,omitempty")"),
                FERROX_FIELD(EnablePureDownlink, R"(inbound:"enable-pure-downlink,omitempty")"),
                FERROX_FIELD(CustomTable, R"(inbound:"custom-table,omitempty")"),
                FERROX_FIELD(CustomTables, R"(inbound:"custom-tables,omitempty")"),
                FERROX_FIELD(DisableHTTPMask, R"(inbound:"disable-http-mask,omitempty")"),
                FERROX_FIELD(HTTPMaskMode, R"(inbound:"http-mask-mode,omitempty")"),
                FERROX_FIELD(PathRoot, R"(inbound:"path-root,omitempty")"),
                FERROX_FIELD(Fallback, R"(inbound:"fallback,omitempty")"),
                FERROX_FIELD(HTTPMaskOptions, R"(inbound:"httpmask,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"))
};

// The server record of an entry: the options copied, blanks trimmed from the path root and the
// fallback, and the `httpmask` record's settings over the flat keys.
config::SudokuServer SudokuServerRecord(const SudokuOption& option, const Base& base);

// "sudoku inbound requires key" for an empty key; else the base's checks. Opens nothing.
Result<constant::InboundListenerPtr> NewSudoku(SudokuOption option);

}  // namespace ferrox::listener::inbound
