/*
 * Binds wintun.dll at run time and turns an adapter and its session into a PacketQueue. OpenWintun
 * opens or creates the adapter, starts the session and hands both to a WintunQueue, which owns
 * them from then on. PumpPackets drives the reading side: it calls Receive in a loop and passes
 * each packet on until a length of 0 or an error ends it. Stop reaches a waiting reader through a
 * flag and an event together, and must come before the session is ended.
 */
#include "platform/tun/wintun_windows.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "base/wide_text.hpp"
#include "log/log.hpp"

namespace ferrox::platform::tun {

namespace {

// wintun.h's types: opaque handles, every function of the standard calling convention.
using Adapter = void*;
using Session = void*;

// The pointers may be called only when `failure` is empty; after a failed bind, that one and those
// behind it are still null.
struct WintunCalls {
  Adapter(WINAPI* create_adapter)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* guid) = nullptr;
  Adapter(WINAPI* open_adapter)(LPCWSTR name) = nullptr;
  void(WINAPI* close_adapter)(Adapter) = nullptr;
  void(WINAPI* adapter_luid)(Adapter, NET_LUID*) = nullptr;
  Session(WINAPI* start_session)(Adapter, DWORD capacity) = nullptr;
  void(WINAPI* end_session)(Session) = nullptr;
  HANDLE(WINAPI* read_wait_event)(Session) = nullptr;
  BYTE*(WINAPI* receive_packet)(Session, DWORD* size) = nullptr;
  void(WINAPI* release_receive_packet)(Session, const BYTE*) = nullptr;
  BYTE*(WINAPI* allocate_send_packet)(Session, DWORD size) = nullptr;
  void(WINAPI* send_packet)(Session, const BYTE*) = nullptr;
  Error failure;
};

// The kind name the adapter shows to the system.
constexpr const wchar_t* kTunnelType = L"tessarin";
// Each session ring: a power of two between 128 KiB and 64 MiB.
constexpr DWORD kRingCapacity = 8 << 20;
// 65535, the largest packet Send accepts; 65536 bytes are refused.
constexpr size_t kMaxPacket = 0xFFFF;

Error DriverError(DWORD code) { return Error::FromSystemCode(static_cast<int>(code)); }

// Leaves `out` null on failure and answers false, which ends the && chain in Wintun at the first
// missing function.
template <typename Fn>
bool BindDriver(HMODULE module, const char* name, Fn& out, Error& failure) {
  FARPROC proc = ::GetProcAddress(module, name);
  if (proc == nullptr) {
    failure = Error::Wrap(fmt::format("wintun.dll has no {}", name), DriverError(::GetLastError()));
    return false;
  }
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return true;
}

// Loaded once per process; a failure is kept and answered every time.
const WintunCalls& Wintun() {
  static const WintunCalls calls = [] {
    WintunCalls c;
    HMODULE dll =
        ::LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
      c.failure = Error::Wrap(kNoWintun, DriverError(::GetLastError()));
      return c;
    }
    (void)(BindDriver(dll, "WintunCreateAdapter", c.create_adapter, c.failure) &&
           BindDriver(dll, "WintunOpenAdapter", c.open_adapter, c.failure) &&
           BindDriver(dll, "WintunCloseAdapter", c.close_adapter, c.failure) &&
           BindDriver(dll, "WintunGetAdapterLUID", c.adapter_luid, c.failure) &&
           BindDriver(dll, "WintunStartSession", c.start_session, c.failure) &&
           BindDriver(dll, "WintunEndSession", c.end_session, c.failure) &&
           BindDriver(dll, "WintunGetReadWaitEvent", c.read_wait_event, c.failure) &&
           BindDriver(dll, "WintunReceivePacket", c.receive_packet, c.failure) &&
           BindDriver(dll, "WintunReleaseReceivePacket", c.release_receive_packet, c.failure) &&
           BindDriver(dll, "WintunAllocateSendPacket", c.allocate_send_packet, c.failure) &&
           BindDriver(dll, "WintunSendPacket", c.send_packet, c.failure));
    return c;
  }();
  return calls;
}

// Owns the adapter, the session and the stop event. The event is manual-reset, so once set it also
// ends Receive calls made later.
class WintunQueue final : public PacketQueue {
 public:
  WintunQueue(const WintunCalls& w, Adapter adapter, Session session)
      : w_(w), adapter_(adapter), session_(session), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // The session ends before its adapter is closed. Stop only wakes a reader and does not wait for
  // it, so calls to Receive and Send on other threads must have returned before destruction.
  ~WintunQueue() override {
    Stop();
    w_.end_session(session_);
    w_.close_adapter(adapter_);  // removes the adapter created for us, its addresses and routes
    ::CloseHandle(stop_);
  }

  Result<size_t> Receive(std::span<uint8_t> buf) override {
    // The read event belongs to the session and is not closed here; `stop_` is the queue's own.
    const HANDLE waits[2] = {w_.read_wait_event(session_), stop_};
    for (;;) {
      if (stopped_.load()) return size_t{0};
      DWORD size = 0;
      BYTE* packet = w_.receive_packet(session_, &size);
      if (packet != nullptr) {
        const bool fits = size <= buf.size();
        // The packet lies in the ring, so it is copied out before its space is released. One that
        // does not fit is released as well, or it would keep its space: 1600 bytes into a buffer
        // of 1500 are dropped and the loop goes on.
        if (fits) std::copy_n(packet, size, buf.data());
        w_.release_receive_packet(session_, packet);
        if (fits) return static_cast<size_t>(size);
        continue;
      }
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) return size_t{0};
      // No more items means only that the ring is empty, which leads to the wait below; other
      // codes are real errors.
      if (err != ERROR_NO_MORE_ITEMS) return Error::Wrap("wintun receive", DriverError(err));
      // When both events are set, the wait reports the first, the read event; the check of
      // `stopped_` at the top of the loop then still ends the call.
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return size_t{0};
    }
  }

  bool Send(std::span<const uint8_t> packet) override {
    // An empty packet is refused, as is one above the limit, before any ring space is taken.
    if (stopped_.load() || packet.empty() || packet.size() > kMaxPacket) return false;
    BYTE* room = w_.allocate_send_packet(session_, static_cast<DWORD>(packet.size()));
    if (room == nullptr) return false;
    std::copy(packet.begin(), packet.end(), room);
    w_.send_packet(session_, room);
    return true;
  }

  void Stop() override {
    // The flag is set before the event, so a reader that wakes finds it already true.
    stopped_ = true;
    ::SetEvent(stop_);
  }

 private:
  const WintunCalls& w_;
  Adapter adapter_;
  Session session_;
  HANDLE stop_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

void PumpPackets(PacketQueue& queue, uint32_t mtu, const std::function<void(std::span<uint8_t>)>& frame) {
  // At least 65535 bytes whatever the MTU: with 1500 the buffer is still 65535. It is reused for
  // each packet, so `frame` must copy what it wants to keep.
  std::vector<uint8_t> buf(std::max<size_t>(mtu, kMaxPacket));
  for (;;) {
    auto n = queue.Receive(buf);
    if (!n) {
      log::Errorln("[TUN] read packet: {}", n.error());
      return;
    }
    if (*n == 0) return;
    frame(std::span(buf).first(*n));
  }
}

Result<std::unique_ptr<PacketQueue>> OpenWintun(const DeviceOptions& options, NET_LUID& luid) {
  const WintunCalls& w = Wintun();
  if (w.failure) return w.failure;
  const std::wstring name = os::Wide(options.name);
  // An existing adapter of that name is reused; creating one is the fallback.
  Adapter adapter = w.open_adapter(name.c_str());
  if (adapter == nullptr) adapter = w.create_adapter(name.c_str(), kTunnelType, nullptr);
  if (adapter == nullptr) return Error::Wrap("create wintun adapter " + options.name, DriverError(::GetLastError()));
  Session session = w.start_session(adapter, kRingCapacity);
  if (session == nullptr) {
    // The code is saved first, because closing the adapter may overwrite it.
    const DWORD err = ::GetLastError();
    w.close_adapter(adapter);
    return Error::Wrap("start wintun session", DriverError(err));
  }
  w.adapter_luid(adapter, &luid);
  return std::unique_ptr<PacketQueue>(std::make_unique<WintunQueue>(w, adapter, session));
}

}  // namespace ferrox::platform::tun
