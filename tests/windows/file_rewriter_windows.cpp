// A local user's attack on the helper's start, for the service test under wine (built as its own
// executable; in the test binary this file compiles to nothing):
//
//   file_rewriter <copy of the stub engine> <stop file>
//
// rewrites the stub's mark byte in place, B and A in turn, as fast as the system lets it open the
// file for writing, until the stop file exists (at most two minutes). Every open shares all access,
// as a careless writer's would. Prints how many rewrites went through and how many opens were
// refused.
#ifdef FERROX_BUILD_FILE_REWRITER
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  static constexpr char kMark[] = "ferrox-stub-mark:";
  const size_t at = bytes.find(kMark);
  if (at == std::string::npos) return 2;
  const LONG offset = static_cast<LONG>(at + sizeof kMark - 1);

  unsigned long rewrites = 0, refused = 0;
  const ULONGLONG deadline = ::GetTickCount64() + 120 * 1000;
  while (::GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES && ::GetTickCount64() < deadline) {
    HANDLE f = ::CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      ++refused;
      continue;
    }
    DWORD n = 0;
    const char mark = rewrites % 2 == 0 ? 'B' : 'A';
    if (::SetFilePointer(f, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        ::WriteFile(f, &mark, 1, &n, nullptr) && n == 1) {
      ++rewrites;
    }
    ::CloseHandle(f);
  }
  std::printf("rewrites=%lu refused=%lu\n", rewrites, refused);
  return 0;
}
#endif
