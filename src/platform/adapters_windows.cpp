// GetAdaptersAddresses is bound by name on first use, like the other IP helper functions.
#include "platform/adapters.hpp"
#include "base/wide_text.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace ferrox::platform {
namespace {

using common::net::IPAddr;
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

constexpr ULONG kFlags = 0x10 | 0x80;  // include prefixes, include gateways
// Bytes for the first attempt: 15000 / 8 + 1 gives 1876 words, or 15008 bytes.
constexpr ULONG kFirstBuffer = 15000;

// Callers test failure before using fn, which stays null when the lookup failed.
struct AdapterBinding {
  GetAdaptersAddressesFn fn = nullptr;
  Error failure;
};

// The static local runs the lookup once, even with concurrent first callers, so a failed lookup is
// also kept for the life of the process. The module is not freed, which keeps fn valid.
const AdapterBinding& AdapterCalls() {
  static const AdapterBinding binding = [] {
    AdapterBinding b;
    HMODULE module = ::LoadLibraryW(L"iphlpapi.dll");
    FARPROC proc = module != nullptr ? ::GetProcAddress(module, "GetAdaptersAddresses") : nullptr;
    if (proc == nullptr) {
      // A failed load skips GetProcAddress, so the code read here belongs to whichever call
      // failed.
      b.failure = Error::Wrap("getadaptersaddresses", Error::FromSystemCode(static_cast<int>(::GetLastError())));
    } else {
      b.fn = reinterpret_cast<GetAdaptersAddressesFn>(reinterpret_cast<void*>(proc));
    }
    return b;
  }();
  return binding;
}

// The address of a socket address, with a non-zero IPv6 scope id as its zone; invalid for others.
IPAddr FromSockaddr(const SOCKET_ADDRESS& sa) {
  if (sa.lpSockaddr == nullptr) return {};
  // The length is checked before the cast so that a short record is not read as a full sockaddr.
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
    return IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
  }
  if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
    IPAddr ip = IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
    return in6->sin6_scope_id != 0 ? ip.WithZone(std::to_string(in6->sin6_scope_id)) : ip;
  }
  return {};
}

std::string Utf8(const wchar_t* wide) { return wide == nullptr ? std::string() : os::Utf8(wide); }

// Copies what it needs out of the record, since the strings and lists it points to live in the
// buffer that ReadAdapters frees on return.
Adapter ToAdapter(const IP_ADAPTER_ADDRESSES& a) {
  Adapter out;
  out.index = a.IfIndex != 0 ? static_cast<int>(a.IfIndex) : static_cast<int>(a.Ipv6IfIndex);
  out.mtu = static_cast<int>(a.Mtu);
  out.name = Utf8(a.FriendlyName);
  out.hardware_addr.assign(a.PhysicalAddress, a.PhysicalAddress + std::min<ULONG>(a.PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
  out.up = a.OperStatus == IfOperStatusUp;
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
    IPAddr ip = FromSockaddr(u->Address);
    if (ip.IsValid()) out.addresses.push_back({ip, u->OnLinkPrefixLength});
  }
  out.has_gateway = a.FirstGatewayAddress != nullptr;
  for (const IP_ADAPTER_DNS_SERVER_ADDRESS* d = a.FirstDnsServerAddress; d != nullptr; d = d->Next) {
    IPAddr ip = FromSockaddr(d->Address);
    if (ip.IsValid()) out.dns_servers.push_back(std::move(ip));
  }
  return out;
}

}  // namespace

// Starts with a fixed buffer and retries with the size the system reports until the list fits,
// then copies the chain into Adapter values.
Result<std::vector<Adapter>> ReadAdapters() {
  const AdapterBinding& b = AdapterCalls();
  if (b.failure) return b.failure;
  // The list is a chain of records inside the buffer; 8-byte words keep them aligned.
  std::vector<uint64_t> buf(kFirstBuffer / sizeof(uint64_t) + 1);
  for (;;) {
    // The call overwrites size, so each round sets it to the real capacity again.
    ULONG size = static_cast<ULONG>(buf.size() * sizeof(uint64_t));
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    const ULONG rc = b.fn(AF_UNSPEC, kFlags, nullptr, first, &size);
    // Retrying only when the reported size exceeds the buffer means each retry grows it; any other
    // overflow falls through to the error return.
    if (rc == ERROR_BUFFER_OVERFLOW && size > buf.size() * sizeof(uint64_t)) {
      // Rounds up: 20000 bytes become 2501 words, or 20008 bytes.
      buf.resize(size / sizeof(uint64_t) + 1);
      continue;
    }
    // Finding no addresses gives an empty list, not a failure.
    if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
    if (rc != NO_ERROR) return Error::Wrap("getadaptersaddresses", Error::FromSystemCode(static_cast<int>(rc)));
    std::vector<Adapter> adapters;
    if (size == 0) return adapters;
    for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) adapters.push_back(ToAdapter(*a));
    return adapters;
  }
}

}  // namespace ferrox::platform
