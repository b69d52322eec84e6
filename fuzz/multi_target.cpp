// The entry points of an executable that holds several fuzz targets: the choice of the target at start-up and the
// hand-over of every input to it (fuzz/multi_target.h).
#include "fuzz/multi_target.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const vkfuzz::Target* g_target = nullptr;

// "fuzz_core_provisioning_fuzz" answers to itself and to "provisioning_fuzz".
bool Names(const vkfuzz::Target& t, const char* name) {
  return std::strcmp(t.name, name) == 0 || std::strcmp(t.short_name, name) == 0;
}

const vkfuzz::Target* Find(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  for (size_t i = 0; i < vkfuzz::kTargetCount; i++)
    if (Names(vkfuzz::kTargets[i], name)) return &vkfuzz::kTargets[i];
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* chosen = std::getenv("VK_FUZZ_TARGET");
  const char* program = *argc > 0 ? (*argv)[0] : "";
  const char* slash = std::strrchr(program, '/');
  const char* base = slash != nullptr ? slash + 1 : program;
  // The link's name first: a VK_FUZZ_TARGET left in the environment does not turn every link into one target.
  g_target = Find(base);
  if (g_target == nullptr) g_target = Find(chosen);
  if (g_target != nullptr) return 0;
  std::fprintf(stderr, "%s: no fuzz target %s%s; start it through the link of a target's name or set "
               "VK_FUZZ_TARGET to one of:\n", base, chosen != nullptr ? "named " : "for the program name ",
               chosen != nullptr ? chosen : base);
  for (size_t i = 0; i < vkfuzz::kTargetCount; i++) std::fprintf(stderr, "  %s\n", vkfuzz::kTargets[i].name);
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return g_target->test_one_input(data, size);
}
