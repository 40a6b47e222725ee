// The tunnel's receive-side decoders over any bytes: classification under the plain and an
// obfuscated format, then the decoder of the kind it names (initiation, response, cookie reply,
// transport), and the configuration values of the obfuscated format (numbers, ranges, tag
// scripts). A classified message always lies inside the datagram and has its kind's size;
// nothing decodes without the right keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "transport/wireguard/noise.hpp"
#include "transport/wireguard/obfuscation.hpp"

namespace wg = ferrox::transport::wireguard;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Keys {
  wg::KeyPair self = wg::KeyPair::FromPrivate(wg::Bytes32{1, 2, 3});
  wg::KeyPair peer = wg::KeyPair::FromPrivate(wg::Bytes32{4, 5, 6});
  wg::RemoteKeys remote = wg::RemoteKeys::For(peer.pub, {});
  wg::Bytes32 mac1_self = wg::RemoteKeys::For(self.pub, {}).mac1_key;
  wg::InitiatorState pending;
  wg::Obfuscation plain;
  wg::Obfuscation obfuscated;
  Keys() {
    uint8_t init[wg::kInitiationSize];
    wg::CreateInitiation(self, remote, 1, 0x11223344, {}, wg::KeyPair::FromPrivate(wg::Bytes32{7}), nullptr, init,
                         pending);
    for (auto [k, v] : {std::pair{"s1", "12"}, {"s2", "5"}, {"s3", "3"}, {"s4", "8"}, {"h1", "1234567-1234999"},
                        {"h2", "987654321"}, {"h3", "77"}, {"h4", "3000000000"}}) {
      (void)obfuscated.Set(k, v);
    }
  }
};

const Keys& K() {
  static const Keys k;
  return k;
}

void Decode(const wg::Obfuscation& o, std::span<uint8_t> d) {
  const Keys& k = K();
  auto c = o.Classify(d);
  if (!c) return;
  Check(c->msg.data() >= d.data() && c->msg.data() + c->msg.size() == d.data() + d.size());
  switch (c->kind) {
    case wg::MessageKind::kInitiation:
      Check(c->msg.size() == wg::kInitiationSize);
      (void)wg::VerifyMac1(k.mac1_self, c->msg);
      (void)wg::ConsumeInitiation(k.self, c->msg.data());
      break;
    case wg::MessageKind::kResponse:
      Check(c->msg.size() == wg::kResponseSize);
      (void)wg::VerifyMac1(k.mac1_self, c->msg);
      Check(!wg::ConsumeResponse(k.self, k.remote, k.pending, c->msg.data()));
      break;
    case wg::MessageKind::kCookieReply:
      Check(c->msg.size() == wg::kCookieReplySize);
      Check(!wg::ConsumeCookieReply(k.remote, k.pending.mac1, c->msg.data()));
      break;
    case wg::MessageKind::kTransport: {
      Check(c->msg.size() >= wg::kTransportMinSize);
      std::vector<uint8_t> copy(c->msg.begin() + wg::kTransportHeaderSize, c->msg.end());
      Check(!wg::OpenTransport(wg::Bytes32{9}, wg::LoadLE64(c->msg.data() + 8), copy));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  Decode(K().plain, buf);
  buf.assign(data, data + size);
  Decode(K().obfuscated, buf);

  // The same bytes as a configuration value of each kind.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wg::Obfuscation o;
  for (const char* key : {"jc", "h1", "i1", "itime"}) (void)o.Set(key, text);
  (void)o.Validate();
  if (auto prog = wg::TagProgram::Parse(text)) {
    size_t expect = 0;
    bool counted = true;
    for (const auto& t : prog->tags) {
      switch (t.op) {
        case wg::TagProgram::Op::kBytes: expect += t.bytes.size(); break;
        case wg::TagProgram::Op::kTime: expect += 4; break;
        case wg::TagProgram::Op::kCounter: expect += 8; break;
        case wg::TagProgram::Op::kWait: break;
        default: expect += t.count; break;
      }
      counted &= expect < (1u << 24);
    }
    if (counted && expect < (1u << 20)) Check(prog->Render(ferrox::Time::FromUnix(1700000000), 1).size() == expect);
  }
  return 0;
}
