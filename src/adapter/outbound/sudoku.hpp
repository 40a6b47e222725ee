// The Sudoku adapter: streams and UDP-over-stream sessions through a Sudoku server. Each dial
// reaches the server (plain TCP, optionally opened with the legacy HTTP disguise), runs the
// handshake and sends the one session message that says what the connection carries; with
// `http-mask-multiplex: on` in a tunnel mode, streams share one multiplex session instead.
#pragma once

#include <mutex>
#include <optional>

#include "adapter/outbound/base.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/session.hpp"

namespace ferrox::adapter::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
  FERROX_FIELDS(SudokuHTTPMaskOptions,
      FERROX_FIELD(Disable, R"(proxy:"disable,omitempty")"),
      FERROX_FIELD(Mode, R"(proxy:"mode,omitempty")"),
      FERROX_FIELD(TLS, R"(proxy:"tls,omitempty")"),
      FERROX_FIELD(Host, R"(proxy:"host,omitempty")"),
      FERROX_FIELD(PathRoot, R"(proxy:"path-root,omitempty")"),
      FERROX_FIELD(Multiplex, R"(proxy:"multiplex,omitempty")"))
};

struct SudokuOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  FERROX_FIELDS(SudokuOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(Key, R"(proxy:"key")"),
      FERROX_FIELD(AEADMethod, R"(proxy:"aead-method,omitempty")"),
      FERROX_FIELD(PaddingMin, R"(proxy:"padding-min,omitempty")"),
      FERROX_FIELD(PaddingMax, R"(proxy:"padding-max,omitempty")"),
      FERROX_FIELD(TableType, R"(proxy:"table-type,omitempty")"),
      FERROX_FIELD(EnablePureDownlink, R"(proxy:"enable-pure-downlink,omitempty")"),
      FERROX_FIELD(HTTPMask, R"(proxy:"http-mask,omitempty")"),
      FERROX_FIELD(HTTPMaskMode, R"(proxy:"http-mask-mode,omitempty")"),
      FERROX_FIELD(HTTPMaskTLS, R"(proxy:"http-mask-tls,omitempty")"),
      FERROX_FIELD(HTTPMaskHost, R"(proxy:"http-mask-host,omitempty")"),
      FERROX_FIELD(PathRoot, R"(proxy:"path-root,omitempty")"),
      FERROX_FIELD(HTTPMaskMultiplex, R"(proxy:"http-mask-multiplex,omitempty")"),
      FERROX_FIELD(HTTPMaskOptions, R"(proxy:"httpmask,omitempty")"),
      FERROX_FIELD(CustomTable, R"(proxy:"custom-table,omitempty")"),
      FERROX_FIELD(CustomTables, R"(proxy:"custom-tables,omitempty")"))
};

class Sudoku final : public Base {
 public:
  Sudoku(BaseOption base, SudokuOption option, transport::sudoku::ProtocolConfig conf);

  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Drops the shared multiplex session; the adapter stays usable.
  Error Close() override;

  // The settings every dial starts from.
  const transport::sudoku::ProtocolConfig& BaseConfig() const { return baseConf_; }

  // Over a server connection: the handshake (unless the HTTP tunnel keyed the connection), then
  // the message that opens a stream to the destination, or UDP over the stream for a UDP record.
  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;

 protected:
  // Through the HTTP tunnel when the mask asks for one (streams share its multiplex session when
  // that is on), else the dialer's connection; then StreamConnContext.
  Task<Result<common::net::ConnPtr>> openStream(ContextPtr ctx, MetadataPtr metadata) override;

 private:
  Result<transport::sudoku::ProtocolConfig> buildConfig(const constant::Metadata* metadata) const;
  // The HTTP tunnel's connection, keyed by the handshake it carries in its opening round trip.
  Task<Result<common::net::ConnPtr>> dialTunnel(ContextPtr ctx, const transport::sudoku::ProtocolConfig& cfg);
  Task<Result<common::net::ConnPtr>> dialMultiplex(ContextPtr ctx, const std::string& target);
  Task<Result<transport::sudoku::MultiplexClientPtr>> getOrCreateMuxClient(ContextPtr ctx);
  void resetMuxClient();

  const SudokuOption option_;
  const transport::sudoku::ProtocolConfig baseConf_;
  std::mutex muxMu_;
  transport::sudoku::MultiplexClientPtr muxClient_;
  // Held while a new multiplex session is set up, so concurrent dials share it.
  common::runtime::AsyncMutex muxCreate_;
};

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace ferrox::adapter::outbound
