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

using SudokuHTTPMaskOptions = config::SudokuHTTPMaskOptions;
using SudokuOption = ServerOption<config::SudokuServer>;

// NewEntryBase, then the record readied in place: blanks trimmed from the path root and the
// fallback, and the `httpmask` record's settings over the flat keys.
Result<Base> NewSudokuBase(SudokuOption& option);

// "sudoku inbound requires key" for an empty key; else the base's checks. Opens nothing.
Result<constant::InboundListenerPtr> NewSudoku(SudokuOption option);

}  // namespace ferrox::listener::inbound
