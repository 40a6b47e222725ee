// Replays a fuzz target's corpus as an ordinary test: `fuzz_replay TARGET CORPUS_DIR` runs the empty
// input, then every file of the directory once through the named target. Every target is linked into
// this one executable, its entry compiled as FuzzTarget_<name> (fuzz/CMakeLists.txt), so a build
// links the library once instead of once per target.
//
// Each input is handed over as libFuzzer does: in a heap block of exactly its size (an over-read
// by one byte is a sanitizer report), and the target must leave it as it was. A crash or sanitizer
// report ends the process and fails the test; the input's path is printed before it runs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

// fuzz_targets.inc, written by fuzz/CMakeLists.txt, holds FERROX_FUZZ_TARGET(<name>) per target.
#define FERROX_FUZZ_TARGET(name) extern "C" int FuzzTarget_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef FERROX_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*run)(const uint8_t* data, size_t size);
};

constexpr Target kTargets[] = {
#define FERROX_FUZZ_TARGET(name) {#name, FuzzTarget_##name},
#include "fuzz_targets.inc"
#undef FERROX_FUZZ_TARGET
};

// Runs one input; false when the target broke its contract without crashing.
bool RunOne(const Target& target, const std::vector<uint8_t>& input, const char* what) {
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", what, input.size());
  const size_t size = input.size();
  std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
  if (size > 0) std::memcpy(data.get(), input.data(), size);
  const int result = target.run(data.get(), size);
  // 0 and -1 (do not add to the corpus) are the values a target may return.
  if (result != 0 && result != -1) {
    std::fprintf(stderr, "%s returned %d on %s\n", std::string(target.name).c_str(), result, what);
    return false;
  }
  if (size > 0 && std::memcmp(data.get(), input.data(), size) != 0) {
    std::fprintf(stderr, "%s wrote to its input %s\n", std::string(target.name).c_str(), what);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto found = argc == 3 ? std::find_if(std::begin(kTargets), std::end(kTargets),
                                              [&](const Target& t) { return t.name == argv[1]; })
                               : std::end(kTargets);
  if (found == std::end(kTargets)) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR\ntargets:", argv[0]);
    for (const Target& t : kTargets) std::fprintf(stderr, " %s", std::string(t.name).c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(argv[2], ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "no corpus in %s%s%s\n", argv[2], ec ? ": " : "", ec ? ec.message().c_str() : "");
    return 1;
  }
  std::sort(files.begin(), files.end());

  if (!RunOne(*found, {}, "the empty input")) return 1;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!RunOne(*found, bytes, path.c_str())) return 1;
  }
  std::printf("%s: replayed %zu inputs from %s\n", argv[1], files.size() + 1, argv[2]);
  return 0;
}
