// The fuzz targets of one library share one executable (each target linking the whole driver on its own made the
// links most of the fuzz build's time and disk). The target an input goes to is chosen once, at start-up: by the
// name the program was started under (build/fuzz/fuzz_<library>_<name>_fuzz is a link to the library's executable),
// or else by the environment variable VK_FUZZ_TARGET (the target's name, with or without its "fuzz_<library>_"
// prefix). Each target's source is compiled with its LLVMFuzzerTestOneInput renamed, so a target is written as
// it would be alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vkfuzz {

struct Target {
  const char* name;   // fuzz_<library>_<name>_fuzz
  const char* short_name;  // <name>_fuzz
  int (*test_one_input)(const uint8_t* data, size_t size);
};

// The executable's targets, listed by the build (fuzz/CMakeLists.txt).
extern const Target kTargets[];
extern const size_t kTargetCount;

}  // namespace vkfuzz
