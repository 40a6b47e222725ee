/*
 * Brings a TUN settings record into a canonical order and compares two such records, walking the
 * field list of the options instead of naming members. Sort has to run on both records before
 * Equal, because Equal compares lists position by position.
 */
#include "listener/config/tun.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace ferrox::listener::config {

namespace {

// Lists that keep their order and take no part in Equal.
constexpr std::array<std::string_view, 5> kUnsortedUncompared = {
    "LoopbackAddress", "ExcludeSrcPort", "ExcludeSrcPortRange", "ExcludeDstPort", "ExcludeDstPortRange"};

// Matches by member name, so renaming one of these members must be repeated in the table above.
bool Skipped(std::string_view field) {
  return std::find(kUnsortedUncompared.begin(), kUnsortedUncompared.end(), field) != kUnsortedUncompared.end();
}

// An invalid prefix first, then IPv4 before IPv6, shorter before longer, then by address.
bool PrefixLess(const Prefix& a, const Prefix& b) {
  auto rank = [](const Prefix& p) { return !p.IsValid() ? 0 : p.Addr().Is4() ? 1 : 2; };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Addr() < b.Addr();
}

template <typename T>
void SortList(std::vector<T>& list) {
  if constexpr (std::is_same_v<T, Prefix>) {
    std::stable_sort(list.begin(), list.end(), PrefixLess);
  } else {
    std::stable_sort(list.begin(), list.end());
  }
}

template <typename T>
void SortField(T& value) {
  if constexpr (IsVector<T>::value) {
    SortList(value);
  } else if constexpr (IsOptional<T>::value) {
    // An absent list stays absent; scalar fields match neither branch and are left alone.
    if (value) SortField(*value);
  }
}

}  // namespace

void Tun::Sort() {
  common::structure::ForEachField(Options, [](const auto& field, auto& value) {
    if (!Skipped(field.name)) SortField(value);
  });
  SortList(Inet4Address);
}

bool Tun::Equal(const Tun& other) const {
  bool same = true;
  common::structure::ForEachField(Options, [&](const auto& field, const auto& value) {
    // After the first difference the walk goes on, but without comparing further values.
    if (same && !Skipped(field.name)) {
      same = common::structure::detail::ValueEqual(value, other.Options.*(field.ptr));
    }
  });
  return same && Inet4Address == other.Inet4Address;
}

}  // namespace ferrox::listener::config
