/*
 * Converts DNS messages between wire bytes, Message values and log text. Parse reads the header,
 * then the four sections in the order of their counts; PackMessage writes the same layout back
 * through a Packer and serves Pack, PackInto and Len. Truncate uses the same record writer to
 * measure what fits, so its sizes follow the real packing, name compression included. The data of
 * each record is left to ReadRData and WriteRData, while the OPT record's class and TTL are
 * handled on both sides specially. Errors leave through TRY at the first failed step.
 */
#include "component/dnsmsg/message.hpp"

#include <algorithm>

#include "component/dnsmsg/wire.hpp"

namespace ferrox::component::dnsmsg {
namespace {

Result<Question> ReadQuestion(Reader& r) {
  Question q;
  q.name = TRY(r.Name());
  q.qtype = TRY(r.U16());
  q.qclass = TRY(r.U16());
  return q;
}

Result<RR> ReadRR(Reader& r) {
  RR rr;
  rr.name = TRY(r.Name());
  rr.rrtype = TRY(r.U16());
  rr.rrclass = TRY(r.U16());
  rr.ttl = TRY(r.U32());
  uint16_t len = TRY(r.U16());
  // Checked before the data is read, so that ReadRData can rely on all len bytes being present.
  if (r.remaining() < len) return ParseError("record data overflows message");
  // Class and TTL are passed along because for OPT they carry the payload size, the upper rcode
  // bits, the version and the flags.
  rr.data = TRY(ReadRData(r, rr.rrtype, len, rr.rrclass, rr.ttl));
  if (rr.rrtype == type::kOPT) {
    // Class and TTL of an OPT record are its typed fields; keep only those.
    rr.rrclass = 0;
    rr.ttl = 0;
  }
  return rr;
}

}  // namespace

namespace {

// The bit positions must mirror those in Parse. A response with recursion desired and available
// and rcode 3 gives 0x8000 | 0x0100 | 0x0080 | 3 = 0x8183. The counts are cut to 16 bits here, so
// PackMessage calls CheckCounts first.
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
  // Only the low four bits fit in the header; WriteRR puts the upper ones into the OPT record.
  flags |= h.rcode & 0xF;
  p.U16(flags);
  p.U16(static_cast<uint16_t>(qd));
  p.U16(static_cast<uint16_t>(an));
  p.U16(static_cast<uint16_t>(ns));
  p.U16(static_cast<uint16_t>(ar));
}

Status WriteRR(Packer& p, const RR& rr) {
  TRY_VOID(p.Name(rr.name, true));
  p.U16(rr.rrtype);
  // The choice follows the data held, not rrtype. For OPT, the fields that ReadRR cleared are
  // rebuilt from the typed ones: extended rcode 1, version 0 and the DO bit give a TTL of
  // 0x01008000.
  if (const auto* opt = std::get_if<OPTData>(&rr.data)) {
    p.U16(opt->udp_size);
    p.U32(uint32_t(opt->extended_rcode) << 24 | uint32_t(opt->version) << 16 |
          (opt->dnssec_ok ? 0x8000u : 0u) | (opt->flags_rest & 0x7FFFu));
  } else {
    p.U16(rr.rrclass);
    p.U32(rr.ttl);
  }
  // The data length is unknown until the data is written, since names may be compressed, so a zero
  // holds its place and is patched afterwards. If the field sits at offset 40 and the data ends at
  // 46, the length is 46 - 40 - 2 = 4, as for an A record.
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
  // The size is checked only at the end, because compression makes it hard to tell before the
  // records are written.
  if (p.len() > 0xFFFF) return Error::New("dns: message too long");
  return std::move(p).Finish();
}

}  // namespace

std::string RR::String() const {
  return fmt::format("{}\t{}\t{}\t{}\t{}", name, ttl, ClassString(rrclass), TypeString(rrtype), DataString());
}

// The compress setting is not taken from the wire: a parsed message has it off, and the caller
// must turn it on before packing if names should be compressed.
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
  // Does a complete pack just to learn the size, so it costs as much as Pack; avoid calling it in
  // a loop.
  auto p = PackMessage(*this, {}, compress);
  return p ? p->size() : 0;
}

void Message::Truncate(size_t size) {
  if (Len() <= size) return;
  // The OPT record is kept whatever else goes: take it out, fit the rest into what it leaves.
  std::optional<RR> opt;
  for (auto it = additional.begin(); it != additional.end(); ++it) {
    if (it->rrtype == type::kOPT) {
      // Only the first OPT is set aside. Erasing invalidates the iterator, so the loop has to stop
      // right here.
      opt = std::move(*it);
      additional.erase(it);
      break;
    }
  }
  size_t budget = size;
  if (opt) {
    Message only;
    only.additional.push_back(*opt);
    // Packs the OPT alone and takes off the header to get its own size. One without options needs
    // 11 bytes, so a limit of 512 leaves a budget of 501 for everything else.
    size_t opt_len = only.Len() - kHeaderLen;
    budget = budget > opt_len ? budget - opt_len : 0;
  }

  Packer p({}, compress);
  // Only the length of this trial header matters, so its counts stay zero. Questions are written
  // without a budget check: they are never dropped, and if they already fill the budget, all the
  // records below go.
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
      // A record that fails to pack or ends past the budget is rewound, so p again holds just the
      // kept ones and names keep being compressed against what will really be sent.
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
  // The OPT returns at the end of the section, so its place among the additional records may
  // change.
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
  // The object itself is not const in this overload, so casting const away again is well defined
  // and keeps the search in one place.
  return const_cast<OPTData*>(static_cast<const Message*>(this)->GetOPT());
}

uint16_t Message::Rcode() const {
  const OPTData* opt = GetOPT();
  // The OPT record supplies the bits above the header's four: extended rcode 1 with header rcode 0
  // gives 1 << 4 | 0 = 16, which RcodeString shows as BADVERS.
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
      // The OPT was printed in its own section above. The heading is written at the first record
      // shown, so a section holding nothing but an OPT gets none, though the ADDITIONAL count
      // still includes it.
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
  // The array index is the code itself, so the order of the names must not change. Codes 11 to 15
  // have no name here and print as a number, for instance RCODE11.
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
    // Counts the backslashes directly before the dot. Two of them are one escaped backslash, so
    // the dot ends the name; with one or three the dot belongs to the label and another is added.
    // For the name "." the loop ends at once.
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
