// What a peer of the second protocol version may send: the Salamander de-obfuscator over a raw
// datagram, the UDP message parser and reassembly over what comes out, and the TCP request and
// response readers over a stream. The first input byte picks the reader. A parsed message must
// lie inside its datagram, and a re-encoded one must parse back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "script_conn.hpp"

#include "transport/hysteria/defrag.hpp"
#include "transport/hysteria/obfs.hpp"
#include "transport/hysteria/v2/protocol.hpp"

using namespace ferrox;
namespace hy = ferrox::transport::hysteria;
namespace v2 = ferrox::transport::hysteria::v2;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Datagram(std::span<const std::byte> in, hy::Defragger& defrag) {
  auto m = v2::ParseUdpMessage(in);
  if (!m) return;
  Check(!m->data.empty() && m->data.data() >= in.data() && m->data.data() + m->data.size() == in.data() + in.size());
  std::vector<std::byte> again;
  v2::AppendUdpMessage(again, *m);
  auto back = v2::ParseUdpMessage(again);
  Check(back && back->address == m->address && back->session == m->session && back->data.size() == m->data.size());
  auto whole = defrag.Feed({m->packet_id, m->frag_id, m->frag_count, m->data});
  Check(!whole || !whole->empty());
}

Task<void> ReadStream(common::net::ConnPtr conn, bool request) {
  if (request) {
    auto r = co_await v2::ReadTcpRequest(*conn);
    Check(!r || (!r->empty() && r->size() <= v2::kMaxAddressLength));
  } else {
    auto r = co_await v2::ReadTcpResponse(*conn);
    Check(!r || r->message.size() <= v2::kMaxMessageLength);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto in = std::as_bytes(std::span(data + 2, size - 2));
  switch (data[0] % 4) {
    case 0: {  // one datagram after Salamander
      static const auto salamander = hy::NewSalamander("fuzz");
      std::vector<std::byte> plain(in.size());
      const size_t n = salamander->Deobfuscate(in, plain);
      Check(n == 0 || n + 8 == in.size());
      hy::Defragger defrag;
      if (n > 0) Datagram(std::span(plain).first(n), defrag);
      break;
    }
    case 1: {  // a series of plain datagrams, each behind a one-byte length, through one reassembly
      hy::Defragger defrag;
      for (size_t i = 0; i < in.size();) {
        const size_t n = std::min<size_t>(std::to_integer<uint8_t>(in[i]), in.size() - i - 1);
        Datagram(in.subspan(i + 1, n), defrag);
        i += 1 + n;
      }
      break;
    }
    default: {
      asio::io_context io;
      auto conn = std::make_shared<fuzz::ScriptConn>(io.get_executor(), std::vector<std::byte>(in.begin(), in.end()), data[1]);
      asio::co_spawn(io, ReadStream(conn, data[0] % 4 == 2), asio::detached);
      io.run();
    }
  }
  return 0;
}
