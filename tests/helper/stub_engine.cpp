// A stand-in engine for the helper's tests (built as its own executable; in the test binary this
// file compiles to nothing). Its one argument is the path of a record it writes: argc, argv,
// SAFE_PATHS, pid, open descriptors and its mark, then "ready". Around that it writes standard-error lines
// that exercise the helper's collection, then waits to be killed.
#ifdef FERROX_BUILD_STUB_ENGINE
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The byte after this text is the stub's mark. Tests rewrite it in copies of this file: a copy
// that ran with another mark ran other bytes than the ones the helper checked. Read at run time,
// so it is the byte in the file that ran.
volatile const char kMark[] = "ferrox-stub-mark:A";

namespace {

void Err(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string OpenDescriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    out += std::string(out.empty() ? "" : " ") + entry->d_name;
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before anything else opens a descriptor.
  std::string fds = OpenDescriptors();
  Err("stub engine starting\n");
  // More than a pipe's capacity, so the stub only gets past this when the helper keeps reading.
  for (int i = 1; i <= 100; ++i) Err("line " + std::to_string(i) + " " + std::string(700, 'p') + "\n");
  Err("bad \xff\xfe bytes\n");
  Err("crlf line\r\n");
  Err(std::string(5000, 'x') + "\n");
  Err("tail without newline");

  if (argc >= 2) {
    const char* safe = std::getenv("SAFE_PATHS");
    std::string record = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) record += "argv=" + std::string(argv[i]) + "\n";
    record += std::string("safe_paths=") + (safe ? safe : "<unset>") + "\n";
    record += "pid=" + std::to_string(::getpid()) + "\n";
    record += "fds=" + fds + "\n";
    record += "mark=";
    for (size_t i = 0; kMark[i] != '\0'; ++i) record.push_back(kMark[i]);
    record += "\n";
    record += "ready\n";
    std::string tmp = std::string(argv[1]) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fputs(record.c_str(), f);
      std::fclose(f);
      std::rename(tmp.c_str(), argv[1]);
    }
  }
  // Bounded, so that a test that dies before cleaning up leaves nothing behind for long.
  for (int i = 0; i < 300; ++i) ::sleep(1);
  return 0;
}
#endif
