/*
 * Holds one tunnel pointer in a file-local slot that SetProxyTable replaces and ProxyTable reads
 * back.
 */
#include "adapter/proxy_table.hpp"

#include "common/atomic/slot.hpp"

namespace ferrox::adapter {
namespace {

common::atomic::Slot<tunnel::Tunnel> g_table;

}  // namespace

void SetProxyTable(tunnel::TunnelPtr t) { g_table.Store(std::move(t)); }

tunnel::TunnelPtr ProxyTable() { return g_table.Load(); }

}  // namespace ferrox::adapter
