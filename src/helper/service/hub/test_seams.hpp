// Hooks that only the test build of the helper compiles in (FERROX_HELPER_TEST_SEAMS); the
// shipped helper has none of them.
#pragma once

#ifdef FERROX_HELPER_TEST_SEAMS
#include <functional>

namespace ferrox::helper::service::hub::test_seams {

// Runs on the hashing thread before a program file is read.
extern std::function<void()> before_check;
// Runs in the start route after the digest check passed and before the engine is started.
extern std::function<void()> after_digest_check;

}  // namespace ferrox::helper::service::hub::test_seams
#endif
