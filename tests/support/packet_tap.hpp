// A datagram connection that keeps a copy of every datagram through it, and the copies written
// as a capture file an outside decoder reads (IPv4/UDP on loopback, one record per datagram as
// the transport handed it over).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.hpp"

namespace ferrox::test {

// Wraps another packet connection and forwards each call to it; ReadFrom and WriteTo also append a
// copy of the datagram to log_ under mu_, so the log can be read from another thread while traffic
// passes.
class TapPacketConn final : public common::net::PacketConn {
 public:
  struct Datagram {
    bool sent;  // by us; else received
    common::net::Addr peer;
    std::vector<std::byte> data;
  };

  explicit TapPacketConn(common::net::PacketConnPtr inner) : inner_(std::move(inner)) {}

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    // Logged only once the read has finished, cut to the r.n bytes received; a read that yields no
    // bytes leaves no record.
    if (r.n > 0) Keep(false, r.from, buf.first(r.n));
    co_return r;
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override {
    // Not a coroutine: the copy is taken at the call itself, before the inner write can fail, so
    // the log holds attempted sends.
    Keep(true, to, data);
    return inner_->WriteTo(data, to);
  }
  Error Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }

  std::vector<Datagram> Taken() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so WritePcap can walk it without holding the lock.
    return log_;
  }
  // Writes what passed as a pcap file at `path` (raw IPv4 link type).
  void WritePcap(const std::string& path) const;

 private:
  void Keep(bool sent, const common::net::Addr& peer, std::span<const std::byte> data) {
    std::lock_guard lock(mu_);
    log_.push_back({sent, peer, {data.begin(), data.end()}});
  }

  common::net::PacketConnPtr inner_;
  mutable std::mutex mu_;
  std::vector<Datagram> log_;
};

inline void TapPacketConn::WritePcap(const std::string& path) const {
  std::string out;
  // Least significant byte first on any host: the magic number 0xa1b2c3d4 goes out as d4 c3 b2 a1,
  // from which a reader learns the byte order of the pcap headers.
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto le16 = [&](uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
  };
  le32(0xa1b2c3d4);
  // Format version 2.4, then zone offset and timestamp accuracy (both 0), the longest record, and
  // the link type, under which each record starts directly with its IP header.
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(65535);
  le32(101);  // LINKTYPE_RAW
  const uint16_t local_port = LocalAddr().Port();
  uint32_t usec = 0;
  for (const auto& d : Taken()) {
    const uint16_t peer_port = d.peer.Port();
    const uint16_t src = d.sent ? local_port : peer_port, dst = d.sent ? peer_port : local_port;
    // IPv4 header, UDP header, payload: 100 bytes of data give total 128 and ulen 108.
    const size_t total = 20 + 8 + d.data.size();
    le32(0);
    // Timestamps are made up, 100 microseconds apart: they keep the log's order but say nothing of
    // real timing.
    le32(usec += 100);
    le32(static_cast<uint32_t>(total));
    le32(static_cast<uint32_t>(total));
    const uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0x40, 0, 64, 17,
                            0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    out.append(reinterpret_cast<const char*>(ip), sizeof ip);
    const size_t ulen = 8 + d.data.size();
    // A zero UDP checksum means "not computed" over IPv4.
    const uint8_t udp[8] = {static_cast<uint8_t>(src >> 8), static_cast<uint8_t>(src), static_cast<uint8_t>(dst >> 8),
                            static_cast<uint8_t>(dst), static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0, 0};
    out.append(reinterpret_cast<const char*>(udp), sizeof udp);
    out.append(reinterpret_cast<const char*>(d.data.data()), d.data.size());
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

}  // namespace ferrox::test
