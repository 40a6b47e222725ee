// The browser ClientHello recipes, by client name and version.
#pragma once

#include <cstdint>
#include <string_view>

#include "component/tls/engine/client_hello.hpp"

namespace ferrox::component::tls::engine {

// The recipe of a client name and version ("Chrome", "120"); `seed` shapes the "Randomized" one.
// False when no recipe has that name.
bool RecipeFor(std::string_view client, std::string_view version, uint64_t seed, Recipe& out);

}  // namespace ferrox::component::tls::engine
