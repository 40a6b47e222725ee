// TCP over the lwIP stack: lwIP's callbacks fill and drain a connection's buffers on the strand,
// the Conn reads and writes them from any executor.
#include <boost/asio/post.hpp>
#include <cstring>
#include <mutex>

#include "common/netstack/lwip_core.hpp"

namespace ferrox::common::netstack::lwip {

namespace {

constexpr size_t kSendBuffer = 256 * 1024;  // bytes a writer may leave ahead of lwIP's own buffer

}  // namespace

// A null pbuf means the peer has finished sending. Data is copied out but not acknowledged to
// lwIP's window here; that waits for Read, so the unread bytes can't exceed the receive window.
err_t TcpCore::OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* c = static_cast<TcpCore*>(arg);
  {
    std::lock_guard lock(c->waiters.Lock());
    if (!p) {
      c->eof = true;
    } else {
      const size_t at = c->rbuf.size();
      c->rbuf.resize(at + p->tot_len);
      pbuf_copy_partial(p, c->rbuf.data() + at, p->tot_len, 0);
    }
  }
  // Returning ERR_OK tells lwIP that the pbuf was taken, so it must be freed here.
  if (p) pbuf_free(p);
  c->waiters.ReleaseAll();
  return ERR_OK;
}

// The peer's acknowledgement has freed space in lwIP's send buffer, so the next part of sbuf can
// move in.
err_t TcpCore::OnSent(void* arg, tcp_pcb*, u16_t) {
  static_cast<TcpCore*>(arg)->Flush();
  return ERR_OK;
}

void TcpCore::OnErr(void* arg, err_t e) {
  auto* c = static_cast<TcpCore*>(arg);
  c->pcb = nullptr;  // lwIP has freed it
  {
    std::lock_guard lock(c->waiters.Lock());
    // The first error is kept. One that arrives before the handshake completes is marked as a
    // connect failure, and DialTcp returns it.
    if (!c->err) c->err = c->connected ? LwipError(e) : Error::Wrap("connect", LwipError(e));
  }
  c->waiters.ReleaseAll();
}

err_t TcpCore::OnConnected(void* arg, tcp_pcb* pcb, err_t) {
  auto* c = static_cast<TcpCore*>(arg);
  // lwIP sizes segments by the route to the peer, and our one-address interface is no route:
  // without this cap a segment would exceed the device's MTU.
  if (pcb && pcb->mss > c->mss_cap) pcb->mss = c->mss_cap;
  {
    std::lock_guard lock(c->waiters.Lock());
    c->connected = true;
  }
  c->waiters.ReleaseAll();
  return ERR_OK;
}

// Moves bytes from sbuf into lwIP as far as its send buffer allows, on the strand. With 100000
// bytes waiting and room for 30000, it hands over 30000 and leaves 70000 for the Flush that OnSent
// makes after the next acknowledgement.
void TcpCore::Flush() {
  if (!pcb) return;
  bool freed = false, shut = false;
  {
    std::lock_guard lock(waiters.Lock());
    size_t off = 0;
    while (off < sbuf.size()) {
      const size_t room = std::min<size_t>(tcp_sndbuf(pcb), 0xffff);
      if (room == 0) break;
      const size_t n = std::min(room, sbuf.size() - off);
      // The copy flag is needed because the bytes are erased from sbuf right after. If lwIP
      // refuses the write, they stay in sbuf for a later Flush.
      if (tcp_write(pcb, sbuf.data() + off, u16_t(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
      off += n;
    }
    if (off) {
      sbuf.erase(sbuf.begin(), sbuf.begin() + off);
      freed = true;
    }
    // The FIN must follow the last byte, so it waits until sbuf is empty; shut_sent makes sure it
    // is sent once.
    if (shut_wr && !shut_sent && sbuf.empty()) shut = shut_sent = true;
  }
  // Both calls may send packets straight away and so run the stack's output callback, which is why
  // they come after the lock is released.
  if (shut) tcp_shutdown(pcb, 0, 1);
  if (pcb) tcp_output(pcb);
  if (freed) waiters.ReleaseAll();
}

// Reopens the receive window by what readers have taken. The exchange claims the whole total, so a
// read after it finds zero and posts a new update. tcp_recved takes 16 bits: 70000 bytes go as
// 65535 and then 4465.
void TcpCore::Recved() {
  for (size_t left = recved.exchange(0, std::memory_order_acq_rel); pcb && left;) {
    const u16_t step = u16_t(std::min<size_t>(left, 0xffff));
    tcp_recved(pcb, step);
    left -= step;
  }
}

// Detaches the core before closing, because lwIP may keep the pcb for the closing handshake after
// the core is gone, and an abort would otherwise call OnErr. tcp_close can fail for lack of
// memory; the abort then frees the pcb. A second call does nothing.
void TcpCore::Drop() {
  if (!pcb) return;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  pcb = nullptr;
}

namespace {

// The caller's end of a TcpCore. Its methods touch the buffers and flags under the waiters' lock
// and post lwIP work to the strand; each posted task holds the core, so this object may be
// destroyed first.
class LwipConn final : public net::Conn {
 public:
  explicit LwipConn(std::shared_ptr<TcpCore> core) : core_(std::move(core)) {}
  ~LwipConn() override { Close(); }

  // Returns as soon as some bytes are there. Buffered data comes before end of stream, a
  // connection error and an expired deadline, so bytes that arrived earlier are not lost to them;
  // only a local Close cuts them off.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    TcpCore& c = *core_;
    for (;;) {
      size_t n = 0;
      {
        std::lock_guard lock(c.waiters.Lock());
        if (c.closed) co_return IoResult{0, Error::Closed()};
        if (c.roff < c.rbuf.size()) {
          // With 1000 bytes buffered and room for 600, the first read moves roff to 600; the
          // second takes the other 400 and resets the buffer.
          n = std::min(buf.size(), c.rbuf.size() - c.roff);
          std::memcpy(buf.data(), c.rbuf.data() + c.roff, n);
          c.roff += n;
          if (c.roff == c.rbuf.size()) {
            c.rbuf.clear();
            c.roff = 0;
          }
        } else if (c.eof) {
          co_return IoResult{0, Error::EOF_()};
        } else if (c.err) {
          co_return IoResult{0, c.err};
        } else if (c.read_dl.Expired()) {
          co_return IoResult{0, Error::Timeout()};
        }
      }
      if (n) {
        // The window opens again only as the reader takes bytes: that is the back-pressure. One
        // pending update carries what the reads made before it runs took.
        if (c.recved.fetch_add(n, std::memory_order_acq_rel) == 0) {
          asio::post(StackStrand(), [core = core_] { core->Recved(); });
        }
        co_return IoResult{n, {}};
      }
      // Without this an empty buffer would spin while data is waiting: nothing is copied, and the
      // condition below is already true.
      if (buf.empty()) co_return IoResult{0, {}};
      // The condition must name each state the loop acts on, or a reader could sleep through it.
      // The loop then checks again, as another reader may have taken the data.
      const bool woken = co_await c.waiters.Park([&c] {
        return c.closed || c.roff < c.rbuf.size() || c.eof || c.err || c.read_dl.Expired();
      });
      if (!woken) co_return IoResult{0, Error::Canceled()};
    }
  }

  // Completes when all the data is in sbuf, not when the peer has it. On failure the count says
  // how much was queued. Unlike in Read, an expired deadline fails the call even if it could go
  // on.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    TcpCore& c = *core_;
    size_t done = 0;
    while (done < data.size()) {
      bool queued = false;
      {
        std::lock_guard lock(c.waiters.Lock());
        if (c.closed) co_return IoResult{done, Error::Closed()};
        if (c.err) co_return IoResult{done, c.err};
        if (c.shut_wr) co_return IoResult{done, Error::New("write after close of the write side")};
        if (c.write_dl.Expired()) co_return IoResult{done, Error::Timeout()};
        if (c.sbuf.size() < kSendBuffer) {
          // A 300 KiB write into an empty buffer queues 256 KiB, then waits for Flush to make room
          // for the other 44 KiB.
          const size_t n = std::min(kSendBuffer - c.sbuf.size(), data.size() - done);
          c.sbuf.insert(c.sbuf.end(), data.begin() + done, data.begin() + done + n);
          done += n;
          queued = true;
        }
      }
      if (queued) {
        asio::post(StackStrand(), [core = core_] { core->Flush(); });
        continue;
      }
      const bool woken = co_await c.waiters.Park([&c] {
        return c.closed || c.err || c.sbuf.size() < kSendBuffer || c.write_dl.Expired();
      });
      if (!woken) co_return IoResult{done, Error::Canceled()};
    }
    co_return IoResult{done, {}};
  }
  using net::Conn::Write;

  // Only sets the flag: Flush sends the FIN once the queued bytes have gone to lwIP. Reading still
  // works afterwards.
  Error CloseWrite() override {
    {
      std::lock_guard lock(core_->waiters.Lock());
      if (core_->closed) return Error::Closed();
      core_->shut_wr = true;
    }
    asio::post(StackStrand(), [core = core_] { core->Flush(); });
    return {};
  }

  Error Close() override {
    {
      std::lock_guard lock(core_->waiters.Lock());
      if (core_->closed) return {};
      core_->closed = true;
    }
    core_->waiters.ReleaseAll();
    // The pcb may be touched only on the strand, so it is released there, behind any Flush posted
    // earlier.
    asio::post(StackStrand(), [core = core_] { core->Drop(); });
    return {};
  }

  net::Addr LocalAddr() const override { return net::Addr::Tcp(core_->local); }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp(core_->remote); }
  Error SetReadDeadline(Deadline d) override {
    core_->read_dl.Set(d, core_->waiters, core_);
    return {};
  }
  Error SetWriteDeadline(Deadline d) override {
    core_->write_dl.Set(d, core_->waiters, core_);
    return {};
  }
  Executor GetExecutor() const override { return StackStrand(); }

 private:
  std::shared_ptr<TcpCore> core_;
};

}  // namespace

net::ConnPtr NewTcpConn(std::shared_ptr<TcpCore> core) { return std::make_shared<LwipConn>(std::move(core)); }

}  // namespace ferrox::common::netstack::lwip
