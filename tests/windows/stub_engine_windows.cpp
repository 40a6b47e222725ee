// A stand-in engine for the Windows engine-start tests (built as its own executable; in the test
// binary this file compiles to nothing). Its one argument is the path of a record it writes: its
// arguments, SAFE_PATHS and whether the handle named by FERROX_STUB_PROBE is open in it, then
// "ready". Around that it writes standard-error lines, then waits to be ended.
#ifdef FERROX_BUILD_STUB_ENGINE
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Err(const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// Whether the handle value the test put in FERROX_STUB_PROBE names an open handle here.
std::string Probe() {
  const char* value = std::getenv("FERROX_STUB_PROBE");
  if (value == nullptr) return "unset";
  DWORD flags = 0;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value, nullptr, 10)));
  return ::GetHandleInformation(h, &flags) ? "open" : "closed";
}

}  // namespace

int main(int argc, char** argv) {
  Err("stub engine starting\n");
  Err("crlf line\r\n");
  if (argc >= 2) {
    const char* safe = std::getenv("SAFE_PATHS");
    std::string record = "argc=" + std::to_string(argc) + "\n";
    for (int i = 1; i < argc; ++i) record += "argv=" + std::string(argv[i]) + "\n";
    record += std::string("safe_paths=") + (safe ? safe : "<unset>") + "\n";
    record += "probe=" + Probe() + "\n";
    record += "ready\n";
    std::string tmp = std::string(argv[1]) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
      std::fputs(record.c_str(), f);
      std::fclose(f);
      ::MoveFileExA(tmp.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING);
    }
  }
  Err("tail without newline");
  // Bounded, so that a test that dies before ending it leaves nothing behind for long.
  ::Sleep(300 * 1000);
  return 0;
}
#endif
