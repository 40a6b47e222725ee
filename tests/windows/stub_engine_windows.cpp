// A stand-in engine for the helper's Windows tests (built as its own executable; in the test
// binary this file compiles to nothing). It records its arguments, SAFE_PATHS, whether the handle
// named by FERROX_STUB_PROBE is open in it, its process id and its mark, then "ready". Its one
// argument says where the record goes: a decimal port, as the engine's own argument is, makes it
// connect to the front end on 127.0.0.1 at that port, send the record there and answer every byte
// that comes back with "alive\n" until the front end closes (a front end it cannot reach is a line
// on standard error), then it ends; any other argument is the path of a file to write the record
// to, after which it waits to be ended. Around that it writes standard-error lines.
#ifdef FERROX_BUILD_STUB_ENGINE
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The byte after this text is the stub's mark. Tests rewrite it in copies of this file: a copy
// that ran with another mark ran other bytes than the ones the helper checked. Read at run time,
// so it is the byte in the image that ran.
volatile const char kMark[] = "ferrox-stub-mark:A";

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

std::string Record(int argc, char** argv) {
  const char* safe = std::getenv("SAFE_PATHS");
  std::string record = "argc=" + std::to_string(argc) + "\n";
  for (int i = 1; i < argc; ++i) record += "argv=" + std::string(argv[i]) + "\n";
  record += std::string("safe_paths=") + (safe ? safe : "<unset>") + "\n";
  record += "probe=" + Probe() + "\n";
  record += "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";
  record += "mark=";
  record.push_back(kMark[sizeof kMark - 2]);
  record += "\nready\n";
  return record;
}

bool IsPort(const std::string& arg) {
  return !arg.empty() && arg.size() <= 5 && arg.find_first_not_of("0123456789") == std::string::npos;
}

void WriteRecord(const std::string& path, const std::string& record) {
  std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fputs(record.c_str(), f);
    std::fclose(f);
    ::MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

// Sends the record to the front end and stays with it until it closes.
void ServeFrontEnd(int port, const std::string& record) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Err("cannot reach the front end\n");
    return;
  }
  ::send(s, record.data(), static_cast<int>(record.size()), 0);
  char byte = 0;
  while (::recv(s, &byte, 1, 0) == 1) ::send(s, "alive\n", 6, 0);
  ::closesocket(s);
}

}  // namespace

int main(int argc, char** argv) {
  Err("stub engine starting\n");
  Err("crlf line\r\n");
  const std::string arg = argc >= 2 ? argv[1] : "";
  const std::string record = Record(argc, argv);
  if (IsPort(arg)) {
    ServeFrontEnd(std::atoi(arg.c_str()), record);
    Err("tail without newline");
    return 0;
  }
  if (!arg.empty()) WriteRecord(arg, record);
  Err("tail without newline");
  // Bounded, so that a test that dies before ending it leaves nothing behind for long.
  ::Sleep(300 * 1000);
  return 0;
}
#endif
