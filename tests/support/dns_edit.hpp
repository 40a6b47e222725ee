// Changes fields of the DNS state in force, as a configuration apply would (one publish).
#pragma once

#include <memory>
#include <utility>

#include "component/resolver/resolver.hpp"

namespace ferrox::testing {

template <typename Fn>
void EditDns(Fn&& edit) {
  auto next = std::make_shared<component::resolver::DnsState>(*component::resolver::CurrentDns());
  std::forward<Fn>(edit)(*next);
  component::resolver::PublishDns(std::move(next));
}

// Puts back an empty DNS state: no resolver, enhancer or service, an empty hosts table.
inline void ResetDns() { component::resolver::PublishDns(std::make_shared<const component::resolver::DnsState>()); }

}  // namespace ferrox::testing
