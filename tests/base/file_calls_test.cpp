/*
 * Runs the os file helpers against the real file system, with a new folder for each test. SetUp
 * makes the folder, tests fill and read it through Write and Read, and TearDown unlinks the files
 * by name first, since rmdir only takes an empty folder. A test that creates files under other
 * names has to list them in made_.
 */
#include "base/file_calls.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace ferrox::os {
namespace {

class FileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempFolder() + "/ferrox-file-calls-XXXXXX";
    // CreateTempFile replaces the X's in dir_ with a free name. The file itself is removed again
    // so that MakeDir can take that name.
    const int fd = CreateTempFile(dir_, 0600);
    ASSERT_GE(fd, 0) << errno;
    ::close(fd);
    ::unlink(dir_.c_str());
    ASSERT_EQ(MakeDir(dir_, 0700), 0) << errno;
  }
  void TearDown() override {
    // Names the test never created just make unlink fail, which is ignored.
    for (const char* name : {"/a", "/b", "/t-XXXXXX"}) ::unlink((dir_ + name).c_str());
    for (const std::string& f : made_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }

  void Write(const std::string& path, const std::string& bytes) {
    const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(::write(fd, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(SyncFile(fd), 0);
    ::close(fd);
  }
  std::string Read(const std::string& path) {
    const int fd = OpenFile(path, O_RDONLY);
    // The marker tells a missing file from an empty one, which reads as "". One read of at most
    // 256 bytes follows, so longer contents would be cut.
    if (fd < 0) return "<missing>";
    std::string out(256, '\0');
    const auto n = ::read(fd, out.data(), static_cast<unsigned>(out.size()));
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  std::string dir_;
  std::vector<std::string> made_;
};

// Line ends, a ^Z and a NUL pass both ways unchanged (no text mode anywhere).
TEST_F(FileCalls, BytesRoundTripAndReplaceTakesTheTargetsPlace) {
  // The explicit length carries the string past the NUL, where a plain literal would stop after 10
  // bytes.
  const std::string bytes("one\r\ntwo\n\x1a\0three", 15);
  Write(dir_ + "/a", bytes);
  Write(dir_ + "/b", "old");
  EXPECT_EQ(Read(dir_ + "/a"), bytes);
  ASSERT_EQ(ReplaceFile(dir_ + "/a", dir_ + "/b"), 0) << errno;
  EXPECT_EQ(Read(dir_ + "/b"), bytes);
  EXPECT_EQ(Read(dir_ + "/a"), "<missing>");
}

TEST_F(FileCalls, TempFilesAreNewAndDistinct) {
  std::string first = dir_ + "/t-XXXXXX", second = first;
  const int a = CreateTempFile(first, 0644), b = CreateTempFile(second, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  made_ = {first, second};
  ::close(a);
  ::close(b);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("XXXXXX"), std::string::npos);
  EXPECT_EQ(Read(first), "");
  // The folder exists since SetUp, so making it again has to fail.
  EXPECT_EQ(MakeDir(dir_, 0700), -1);
  EXPECT_EQ(errno, EEXIST);
}

// The stamp counts from the Unix epoch on every system.
TEST_F(FileCalls, ModifiedTimeIsUnixTimeAndTouchKeepsItCurrent) {
  int64_t ns = 0;
  EXPECT_FALSE(ModifiedTime(dir_ + "/a", &ns));
  EXPECT_EQ(errno, ENOENT);
  Write(dir_ + "/a", "x");
  ASSERT_EQ(TouchFile(dir_ + "/a"), 0) << errno;
  ASSERT_TRUE(ModifiedTime(dir_ + "/a", &ns));
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  // An hour of slack allows for coarse stamps, while a count from another epoch would miss by
  // years.
  EXPECT_LT(std::abs(now_ns - ns), int64_t{3600} * 1000000000) << ns;
}

}  // namespace
}  // namespace ferrox::os
