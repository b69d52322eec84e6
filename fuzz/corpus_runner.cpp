// Runs a fuzz target over every file of its corpus folder (and any files named on the command line), so that a
// build without libFuzzer still exercises each parser on its seeds.
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by an executable that holds several targets (fuzz/multi_target.cpp): it chooses the target, as libFuzzer
// lets it before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  size_t runs = 0;
  uint64_t calls = 0;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      // In name order: a target whose world outlives an input sees the seeds in the same sequence on every run
      // and every machine, so a seed that builds on what an earlier one left behaves the same each time.
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(p);
    }
    for (auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      // Every prefix too: truncated inputs are where parsers over-read.
      for (size_t n = 0; n < bytes.size(); n++) LLVMFuzzerTestOneInput(bytes.data(), n);
      calls += bytes.size() + 1;
      runs++;
    }
  }
  std::printf("%zu inputs run\n", runs);
  if (vkfuzz::InputsOpened() != calls) {
    std::printf("the target opened %llu input scopes for %llu calls: each call must open one (fuzz/fuzz_support.h)\n",
                (unsigned long long)vkfuzz::InputsOpened(), (unsigned long long)calls);
    return 1;
  }
  return runs == 0 ? 1 : 0;
}
