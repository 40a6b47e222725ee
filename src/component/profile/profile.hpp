// Process-wide profile switches set from the configuration's "profile" section.
#pragma once

#include <atomic>

namespace ferrox::component::profile {

// "store-selected": whether select groups' choices are kept in the cache file. True at start;
// each applied configuration sets it. It gates only the "selected" bucket.
inline std::atomic<bool> StoreSelected{true};

}  // namespace ferrox::component::profile
