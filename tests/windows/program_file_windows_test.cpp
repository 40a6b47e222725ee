// The helper's program file and engine start on Windows, against real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helper/service/hub/engine.hpp"
#include "helper/service/hub/log_ring.hpp"
#include "helper/service/hub/os_error.hpp"
#include "helper/service/hub/program_file.hpp"

namespace ferrox::helper::service::hub {

// The one program this test build accepts: the bytes the tests write.
constexpr std::string_view kProgramBytes = "ferrox test program\n";
extern const char kAcceptedDigest[] = "00dc09afbce7a283ad623bac36fd59c50190cd1c331d8f74f773229b1abb18c9";
extern const uint64_t kAcceptedSize = 20;

namespace {

namespace fs = std::filesystem;

class ProgramFileWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ferrox-program-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
    program_ = dir_ / "core.exe";
    std::ofstream(program_, std::ios::binary) << kProgramBytes;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_, program_;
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
  std::ofstream(dir_ / "longer.exe", std::ios::binary) << kProgramBytes << "x";
  std::ofstream(dir_ / "same-size.exe", std::ios::binary) << "ferrox test PROGRAM\n";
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

// A file that passed the check but is no program: the system's refusal is both the reply and the
// newest log entry, ending in the code.
TEST_F(ProgramFileWindows, FailedStartIsReportedAndLogged) {
  ProgramFile file = ProgramFile::Open(program_.string());
  file.Hash();
  ASSERT_NE(file.file(), kNoFile);
  const std::string text = startEngine(file, program_.string(), "-d x", std::nullopt);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
  const std::string logs = readLogs();
  EXPECT_TRUE(logs.ends_with(text + "\n")) << logs;
  EXPECT_EQ(stopEngine(), "");

  EXPECT_TRUE(startEngine(file, program_.string(), std::string("a\0b", 3), std::nullopt).ends_with("(os error 87)"));
  EXPECT_TRUE(OsErrorText(2).ends_with(" (os error 2)"));
  EXPECT_EQ(OsErrorText(2).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace ferrox::helper::service::hub
