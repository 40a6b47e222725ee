#include "component/dnsmsg/message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace ferrox::component::dnsmsg {

namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxPointerOffset = 0x3FFF;

Error ParseError(std::string_view what) { return Error::New(fmt::format("dns: {}", what)); }

// ---------------------------------------------------------------------------------------------
// Names

bool NeedsEscape(uint8_t c) { return c == '.' || c == '\\' || c < 0x21 || c > 0x7e; }

void AppendLabelText(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (!NeedsEscape(c)) {
      out += static_cast<char>(c);
    } else if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03d}", c);
    }
  }
}

// A presentation name as its wire labels (without the final root label).
Result<std::vector<std::string>> NameLabels(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string cur;
  size_t wire = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return ParseError(fmt::format("bad escape in name {}", name));
      auto digit = [&name](size_t j) { return j < name.size() && name[j] >= '0' && name[j] <= '9'; };
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return ParseError(fmt::format("bad escape in name {}", name));
        cur += static_cast<char>(v);
        i += 3;
      } else {
        cur += name[i + 1];
        i += 1;
      }
    } else if (c == '.') {
      if (cur.empty()) return ParseError(fmt::format("empty label in name {}", name));
      if (cur.size() > kMaxLabel) return ParseError(fmt::format("label too long in name {}", name));
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) {
    if (cur.size() > kMaxLabel) return ParseError(fmt::format("label too long in name {}", name));
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxNameWire) return ParseError(fmt::format("name too long: {}", name));
  return labels;
}

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg) {}

  size_t off() const { return off_; }
  size_t remaining() const { return msg_.size() - off_; }

  Result<uint8_t> U8() {
    if (remaining() < 1) return Short();
    return msg_[off_++];
  }
  Result<uint16_t> U16() {
    if (remaining() < 2) return Short();
    uint16_t v = static_cast<uint16_t>(msg_[off_] << 8 | msg_[off_ + 1]);
    off_ += 2;
    return v;
  }
  Result<uint32_t> U32() {
    if (remaining() < 4) return Short();
    uint32_t v = uint32_t(msg_[off_]) << 24 | uint32_t(msg_[off_ + 1]) << 16 |
                 uint32_t(msg_[off_ + 2]) << 8 | uint32_t(msg_[off_ + 3]);
    off_ += 4;
    return v;
  }
  Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (remaining() < n) return Short();
    auto s = msg_.subspan(off_, n);
    off_ += n;
    return s;
  }

  // A name, following compression pointers. Pointers must point backwards, which also rules out
  // loops.
  Result<std::string> Name() {
    std::string out;
    size_t pos = off_;
    size_t wire = 1;
    bool jumped = false;
    size_t limit = off_;  // a pointer must point before the label that holds it
    for (;;) {
      if (pos >= msg_.size()) return Short();
      uint8_t len = msg_[pos];
      if (len == 0) {
        if (!jumped) off_ = pos + 1;
        break;
      }
      switch (len & 0xC0) {
        case 0x00: {
          if (pos + 1 + len > msg_.size()) return Short();
          wire += len + 1;
          if (wire > kMaxNameWire) return ParseError("name too long");
          AppendLabelText(out, msg_.data() + pos + 1, len);
          out += '.';
          pos += 1 + len;
          break;
        }
        case 0xC0: {
          if (pos + 2 > msg_.size()) return Short();
          size_t target = (size_t(len & 0x3F) << 8) | msg_[pos + 1];
          if (!jumped) off_ = pos + 2;
          if (target >= limit || target >= pos) return ParseError("bad compression pointer");
          jumped = true;
          limit = target;
          pos = target;
          break;
        }
        default:
          return ParseError("bad label type");
      }
    }
    if (out.empty()) out = ".";
    return out;
  }

 private:
  static Error Short() { return ParseError("message too short"); }

  std::span<const uint8_t> msg_;
  size_t off_ = 0;
};

Result<Question> ReadQuestion(Reader& r) {
  Question q;
  q.name = TRY(r.Name());
  q.qtype = TRY(r.U16());
  q.qclass = TRY(r.U16());
  return q;
}

Result<OPTData> ReadOPT(Reader& r, size_t end) {
  OPTData opt;
  while (r.off() < end) {
    EdnsOption o;
    o.code = TRY(r.U16());
    uint16_t len = TRY(r.U16());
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
    default: {
      auto b = TRY(r.Bytes(len));
      data = RawData{{b.begin(), b.end()}};
      break;
    }
  }
  if (r.off() != end) return ParseError(fmt::format("bad {} record length", TypeString(rrtype)));
  return data;
}

Result<RR> ReadRR(Reader& r) {
  RR rr;
  rr.name = TRY(r.Name());
  rr.rrtype = TRY(r.U16());
  rr.rrclass = TRY(r.U16());
  rr.ttl = TRY(r.U32());
  uint16_t len = TRY(r.U16());
  if (r.remaining() < len) return ParseError("record data overflows message");
  rr.data = TRY(ReadRData(r, rr.rrtype, len, rr.rrclass, rr.ttl));
  if (rr.rrtype == type::kOPT) {
    // Class and TTL of an OPT record are its typed fields; keep only those.
    rr.rrclass = 0;
    rr.ttl = 0;
  }
  return rr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

// Writes into a caller's area while the bytes fit and moves to a buffer of its own when they do
// not, so that a reply that fits is packed in place.
class Packer {
 public:
  Packer(std::span<uint8_t> area, bool compress) : area_(area), compress_(compress) {}

  size_t len() const { return len_; }

  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    Put(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Put(b, 4);
  }
  void Put(const uint8_t* p, size_t n) {
    if (!heap_mode_ && len_ + n > area_.size()) {
      heap_.assign(area_.begin(), area_.begin() + static_cast<ptrdiff_t>(len_));
      heap_mode_ = true;
    }
    if (heap_mode_) {
      heap_.insert(heap_.end(), p, p + n);
    } else if (n > 0) {
      std::memcpy(area_.data() + len_, p, n);
    }
    len_ += n;
  }
  void SetU16(size_t at, uint16_t v) {
    uint8_t* base = heap_mode_ ? heap_.data() : area_.data();
    base[at] = uint8_t(v >> 8);
    base[at + 1] = uint8_t(v);
  }

  Status Name(std::string_view name, bool may_compress) {
    auto labels = TRY(NameLabels(name));
    // The key of a suffix is its wire form, so equal suffixes share one pointer target.
    std::vector<std::string> keys(labels.size());
    std::string key;
    for (size_t i = labels.size(); i-- > 0;) {
      std::string k(1, static_cast<char>(labels[i].size()));
      k += labels[i];
      key.insert(0, k);
      keys[i] = key;
    }
    for (size_t i = 0; i < labels.size(); ++i) {
      if (compress_ && may_compress) {
        auto it = pointers_.find(keys[i]);
        if (it != pointers_.end()) {
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return {};
        }
      }
      if (compress_ && len_ <= kMaxPointerOffset) pointers_.emplace(keys[i], len_);
      U8(static_cast<uint8_t>(labels[i].size()));
      Put(reinterpret_cast<const uint8_t*>(labels[i].data()), labels[i].size());
    }
    U8(0);
    return {};
  }

  // Returns to an earlier length, forgetting compression targets written after it.
  void Rewind(size_t mark) {
    len_ = mark;
    if (heap_mode_) heap_.resize(mark);
    std::erase_if(pointers_, [mark](const auto& kv) { return kv.second >= mark; });
  }

  Packed Finish() && {
    Packed p;
    if (heap_mode_) {
      p.owned_ = std::move(heap_);
      p.in_place_ = false;
    } else {
      p.area_ = area_.data();
      p.size_ = len_;
      p.in_place_ = true;
    }
    return p;
  }

 private:
  std::span<uint8_t> area_;
  bool compress_;
  size_t len_ = 0;
  bool heap_mode_ = false;
  std::vector<uint8_t> heap_;
  std::unordered_map<std::string, size_t> pointers_;
};

namespace {

void WriteHeader(Packer& p, const Header& h, size_t qd, size_t an, size_t ns, size_t ar) {
  p.U16(h.id);
  uint16_t flags = 0;
  if (h.response) flags |= 0x8000;
  flags |= uint16_t(h.opcode & 0xF) << 11;
  if (h.authoritative) flags |= 0x0400;
  if (h.truncated) flags |= 0x0200;
  if (h.recursion_desired) flags |= 0x0100;
  if (h.recursion_available) flags |= 0x0080;
  if (h.zero) flags |= 0x0040;
  if (h.authenticated_data) flags |= 0x0020;
  if (h.checking_disabled) flags |= 0x0010;
  flags |= h.rcode & 0xF;
  p.U16(flags);
  p.U16(static_cast<uint16_t>(qd));
  p.U16(static_cast<uint16_t>(an));
  p.U16(static_cast<uint16_t>(ns));
  p.U16(static_cast<uint16_t>(ar));
}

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

Status WriteRR(Packer& p, const RR& rr) {
  TRY_VOID(p.Name(rr.name, true));
  p.U16(rr.rrtype);
  if (const auto* opt = std::get_if<OPTData>(&rr.data)) {
    p.U16(opt->udp_size);
    p.U32(uint32_t(opt->extended_rcode) << 24 | uint32_t(opt->version) << 16 |
          (opt->dnssec_ok ? 0x8000u : 0u) | (opt->flags_rest & 0x7FFFu));
  } else {
    p.U16(rr.rrclass);
    p.U32(rr.ttl);
  }
  size_t len_at = p.len();
  p.U16(0);
  TRY_VOID(WriteRData(p, rr.data));
  size_t rdlen = p.len() - len_at - 2;
  if (rdlen > 0xFFFF) return Error::New("dns: record data too long");
  p.SetU16(len_at, static_cast<uint16_t>(rdlen));
  return {};
}

Status CheckCounts(const Message& m) {
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.authority.size() > 0xFFFF ||
      m.additional.size() > 0xFFFF) {
    return Error::New("dns: too many records");
  }
  return {};
}

Result<Packed> PackMessage(const Message& m, std::span<uint8_t> area, bool compress) {
  TRY_VOID(CheckCounts(m));
  Packer p(area, compress);
  WriteHeader(p, m.header, m.question.size(), m.answer.size(), m.authority.size(), m.additional.size());
  for (const auto& q : m.question) {
    TRY_VOID(p.Name(q.name, true));
    p.U16(q.qtype);
    p.U16(q.qclass);
  }
  for (const auto* section : {&m.answer, &m.authority, &m.additional}) {
    for (const auto& rr : *section) TRY_VOID(WriteRR(p, rr));
  }
  if (p.len() > 0xFFFF) return Error::New("dns: message too long");
  return std::move(p).Finish();
}

// ---------------------------------------------------------------------------------------------
// Presentation

std::string IPv4Text(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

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

std::string Base64(const std::vector<uint8_t>& v) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < v.size(); i += 3) {
    uint32_t n = uint32_t(v[i]) << 16 | uint32_t(v[i + 1]) << 8 | v[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (size_t rest = v.size() - i; rest > 0) {
    uint32_t n = uint32_t(v[i]) << 16 | (rest == 2 ? uint32_t(v[i + 1]) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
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
  std::string out = key_name(p.key);
  switch (p.key) {
    case svckey::kNoDefaultAlpn:
      if (v.empty()) return out;
      break;
    case svckey::kMandatory:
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
      while (i < v.size()) {
        size_t n = v[i];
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
      if (v.size() == 2) return out + fmt::format("={}", v[0] << 8 | v[1]);
      break;
    case svckey::kIPv4Hint:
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
      return out + "=" + Base64(v);
    default:
      break;
  }
  return out + "=\\# " + Hex(v);
}

std::string OptionText(const EdnsOption& o) {
  if (o.code == kEdnsClientSubnet) {
    OPTData tmp;
    tmp.options.push_back(o);
    if (auto cs = tmp.GetClientSubnet()) {
      std::string addr = cs->family == 1 ? IPv4Text(cs->address.data()) : IPv6Text(cs->address.data());
      return fmt::format("; SUBNET: {}/{}/{}", addr, cs->source_prefix, cs->scope_prefix);
    }
  }
  return fmt::format("; OPTION {}: {}", o.code, Hex(o.data));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations

std::optional<ClientSubnet> OPTData::GetClientSubnet() const {
  for (const auto& o : options) {
    if (o.code != kEdnsClientSubnet) continue;
    const auto& d = o.data;
    if (d.size() < 4) return std::nullopt;
    ClientSubnet cs;
    cs.family = uint16_t(d[0] << 8 | d[1]);
    cs.source_prefix = d[2];
    cs.scope_prefix = d[3];
    size_t full = cs.family == 1 ? 4 : cs.family == 2 ? 16 : 0;
    if (full == 0 || cs.source_prefix > full * 8) return std::nullopt;
    size_t n = (cs.source_prefix + 7) / 8;
    if (d.size() - 4 != n) return std::nullopt;
    cs.address.assign(full, 0);
    std::copy(d.begin() + 4, d.end(), cs.address.begin());
    return cs;
  }
  return std::nullopt;
}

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
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> SVCBData::ECHConfig() const {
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
          std::string out;
          for (const auto& o : d.options) {
            if (!out.empty()) out += '\n';
            out += OptionText(o);
          }
          return out;
        } else {
          std::string out = fmt::format("{} {}", d.priority, d.target);
          for (const auto& p : d.params) out += " " + SvcParamText(p);
          return out;
        }
      },
      data);
}

std::string RR::String() const {
  return fmt::format("{}\t{}\t{}\t{}\t{}", name, ttl, ClassString(rrclass), TypeString(rrtype), DataString());
}

Result<Message> Message::Parse(std::span<const uint8_t> wire) {
  Reader r(wire);
  Message m;
  m.header.id = TRY(r.U16());
  uint16_t flags = TRY(r.U16());
  m.header.response = flags & 0x8000;
  m.header.opcode = (flags >> 11) & 0xF;
  m.header.authoritative = flags & 0x0400;
  m.header.truncated = flags & 0x0200;
  m.header.recursion_desired = flags & 0x0100;
  m.header.recursion_available = flags & 0x0080;
  m.header.zero = flags & 0x0040;
  m.header.authenticated_data = flags & 0x0020;
  m.header.checking_disabled = flags & 0x0010;
  m.header.rcode = flags & 0xF;
  uint16_t qd = TRY(r.U16());
  uint16_t an = TRY(r.U16());
  uint16_t ns = TRY(r.U16());
  uint16_t ar = TRY(r.U16());
  // Counts come from the peer: grow the vectors as records actually arrive, never reserve by count.
  for (uint16_t i = 0; i < qd; ++i) m.question.push_back(TRY(ReadQuestion(r)));
  for (uint16_t i = 0; i < an; ++i) m.answer.push_back(TRY(ReadRR(r)));
  for (uint16_t i = 0; i < ns; ++i) m.authority.push_back(TRY(ReadRR(r)));
  for (uint16_t i = 0; i < ar; ++i) m.additional.push_back(TRY(ReadRR(r)));
  return m;
}

Result<std::vector<uint8_t>> Message::Pack() const {
  Packed p = TRY(PackMessage(*this, {}, compress));
  auto b = p.bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

Result<Packed> Message::PackInto(std::span<uint8_t> area) const { return PackMessage(*this, area, compress); }

size_t Message::Len() const {
  auto p = PackMessage(*this, {}, compress);
  return p ? p->size() : 0;
}

void Message::Truncate(size_t size) {
  if (Len() <= size) return;
  // The OPT record is kept whatever else goes: take it out, fit the rest into what it leaves.
  std::optional<RR> opt;
  for (auto it = additional.begin(); it != additional.end(); ++it) {
    if (it->rrtype == type::kOPT) {
      opt = std::move(*it);
      additional.erase(it);
      break;
    }
  }
  size_t budget = size;
  if (opt) {
    Message only;
    only.additional.push_back(*opt);
    size_t opt_len = only.Len() - kHeaderLen;
    budget = budget > opt_len ? budget - opt_len : 0;
  }

  Packer p({}, compress);
  WriteHeader(p, header, 0, 0, 0, 0);
  for (const auto& q : question) {
    if (!p.Name(q.name, true)) break;
    p.U16(q.qtype);
    p.U16(q.qclass);
  }
  bool dropped = false;
  for (auto* section : {&answer, &authority, &additional}) {
    size_t kept = 0;
    for (const auto& rr : *section) {
      size_t mark = p.len();
      if (p.len() >= budget || !WriteRR(p, rr) || p.len() > budget) {
        p.Rewind(mark);
        break;
      }
      ++kept;
    }
    if (kept < section->size()) {
      dropped = true;
      section->resize(kept);
      // Once a section overflows, later sections would only fill in around the gap.
      budget = 0;
    }
  }
  if (opt) additional.push_back(std::move(*opt));
  if (dropped) header.truncated = true;
}

const OPTData* Message::GetOPT() const {
  for (const auto& rr : additional) {
    if (const auto* o = std::get_if<OPTData>(&rr.data)) return o;
  }
  return nullptr;
}

OPTData* Message::GetOPT() {
  return const_cast<OPTData*>(static_cast<const Message*>(this)->GetOPT());
}

uint16_t Message::Rcode() const {
  const OPTData* opt = GetOPT();
  return static_cast<uint16_t>((opt ? opt->extended_rcode << 4 : 0) | header.rcode);
}

std::string Message::String() const {
  std::string out = fmt::format(";; opcode: {}, status: {}, id: {}\n;; flags:", OpcodeString(header.opcode),
                                RcodeString(Rcode()), header.id);
  if (header.response) out += " qr";
  if (header.authoritative) out += " aa";
  if (header.truncated) out += " tc";
  if (header.recursion_desired) out += " rd";
  if (header.recursion_available) out += " ra";
  if (header.zero) out += " z";
  if (header.authenticated_data) out += " ad";
  if (header.checking_disabled) out += " cd";
  out += fmt::format("; QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n", question.size(), answer.size(),
                     authority.size(), additional.size());
  if (const OPTData* opt = GetOPT()) {
    out += fmt::format("\n;; OPT PSEUDOSECTION:\n; EDNS: version {}; flags:{}; udp: {}\n", opt->version,
                       opt->dnssec_ok ? " do" : "", opt->udp_size);
    for (const auto& o : opt->options) out += OptionText(o) + "\n";
  }
  if (!question.empty()) {
    out += "\n;; QUESTION SECTION:\n";
    for (const auto& q : question) {
      out += fmt::format(";{}\t{}\t {}\n", q.name, ClassString(q.qclass), TypeString(q.qtype));
    }
  }
  auto section = [&out](const char* title, const std::vector<RR>& rrs) {
    bool any = false;
    for (const auto& rr : rrs) {
      if (rr.rrtype == type::kOPT) continue;
      if (!any) out += fmt::format("\n;; {} SECTION:\n", title);
      any = true;
      out += rr.String() + "\n";
    }
  };
  section("ANSWER", answer);
  section("AUTHORITY", authority);
  section("ADDITIONAL", additional);
  return out;
}

std::string TypeString(uint16_t t) {
  switch (t) {
    case type::kA: return "A";
    case type::kNS: return "NS";
    case type::kCNAME: return "CNAME";
    case type::kSOA: return "SOA";
    case type::kPTR: return "PTR";
    case type::kMX: return "MX";
    case type::kTXT: return "TXT";
    case type::kAAAA: return "AAAA";
    case type::kSRV: return "SRV";
    case type::kOPT: return "OPT";
    case type::kSVCB: return "SVCB";
    case type::kHTTPS: return "HTTPS";
    case type::kANY: return "ANY";
    default: return fmt::format("TYPE{}", t);
  }
}

std::string ClassString(uint16_t c) {
  switch (c) {
    case 1: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default: return fmt::format("CLASS{}", c);
  }
}

std::string RcodeString(uint16_t r) {
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR",  "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  if (r < std::size(kNames)) return kNames[r];
  if (r == 16) return "BADVERS";
  return fmt::format("RCODE{}", r);
}

std::string OpcodeString(uint8_t op) {
  switch (op) {
    case 0: return "QUERY";
    case 1: return "IQUERY";
    case 2: return "STATUS";
    case 4: return "NOTIFY";
    case 5: return "UPDATE";
    default: return fmt::format("OPCODE{}", op);
  }
}

std::string Fqdn(std::string_view name) {
  if (name.empty()) return ".";
  // A final dot counts only when it is not itself escaped.
  size_t backslashes = 0;
  if (name.back() == '.') {
    for (size_t i = name.size() - 1; i-- > 0 && name[i] == '\\';) ++backslashes;
    if (backslashes % 2 == 0) return std::string(name);
  }
  return std::string(name) + ".";
}

Message NewQuery(std::string_view name, uint16_t qtype, uint16_t id) {
  Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.question.push_back(Question{Fqdn(name), qtype, kClassINET});
  return m;
}

}  // namespace ferrox::component::dnsmsg
