// The few facts and services of the operating system that the lowest floors need. Each system has
// its own form of this file's definitions (os.cpp, os_windows.cpp); nothing here waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace ferrox::os {

// The system's name as release packages spell it: "linux", "windows".
std::string_view SystemName();

// What a program's file name ends with: "" (Linux), ".exe" (Windows).
std::string_view ProgramSuffix();

// The local zone's offset from UTC, in seconds, at the instant `secs`.
int32_t LocalOffsetAt(std::time_t secs);

// The user's home folder: $HOME, else the account's entry (Linux); %USERPROFILE% (Windows). Empty
// when there is none.
std::string UserHomeDir();

// The system's hosts file: "/etc/hosts" (Linux); the system folder followed by
// "/Drivers/etc/hosts" (Windows), or "/etc/hosts" when the system folder cannot be read.
std::string SystemHostsFile();

// The number of cores this process may run on: its affinity mask, which a pinned process narrows
// (the machine's count of cores ignores it). At least 1.
size_t AllowedCores();

// The errno value that a code of std::system_category() stands for (Linux: the code itself), or 0
// when there is none.
int ErrnoOfSystemError(int code);

// Clears `n` bytes at `p` in a way the compiler does not drop as a dead store (key material).
void SecureZero(void* p, size_t n);

// Hands the free pages the C library's heap still holds back to the system.
void ReleaseFreePages();

}  // namespace ferrox::os
