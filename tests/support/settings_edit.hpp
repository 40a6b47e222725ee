// Changes one field of the live general settings record, as a configuration apply would.
#pragma once

#include <utility>

#include "constant/settings.hpp"

namespace ferrox::testing {

template <typename T, typename V>
void SetSetting(T constant::Settings::*field, V&& value) {
  constant::EditSettings([&](constant::Settings& s) { s.*field = std::forward<V>(value); });
}

}  // namespace ferrox::testing
