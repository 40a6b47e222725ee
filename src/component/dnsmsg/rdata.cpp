// The record-data codecs: each record type's data from and to the wire, and as presentation text.

#include <algorithm>

#include "common/convert/base64.hpp"
#include "common/net/inet.hpp"
#include "component/dnsmsg/wire.hpp"

namespace ferrox::component::dnsmsg {
namespace {

// Reads code, length and value until the absolute offset end. The fields kept in the record's
// class and TTL are filled in by ReadRData afterwards.
Result<OPTData> ReadOPT(Reader& r, size_t end) {
  OPTData opt;
  while (r.off() < end) {
    EdnsOption o;
    o.code = TRY(r.U16());
    uint16_t len = TRY(r.U16());
    // Also catches an option header that itself runs past end: with 2 bytes left, reading 4 puts
    // the offset beyond end, so even a length of 0 is refused.
    if (r.off() + len > end) return ParseError("bad OPT option length");
    auto b = TRY(r.Bytes(len));
    o.data.assign(b.begin(), b.end());
    opt.options.push_back(std::move(o));
  }
  return opt;
}

Result<SVCBData> ReadSVCB(Reader& r, size_t end) {
  SVCBData d;
  d.priority = TRY(r.U16());
  d.target = TRY(r.Name());
  // If the target name already ran past end, the loop is skipped and the length check at the end
  // of ReadRData reports the error.
  while (r.off() < end) {
    SvcParam p;
    p.key = TRY(r.U16());
    uint16_t len = TRY(r.U16());
    if (r.off() + len > end) return ParseError("bad SVCB parameter length");
    auto b = TRY(r.Bytes(len));
    p.value.assign(b.begin(), b.end());
    d.params.push_back(std::move(p));
  }
  return d;
}

}  // namespace

// Expects the reader at the first data byte with len bytes available, which ReadRR has checked.
// Callers should test which variant member they received and not go by rrtype, since an A record
// with empty data comes back as RawData.
Result<RData> ReadRData(Reader& r, uint16_t rrtype, size_t len, uint16_t rrclass, uint32_t ttl) {
  size_t end = r.off() + len;
  // Empty data (dynamic update prerequisites, deletions) stays raw for every type but OPT.
  if (len == 0 && rrtype != type::kOPT) return RData(RawData{});
  RData data;
  switch (rrtype) {
    case type::kA: {
      if (len != 4) return ParseError("bad A record length");
      AData a;
      auto b = TRY(r.Bytes(4));
      std::copy(b.begin(), b.end(), a.addr.begin());
      data = a;
      break;
    }
    case type::kAAAA: {
      if (len != 16) return ParseError("bad AAAA record length");
      AAAAData a;
      auto b = TRY(r.Bytes(16));
      std::copy(b.begin(), b.end(), a.addr.begin());
      data = a;
      break;
    }
    case type::kCNAME:
    case type::kNS:
    case type::kPTR:
      data = NameData{TRY(r.Name())};
      break;
    case type::kMX: {
      MXData mx;
      mx.preference = TRY(r.U16());
      mx.exchange = TRY(r.Name());
      data = std::move(mx);
      break;
    }
    case type::kSOA: {
      SOAData s;
      s.ns = TRY(r.Name());
      s.mbox = TRY(r.Name());
      s.serial = TRY(r.U32());
      s.refresh = TRY(r.U32());
      s.retry = TRY(r.U32());
      s.expire = TRY(r.U32());
      s.minttl = TRY(r.U32());
      data = std::move(s);
      break;
    }
    case type::kOPT: {
      OPTData opt = TRY(ReadOPT(r, end));
      opt.udp_size = rrclass;
      // Takes the TTL apart from the top, the reverse of WriteRR: 0x01008000 gives extended rcode
      // 1, version 0 and the DO bit. The cast to 8 bits cuts the rcode off the version.
      opt.extended_rcode = static_cast<uint8_t>(ttl >> 24);
      opt.version = static_cast<uint8_t>(ttl >> 16);
      opt.dnssec_ok = (ttl & 0x8000) != 0;
      opt.flags_rest = static_cast<uint16_t>(ttl & 0x7FFF);
      data = std::move(opt);
      break;
    }
    case type::kSVCB:
    case type::kHTTPS:
      data = TRY(ReadSVCB(r, end));
      break;
    // TXT, SRV and every type without a case of its own end up here as plain bytes.
    default: {
      auto b = TRY(r.Bytes(len));
      data = RawData{{b.begin(), b.end()}};
      break;
    }
  }
  // Names and lists find their own end, so this confirms that they used exactly the stated length.
  // An MX record that claims 10 bytes but whose preference and name take 7 is refused; without the
  // check, the next record would be read from the wrong offset.
  if (r.off() != end) return ParseError(fmt::format("bad {} record length", TypeString(rrtype)));
  return data;
}

// Writes only the data; WriteRR adds the length in front and, for OPT, the fields kept in class
// and TTL. A type added to RData needs a branch here, because one that matches none writes nothing
// and still reports success.
Status WriteRData(Packer& p, const RData& data) {
  return std::visit(
      [&p](const auto& d) -> Status {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RawData>) {
          p.Put(d.bytes.data(), d.bytes.size());
        } else if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AAAAData>) {
          p.Put(d.addr.data(), d.addr.size());
        } else if constexpr (std::is_same_v<T, NameData>) {
          TRY_VOID(p.Name(d.target, true));
        } else if constexpr (std::is_same_v<T, MXData>) {
          p.U16(d.preference);
          TRY_VOID(p.Name(d.exchange, true));
        } else if constexpr (std::is_same_v<T, SOAData>) {
          TRY_VOID(p.Name(d.ns, true));
          TRY_VOID(p.Name(d.mbox, true));
          p.U32(d.serial);
          p.U32(d.refresh);
          p.U32(d.retry);
          p.U32(d.expire);
          p.U32(d.minttl);
        } else if constexpr (std::is_same_v<T, OPTData>) {
          for (const auto& o : d.options) {
            // Tested before the cast below, which would otherwise store a shortened length that no
            // longer matches the bytes after it.
            if (o.data.size() > 0xFFFF) return Error::New("dns: OPT option too long");
            p.U16(o.code);
            p.U16(static_cast<uint16_t>(o.data.size()));
            p.Put(o.data.data(), o.data.size());
          }
        } else if constexpr (std::is_same_v<T, SVCBData>) {
          p.U16(d.priority);
          // SVCB targets are never compressed (RFC 9460).
          TRY_VOID(p.Name(d.target, false));
          for (const auto& sp : d.params) {
            if (sp.value.size() > 0xFFFF) return Error::New("dns: SVCB parameter too long");
            p.U16(sp.key);
            p.U16(static_cast<uint16_t>(sp.value.size()));
            p.Put(sp.value.data(), sp.value.size());
          }
        }
        return {};
      },
      data);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Presentation

std::string IPv4Text(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// Reads 16 bytes from b. The buffer size covers the longest text form and its terminating zero.
std::string IPv6Text(const uint8_t* b) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, b, buf, sizeof(buf));
  return buf;
}

std::string Hex(const std::vector<uint8_t>& v) {
  std::string out;
  for (uint8_t c : v) out += fmt::format("{:02x}", c);
  return out;
}

std::string SvcParamText(const SvcParam& p) {
  const auto& v = p.value;
  auto key_name = [](uint16_t k) -> std::string {
    switch (k) {
      case svckey::kMandatory: return "mandatory";
      case svckey::kAlpn: return "alpn";
      case svckey::kNoDefaultAlpn: return "no-default-alpn";
      case svckey::kPort: return "port";
      case svckey::kIPv4Hint: return "ipv4hint";
      case svckey::kECH: return "ech";
      case svckey::kIPv6Hint: return "ipv6hint";
      default: return fmt::format("key{}", k);
    }
  };
  // The cases below add to this text only once the value has the right shape, so each break
  // reaches the generic hex form at the end with just the key name in it.
  std::string out = key_name(p.key);
  switch (p.key) {
    case svckey::kNoDefaultAlpn:
      // This key carries no value, so its name alone is the full text; unexpected bytes are shown
      // in hex.
      if (v.empty()) return out;
      break;
    case svckey::kMandatory:
      // A list of 16-bit keys in network byte order, so an odd size is malformed. An empty value
      // passes the test and prints as "mandatory=".
      if (v.size() % 2 == 0) {
        out += '=';
        for (size_t i = 0; i < v.size(); i += 2) {
          if (i) out += ',';
          out += key_name(uint16_t(v[i] << 8 | v[i + 1]));
        }
        return out;
      }
      break;
    case svckey::kAlpn: {
      std::string list;
      size_t i = 0;
      bool ok = true;
      // Each entry is a length byte followed by that many bytes. The value 2 'h' '2' 2 'h' '3'
      // moves i from 0 to 3 to 6 and gives alpn="h2,h3".
      while (i < v.size()) {
        size_t n = v[i];
        // An entry longer than the rest of the value rejects the whole list, so no half-read list
        // is printed.
        if (i + 1 + n > v.size()) {
          ok = false;
          break;
        }
        if (!list.empty()) list += ',';
        AppendLabelText(list, v.data() + i + 1, n);
        i += 1 + n;
      }
      if (ok) return out + "=\"" + list + "\"";
      break;
    }
    case svckey::kPort:
      // The high byte comes first: 0x01 0xBB prints as port=443.
      if (v.size() == 2) return out + fmt::format("={}", v[0] << 8 | v[1]);
      break;
    case svckey::kIPv4Hint:
      // Addresses are packed without separators, 4 bytes each, so 8 bytes print as two addresses
      // and 6 bytes fall back to hex. The IPv6 case does the same in steps of 16.
      if (v.size() % 4 == 0) {
        out += '=';
        for (size_t i = 0; i < v.size(); i += 4) out += (i ? "," : "") + IPv4Text(v.data() + i);
        return out;
      }
      break;
    case svckey::kIPv6Hint:
      if (v.size() % 16 == 0) {
        out += '=';
        for (size_t i = 0; i < v.size(); i += 16) out += (i ? "," : "") + IPv6Text(v.data() + i);
        return out;
      }
      break;
    case svckey::kECH:
      return out + "=" + common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), common::convert::Base64Alphabet::kStd);
    default:
      break;
  }
  return out + "=\\# " + Hex(v);
}

}  // namespace

std::string OptionText(const EdnsOption& o) {
  if (o.code == kEdnsClientSubnet) {
    // Wraps the single option in a temporary OPTData so that GetClientSubnet does the checking. A
    // malformed subnet option is then printed as hex like any other.
    OPTData tmp;
    tmp.options.push_back(o);
    if (auto cs = tmp.GetClientSubnet()) {
      // GetClientSubnet accepts only families 1 and 2 and pads the address to 4 or 16 bytes, so
      // each text function finds all the bytes it reads.
      std::string addr = cs->family == 1 ? IPv4Text(cs->address.data()) : IPv6Text(cs->address.data());
      return fmt::format("; SUBNET: {}/{}/{}", addr, cs->source_prefix, cs->scope_prefix);
    }
  }
  return fmt::format("; OPTION {}: {}", o.code, Hex(o.data));
}

// ---------------------------------------------------------------------------------------------
// Public operations

std::optional<ClientSubnet> OPTData::GetClientSubnet() const {
  for (const auto& o : options) {
    if (o.code != kEdnsClientSubnet) continue;
    const auto& d = o.data;
    // The first client-subnet option decides: if it is malformed, the result is empty even when a
    // good one follows.
    if (d.size() < 4) return std::nullopt;
    ClientSubnet cs;
    cs.family = uint16_t(d[0] << 8 | d[1]);
    cs.source_prefix = d[2];
    cs.scope_prefix = d[3];
    size_t full = cs.family == 1 ? 4 : cs.family == 2 ? 16 : 0;
    if (full == 0 || cs.source_prefix > full * 8) return std::nullopt;
    // The prefix in bytes, rounded up, must match the address bytes sent. For IPv4 with prefix 20
    // that is (20 + 7) / 8 = 3, so the option must have 7 bytes in all; the fourth address byte
    // stays zero. Prefix 0 means no address bytes and an all-zero address.
    size_t n = (cs.source_prefix + 7) / 8;
    if (d.size() - 4 != n) return std::nullopt;
    cs.address.assign(full, 0);
    std::copy(d.begin() + 4, d.end(), cs.address.begin());
    return cs;
  }
  return std::nullopt;
}

// Removes the old options first, so just one remains, placed last. The address should hold at
// least the bytes the prefix covers; with fewer the option comes out shorter and GetClientSubnet
// will not accept it.
void OPTData::SetClientSubnet(const ClientSubnet& cs) {
  std::erase_if(options, [](const EdnsOption& o) { return o.code == kEdnsClientSubnet; });
  EdnsOption o;
  o.code = kEdnsClientSubnet;
  o.data = {uint8_t(cs.family >> 8), uint8_t(cs.family), cs.source_prefix, cs.scope_prefix};
  size_t n = std::min<size_t>((cs.source_prefix + 7) / 8, cs.address.size());
  o.data.insert(o.data.end(), cs.address.begin(), cs.address.begin() + static_cast<ptrdiff_t>(n));
  // Bits past the source prefix must be zero on the wire (RFC 7871 section 6).
  if (cs.source_prefix % 8 != 0 && n > 0 && n == (cs.source_prefix + 7u) / 8) {
    o.data.back() &= static_cast<uint8_t>(0xFF << (8 - cs.source_prefix % 8));
  }
  options.push_back(std::move(o));
}

const SvcParam* SVCBData::Find(uint16_t key) const {
  for (const auto& p : params) {
    // With duplicate keys the first one wins. The pointer refers into params and is valid only
    // until that vector changes.
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> SVCBData::ECHConfig() const {
  // Returns a copy, so the caller may outlive the record. A key present with an empty value gives
  // an empty vector, which differs from no value at all.
  if (const auto* p = Find(svckey::kECH)) return p->value;
  return std::nullopt;
}

std::string RR::DataString() const {
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RawData>) {
          // The generic form of RFC 3597.
          return d.bytes.empty() ? "\\# 0" : fmt::format("\\# {} {}", d.bytes.size(), Hex(d.bytes));
        } else if constexpr (std::is_same_v<T, AData>) {
          return IPv4Text(d.addr.data());
        } else if constexpr (std::is_same_v<T, AAAAData>) {
          return IPv6Text(d.addr.data());
        } else if constexpr (std::is_same_v<T, NameData>) {
          return d.target;
        } else if constexpr (std::is_same_v<T, MXData>) {
          return fmt::format("{} {}", d.preference, d.exchange);
        } else if constexpr (std::is_same_v<T, SOAData>) {
          return fmt::format("{} {} {} {} {} {} {}", d.ns, d.mbox, d.serial, d.refresh, d.retry, d.expire,
                             d.minttl);
        } else if constexpr (std::is_same_v<T, OPTData>) {
          // Covers the options only, one per line, and is empty if there are none; Message::String
          // prints the version, flags and payload size itself.
          std::string out;
          for (const auto& o : d.options) {
            if (!out.empty()) out += '\n';
            out += OptionText(o);
          }
          return out;
        } else {
          // The last branch takes whatever the others did not, which is SVCBData. A new RData type
          // needs its own branch above, or this one will fail to compile for lack of these fields.
          std::string out = fmt::format("{} {}", d.priority, d.target);
          for (const auto& p : d.params) out += " " + SvcParamText(p);
          return out;
        }
      },
      data);
}

}  // namespace ferrox::component::dnsmsg
