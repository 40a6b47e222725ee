/*
 * Turns a raw hello record into what an outside decoder reports about it. The bytes become a hex
 * dump, text2pcap wraps that into a capture, and tshark prints one line of semicolon-separated
 * fields, which is split and parsed into number lists. JA4 is assembled from those lists, its two
 * hashed parts cut from SHA-256 digests. Fields are read by position, so the indexes used must
 * follow the order of the -e options in the command.
 */
#include "hello_decode.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/peer_process.hpp"

namespace ferrox::test {

namespace hello_decode_detail {

// Empty pieces between separators are kept, but an empty last one is dropped: "a;;b;" gives "a",
// "", "b", and an empty string gives nothing.
std::vector<std::string> SplitText(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) out.push_back(s.substr(start, at - start));
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Both bytes must be equal and end in the nibble a: 0x1a1a passes, 0x1a2a fails the second test.
bool GreaseValue(unsigned v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace hello_decode_detail

using namespace hello_decode_detail;

std::string HexDigest(const EVP_MD* md, const std::string& text, size_t hex_chars) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex.substr(0, hex_chars);
}

Decoded DecodeWithTshark(const test::TempDir& dir, const std::vector<uint8_t>& record) {
  std::string dump;
  for (size_t i = 0; i < record.size(); ++i) {
    // Every 16 bytes a new line opens with its offset, which text2pcap needs to join the lines
    // into one packet; byte 16 starts "000010".
    if (i % 16 == 0) dump += fmt::format("{}{:06x}", i ? "\n" : "", i);
    dump += fmt::format(" {:02x}", record[i]);
  }
  std::string txt = dir.Write("hello.txt", dump + "\n");
  std::string pcap = dir.Path() + "/hello.pcap";
  auto run = test::Shell(fmt::format(
      "text2pcap -q -T 50000,443 {} {} && timeout 30 tshark -r {} -T fields -E 'separator=;' -E occurrence=a -E aggregator=, "
      "-e tls.handshake.ja3_full -e tls.handshake.ciphersuite -e tls.handshake.extension.type "
      "-e tls.handshake.extensions.supported_version -e tls.handshake.sig_hash_alg -e tls.handshake.extensions_alpn_str -e tls.handshake.sig_hash_alg_len "
      "-e tls.handshake.extensions_key_share_group -e tls.handshake.extensions_key_share_key_exchange_length "
      "-e tls.compress_certificate.algorithm 2>/dev/null",
      txt, pcap, pcap));
  auto fields = SplitText(run.out.substr(0, run.out.find('\n')), ';');
  // SplitText drops an empty last field and yields nothing for empty output, so pad to ten to keep
  // the indexes below valid.
  fields.resize(10);
  Decoded d{fields[0], "", {}, {}};
  auto numbers = [](const std::string& list, bool keep_grease = false) {
    std::vector<unsigned> out;
    for (const auto& v : SplitText(list, ',')) {
      // Base 0 reads both "0x1301" and plain decimal, since tshark prints some fields in hex and
      // others in decimal.
      unsigned n = static_cast<unsigned>(std::stoul(v, nullptr, 0));
      if (keep_grease || !GreaseValue(n)) out.push_back(n);
    }
    return out;
  };
  auto ciphers = numbers(fields[1]);
  auto exts = numbers(fields[2]);
  auto versions = numbers(fields[3]);
  // tshark lists the schemes of signature_algorithms and delegated_credentials in one field, in
  // the order of the extensions; the lengths field tells them apart.
  std::vector<unsigned> sigs;
  {
    // GREASE stays in here, because the byte lengths count it and dropping it early would shift
    // the slices.
    auto all = numbers(fields[4], true);
    auto lens = numbers(fields[6], true);
    size_t at = 0, list = 0;
    for (unsigned e : exts) {
      if (e != 0x000d && e != 0x0022) continue;
      // A scheme takes two bytes. If 0x0022 comes first with length 8, `at` moves to 4 and the
      // 0x000d slice starts there.
      size_t n = list < lens.size() ? lens[list++] / 2 : 0;
      for (size_t i = at; e == 0x000d && i < at + n && i < all.size(); ++i) {
        if (!GreaseValue(all[i])) sigs.push_back(all[i]);
      }
      at += n;
    }
  }
  // Groups and lengths pair up by index, so GREASE is dropped only after pairing.
  auto share_groups = numbers(fields[7], true);
  auto share_lengths = numbers(fields[8], true);
  for (size_t i = 0; i < share_groups.size() && i < share_lengths.size(); ++i) {
    if (!GreaseValue(share_groups[i])) d.key_shares.push_back({share_groups[i], share_lengths[i]});
  }
  d.cert_compression = numbers(fields[9]);
  auto alpn = SplitText(fields[5], ',');
  const bool sni = std::find(exts.begin(), exts.end(), 0u) != exts.end();
  // First and last character of the first protocol: "http/1.1" gives "h1".
  std::string first = alpn.empty() ? "00" : std::string{alpn[0].front(), alpn[0].back()};
  // TLS 1.3 with a server name, 15 ciphers, 16 extensions and h2 gives "t13d1516h2_".
  d.ja4 = fmt::format("t{}{}{:02}{:02}{}_", std::find(versions.begin(), versions.end(), 0x0304u) != versions.end() ? "13" : "12",
                      sni ? "d" : "i", ciphers.size(), exts.size(), first);
  auto hex_list = [](std::vector<unsigned> v, bool sort) {
    if (sort) std::sort(v.begin(), v.end());
    std::string s;
    for (unsigned x : v) s += fmt::format("{}{:04x}", s.empty() ? "" : ",", x);
    return s;
  };
  d.ja4 += HexDigest(EVP_sha256(), hex_list(ciphers, true), 12) + "_";
  std::vector<unsigned> hashed_exts;
  for (unsigned e : exts) {
    // Server name and ALPN are left out of the hash, though the count above includes them.
    if (e != 0x0000 && e != 0x0010) hashed_exts.push_back(e);
  }
  // The signature schemes stay in the order offered, so reordering them changes the fingerprint,
  // unlike ciphers and extensions.
  d.ja4 += HexDigest(EVP_sha256(), hex_list(hashed_exts, true) + "_" + hex_list(sigs, false), 12);
  return d;
}

}  // namespace ferrox::test
