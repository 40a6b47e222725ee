// ProtocolConfig: the settings of every Sudoku connection, client and server, filled by the
// adapter and the inbound listener, which build the tables once and hand the same record to every
// handshake. Also here: the key text's mapping to the AEAD seed both ends agree on, and the table
// sets the client picks from and the server probes against.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "transport/sudoku/obfs/sudoku/table.hpp"

namespace ferrox::transport::sudoku {

struct ProtocolConfig {
  std::string server_address;  // client: host:port of the server
  // The private key (client), the matching public key (server), or a shared password.
  std::string key;
  std::string aead_method = "chacha20-poly1305";
  obfs::sudoku::TablePtr table;                // the only table, when exactly one was built
  std::vector<obfs::sudoku::TablePtr> tables;  // the candidates, when more than one was built
  int padding_min = 10;
  int padding_max = 30;
  // false: the packed downlink, which needs record protection.
  bool enable_pure_downlink = true;
  std::string target_address;           // client: host:port the server is asked to reach
  int handshake_timeout_seconds = 5;    // server: 0 means 5
  bool disable_http_mask = false;
  std::string http_mask_mode = "legacy";  // legacy, stream, poll, auto, ws
  bool http_mask_tls_enabled = false;
  std::string http_mask_host;
  std::string http_mask_path_root;
  std::string http_mask_multiplex = "off";  // off, auto, on

  Error Validate() const;
  // Validate, then the client-only fields.
  Error ValidateClient() const;
};

// The padding bounds from the options, 10 and 30 where one is not given; a lone bound that would
// cross the other's default drags it along. Two given bounds are taken as they are (a maximum
// below the minimum is refused by Validate).
void SetPadding(ProtocolConfig& cfg, std::optional<int> min, std::optional<int> max);

// Whether the configuration reaches its peer through the HTTP tunnel (stream, poll, auto or ws with
// the disguise on) rather than over the raw stream.
bool UsesHTTPTunnel(const ProtocolConfig& cfg);
// The canonical table type, or the one error the options report for any other text.
Result<std::string> NormalizeTableType(std::string_view type);

// The seed text of a key: the canonical hex of the public point for a public or private key,
// else the trimmed text itself.
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

// One table per custom pattern (one without a pattern when none is given). `patterns`, when not
// empty, replaces `pattern`.
Result<std::vector<obfs::sudoku::TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view type,
                                                                        std::string_view pattern,
                                                                        const std::vector<std::string>& patterns);
// As above; with an entropy uplink and a custom first pattern, a table without a pattern comes
// first, so that the server also accepts clients that use none.
Result<std::vector<obfs::sudoku::TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view seed, std::string_view type, std::string_view pattern, const std::vector<std::string>& patterns);

}  // namespace ferrox::transport::sudoku
