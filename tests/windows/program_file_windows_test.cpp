// The helper's program file and engine start on Windows, against real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "helper/service/hub/engine.hpp"
#include "helper/service/hub/log_ring.hpp"
#include "helper/service/hub/os_error.hpp"
#include "helper/service/hub/program_file.hpp"

namespace ferrox::helper::service::hub {

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stub engine built beside this test: the one program this test build accepts.
fs::path StubEngine() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path() / "stub_engine_windows.exe";
}

// Polls `done` every 20 ms for at most 20 s.
template <typename Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class ProgramFileWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ferrox program " + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
    program_ = dir_ / "core.exe";
    bytes_ = ReadAll(StubEngine());
    ASSERT_FALSE(bytes_.empty());
    std::ofstream(program_, std::ios::binary) << bytes_;
  }
  void TearDown() override {
    stopEngine();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_, program_;
  std::string bytes_;
};

// Between the check and the start nobody can change what the path names: the file can be neither
// written, nor renamed, nor deleted while the checked file is held. (Windows also refuses to rename
// a folder above an open file; wine does not model that, so it is not asserted here.)
TEST_F(ProgramFileWindows, CheckedFileCannotChangeUntilReleased) {
  {
    ProgramFile file = ProgramFile::Open(program_.string());
    ASSERT_EQ(file.check(), ProgramCheck::kUnread);
    file.Hash();
    ASSERT_EQ(file.check(), ProgramCheck::kHashed);
    EXPECT_TRUE(DigestAccepted(file.digest()));
    ASSERT_NE(file.file(), kNoFile);
    EXPECT_FALSE(file.resolved_path().empty());

    HANDLE writer = ::CreateFileW(program_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_FALSE(::MoveFileW(program_.c_str(), (dir_ / "other.exe").c_str()));
    EXPECT_FALSE(::DeleteFileW(program_.c_str()));
    ProgramFile moved = std::move(file);  // the hold moves with the object
    EXPECT_FALSE(::DeleteFileW(program_.c_str()));
  }
  EXPECT_TRUE(::DeleteFileW(program_.c_str()));
}

TEST_F(ProgramFileWindows, WhatIsNotTheProgramIsNotRead) {
  std::ofstream(dir_ / "longer.exe", std::ios::binary) << bytes_ << "x";
  std::string changed = bytes_;
  changed[changed.size() / 2] ^= 1;
  std::ofstream(dir_ / "same-size.exe", std::ios::binary) << changed;
  struct Case {
    fs::path path;
    ProgramCheck opened, hashed;
    bool digest;
  } cases[] = {
      {dir_ / "longer.exe", ProgramCheck::kOtherSize, ProgramCheck::kOtherSize, false},
      {dir_, ProgramCheck::kNotExecutable, ProgramCheck::kNotExecutable, false},
      {dir_ / "missing.exe", ProgramCheck::kHashed, ProgramCheck::kHashed, false},
      {"NUL", ProgramCheck::kNotExecutable, ProgramCheck::kNotExecutable, false},
      {dir_ / "same-size.exe", ProgramCheck::kUnread, ProgramCheck::kHashed, true},
  };
  for (const Case& c : cases) {
    ProgramFile file = ProgramFile::Open(c.path.string());
    EXPECT_EQ(file.check(), c.opened) << c.path;
    file.Hash();
    EXPECT_EQ(file.check(), c.hashed) << c.path;
    EXPECT_EQ(!file.digest().empty(), c.digest) << c.path;
    EXPECT_FALSE(DigestAccepted(file.digest())) << c.path;
  }
}

// The checked program runs with its one argument and SAFE_PATHS as given, inherits none of the
// helper's other inheritable handles, and its standard error reaches the log ring; a stop ends it.
TEST_F(ProgramFileWindows, StartedEngineRunsAndStops) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE probe = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(probe, nullptr);
  const std::string probe_value = std::to_string(reinterpret_cast<uintptr_t>(probe));
  ASSERT_EQ(::_putenv_s("FERROX_STUB_PROBE", probe_value.c_str()), 0);
  const fs::path record = dir_ / "stub record.txt";
  {
    ProgramFile file = ProgramFile::Open(program_.string());
    file.Hash();
    ASSERT_TRUE(DigestAccepted(file.digest()));
    ASSERT_EQ(startEngine(file, program_.string(), record.string(), "C:\\h;D:\\g"), "");
  }
  ASSERT_TRUE(WaitFor([&] { return ReadAll(record).ends_with("ready\n"); })) << ReadAll(record);
  const std::string got = ReadAll(record);
  EXPECT_TRUE(got.starts_with("argc=2\nargv=" + record.string() + "\nsafe_paths=C:\\h;D:\\g\nprobe=closed\npid=")) << got;
  EXPECT_TRUE(got.ends_with("\nmark=A\nready\n")) << got;
  EXPECT_TRUE(WaitFor([] { return readLogs().find("stub engine starting\n\ncrlf line\n") != std::string::npos; }))
      << readLogs();
  EXPECT_EQ(stopEngine(), "");
  // The stop closed the last holder of the pipe's write end: the unfinished line comes in.
  EXPECT_TRUE(WaitFor([] { return readLogs().ends_with("tail without newline\n"); })) << readLogs();
  // The copy that ran is no longer held: it can be deleted.
  EXPECT_TRUE(WaitFor([&] { return ::DeleteFileW(program_.c_str()) != 0; }));
  ::CloseHandle(probe);
}

// A start that cannot be made: the system's refusal is both the reply and the newest log entry,
// ending in the code.
TEST_F(ProgramFileWindows, FailedStartIsReportedAndLogged) {
  ProgramFile file = ProgramFile::Open(program_.string());
  file.Hash();
  ASSERT_NE(file.file(), kNoFile);
  const std::string text = startEngine(file, program_.string(), std::string("a\0b", 3), std::nullopt);
  EXPECT_TRUE(text.ends_with(" (os error 87)")) << text;
  EXPECT_TRUE(readLogs().ends_with(text + "\n")) << readLogs();
  EXPECT_EQ(stopEngine(), "");
  EXPECT_TRUE(OsErrorText(2).ends_with(" (os error 2)"));
  EXPECT_EQ(OsErrorText(2).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace ferrox::helper::service::hub
