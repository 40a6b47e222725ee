// LayerConn: the base of a layer that transforms the bytes of the connection it owns (encryption,
// framing). Closing, addresses, deadlines and the executor are the owned connection's, which
// NetConn() names; Upstream() stays empty because the owned connection's abilities (splicing, its
// buffer operations) do not pass through the transformation.
#pragma once

#include "common/net/conn.hpp"

namespace ferrox::common::net {

class LayerConn : public Conn {
 public:
  explicit LayerConn(ConnPtr inner) : inner_(std::move(inner)) {}

  // A layer that must send something of its own before the half-close (a closing frame)
  // overrides it.
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  ConnPtr NetConn() const override { return inner_; }

  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

}  // namespace ferrox::common::net
