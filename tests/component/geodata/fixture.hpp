// Test fixtures for the geo data tests: a temporary home directory, list files encoded by protoc
// from tests/data/geo/geodata.proto, and MaxMind DB files written by the Perl writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ferrox::testgeo {

inline std::string DataDir() { return std::string(FERROX_TEST_DATA_DIR) + "/geo"; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrox-geo-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `cmd` with `input` on its standard input; returns its standard output. Fails the test when
// the command fails.
inline std::string RunWithInput(const std::string& cmd, std::string_view input) {
  TempDir dir;
  WriteFile(dir / "in", input);
  const std::string full = cmd + " < '" + (dir / "in") + "' > '" + (dir / "out") + "'";
  const int rc = std::system(full.c_str());
  EXPECT_EQ(rc, 0) << full;
  return ReadFile(dir / "out");
}

// The binary encoding of a message of geodata.proto given in protobuf text format.
inline std::string Encode(std::string_view message, std::string_view text) {
  return RunWithInput("protoc --encode=ferrox.geodata." + std::string(message) + " --proto_path='" + DataDir() +
                          "' geodata.proto",
                      text);
}

// Writes a MaxMind DB described by `spec_json` (see tests/data/geo/write_mmdb.pl).
inline void WriteMmdb(std::string_view spec_json) {
  RunWithInput("perl '" + DataDir() + "/write_mmdb.pl'", spec_json);
}

// One list entry as it sits in a list file: 0x0A, varint length, the entry message.
inline std::string ListEntry(std::string_view message) {
  std::string out(1, '\x0a');
  size_t n = message.size();
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  out += message;
  return out;
}

}  // namespace ferrox::testgeo
