// The file calls whose forms differ between systems, under one set of names (file_calls.cpp,
// file_calls_windows.cpp). Each fails as the POSIX call does: -1 (or false) with errno set.
// Descriptors they open are close-on-exec and pass bytes unchanged (no text-mode translation);
// read, write, close, stat and unlink are the C library's own on every system.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace ferrox::os {

// open(2) with access and creation flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_EXCL).
// `follow` false refuses a symbolic link as the last element where the system can tell.
int OpenFile(const std::string& path, int flags, unsigned mode = 0666, bool follow = true);
// A new file named by `tmpl`, whose last six characters "XXXXXX" are replaced in place, open for
// writing, with permissions `mode`.
int CreateTempFile(std::string& tmpl, unsigned mode);
// Sets the permissions of open file `fd` (the system's nearest form where it has no such bits).
int SetFileMode(int fd, unsigned mode);
// Writes what the system holds of `fd` to the disk.
int SyncFile(int fd);
// Creates folder `path` (its last level only).
int MakeDir(const std::string& path, unsigned mode);
// rename(2): `to`, when it is there, is replaced in one step.
int ReplaceFile(const std::string& from, const std::string& to);
// The last modification time of `path`, nanoseconds since the Unix epoch.
bool ModifiedTime(const std::string& path, int64_t* unix_ns);
// Sets the modification time of `path` to now.
int TouchFile(const std::string& path);
// The folder for temporary files: "/tmp" (Linux); the user's temporary folder (Windows).
std::string TempFolder();

}  // namespace ferrox::os
