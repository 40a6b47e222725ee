// WrapperConn: the base of stream wrappers, which forwards every operation to the connection it
// owns except the buffer operations, which by default go through the wrapper's own Read and Write.
#pragma once

#include "common/net/conn.hpp"

namespace ferrox::common::net {

class WrapperConn : public Conn {
 public:
  explicit WrapperConn(ConnPtr inner, BufferOps ops = BufferOps::kThroughReadWrite)
      : inner_(std::move(inner)), buffer_ops_(ops) {}

  Task<IoResult> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Task<IoResult> Write(std::span<const std::byte> data) override { return inner_->Write(data); }
  using Conn::Write;
  Task<Error> ReadBuffer(buf::Buffer& b) override {
    return buffer_ops_ == BufferOps::kForward ? inner_->ReadBuffer(b) : Conn::ReadBuffer(b);
  }
  Task<Error> WriteBuffer(buf::Buffer& b) override {
    return buffer_ops_ == BufferOps::kForward ? inner_->WriteBuffer(b) : Conn::WriteBuffer(b);
  }
  // Half-closes the inner connection, as HalfClose would by walking down; a layer that must send
  // something of its own first (a closing frame) overrides it.
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  ConnPtr Upstream() const override { return inner_; }
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return inner_->RearHeadroom(); }

  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;

 private:
  BufferOps buffer_ops_;
};

}  // namespace ferrox::common::net
