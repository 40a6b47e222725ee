// The TUN device of Windows: a wintun adapter, driven through the few functions of wintun.dll's
// documented interface, bound at run time (the engine ships no driver; wintun.dll is looked for
// beside the program and in the system folder only). Whole IP packets cross the adapter's session
// rings: a PacketQueue is what the packet path reads and writes, so that everything above the
// device runs the same against a stand-in queue.
#pragma once

#include <windows.h>
#include <ifdef.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "platform/tun/device.hpp"

namespace ferrox::platform::tun {

// The error text when wintun.dll cannot be loaded, followed by the system's reason.
inline constexpr std::string_view kNoWintun =
    "wintun.dll could not be loaded (put it beside the program or in the system folder)";

// Whole IP packets in and out of a device. Receive and Send may run on different threads; Stop
// from any thread.
class PacketQueue {
 public:
  virtual ~PacketQueue() = default;
  // Copies the next packet into `buf` (a longer one is dropped), waiting until one arrives. 0:
  // stopped (or the device went away).
  virtual Result<size_t> Receive(std::span<uint8_t> buf) = 0;
  // Queues one packet for the system; false when it was not taken (a full ring, stopped).
  virtual bool Send(std::span<const uint8_t> packet) = 0;
  // Ends a waiting Receive and every later one.
  virtual void Stop() = 0;
};

// Reads `queue` until it stops, handing each packet to `frame` (in a buffer of `mtu` bytes, or
// 64 KiB when larger) on the calling thread. Receive errors are logged and end the loop.
void PumpPackets(PacketQueue& queue, uint32_t mtu, const std::function<void(std::span<uint8_t>)>& frame);

// The adapter named `options.name` (created when it does not exist) with its addresses and MTU,
// and a session on it; the error names what failed. Every step's failure undoes the steps before.
Result<std::unique_ptr<PacketQueue>> OpenWintun(const DeviceOptions& options, NET_LUID& luid);

// Keeps `queue` as an open device and answers its number: Device::Open with that number as
// DeviceOptions::file_descriptor gives the Device over it, as a descriptor the host opened names a
// device elsewhere (Device::Open does so with its wintun session; tests with a stand-in queue).
int AdoptQueue(std::unique_ptr<PacketQueue> queue);
// The queue of a device (nullptr once it is closed).
PacketQueue* QueueOf(const Device& device);

}  // namespace ferrox::platform::tun
