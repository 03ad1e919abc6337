// A fuzz harness without libFuzzer: passes each seed file once to
// LLVMFuzzerTestOneInput, so that the ordinary test run (any compiler)
// replays the seed corpora and any crash file kept beside them.
//
//   splitter_replay fuzz/corpus/splitter crash-1234
//
// Each argument is a file or a folder of files (not recursive). Exits 1 when
// no file is found or one cannot be read; a harness that finds a fault
// aborts, as under libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
      }
    } else {
      files.push_back(arg);
    }
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no seed files given\n");
    return 1;
  }
  for (const auto& file : files) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    std::string bytes;
    char chunk[1 << 16];
    size_t got = 0;
    while (in != nullptr && (got = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.append(chunk, got);
    const bool failed = in == nullptr || std::ferror(in) != 0;
    if (in != nullptr) std::fclose(in);
    if (failed) {
      std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu seed files replayed\n", files.size());
  return 0;
}
