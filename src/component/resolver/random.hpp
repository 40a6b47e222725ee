// The process-wide uniform random source of name lookups.
#pragma once

#include <cstddef>

namespace ferrox::component::resolver {

// A uniformly chosen index below n (n > 0).
size_t RandIndex(size_t n);

}  // namespace ferrox::component::resolver
