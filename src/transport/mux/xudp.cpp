/*
 * Builds one packet connection out of a multiplex session and the single XUDP flow it carries.
 * NewXUDPConn hands the carrier to a new client, asks that client for the flow, and wraps both in
 * an XUDPConn. From then on reads, writes and deadlines go straight to the flow, while the client
 * is held so that the session lives as long as the wrapper.
 */
#include "transport/mux/xudp.hpp"

#include <memory>

#include "common/utils/global_id.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

namespace {

// The flow keeps its session: the client's destructor ends the session, so the flow must outlive
// every use of it.
class XUDPConn final : public net::PacketConn {
 public:
  XUDPConn(std::unique_ptr<MuxCoolClient> client, net::PacketConnPtr flow)
      : client_(std::move(client)), flow_(std::move(flow)) {}
  ~XUDPConn() override { Close(); }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override { return flow_->ReadFrom(buf); }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const net::Addr& to) override {
    return flow_->WriteTo(data, to);
  }
  // The flow closes before the session under it, and its error is the one returned. The destructor
  // comes through here again after an explicit Close, so both calls get repeated.
  Error Close() override {
    Error e = flow_->Close();
    client_->Close();
    return e;
  }
  net::Addr LocalAddr() const override { return flow_->LocalAddr(); }
  Error SetDeadline(Deadline d) override { return flow_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return flow_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return flow_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return flow_->GetExecutor(); }

 private:
  // Declared before flow_, so it is destroyed after it: members are destroyed in reverse order.
  const std::unique_ptr<MuxCoolClient> client_;
  const net::PacketConnPtr flow_;
};

}  // namespace

GlobalID XUDPGlobalID(std::string_view source, bool valid) {
  if (!valid) return GlobalID{};
  return common::utils::GlobalID(source);
}

Result<net::PacketConnPtr> NewXUDPConn(net::ConnPtr carrier, GlobalID global_id) {
  auto client = std::make_unique<MuxCoolClient>(std::move(carrier));
  auto flow = client->ListenXUDP(global_id);
  if (!flow) return flow.error();  // the client's destructor ends the session and the carrier
  return net::PacketConnPtr(std::make_shared<XUDPConn>(std::move(client), std::move(*flow)));
}

}  // namespace ferrox::transport::mux
