// What every fuzz target does around each input. Open one `vkfuzz::Input` per input, after the target's one-time
// world is built and before anything else the input does (early returns included):
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     static World* w = Setup();
//     vkfuzz::Input input;
//     if (size < 2) return 0;
//     ...
//   }
//
// The input starts from an empty debugger capture and drops what it printed as the scope closes, so the capture
// never grows over a campaign and the input frees what its lines took. When the scope
// closes, the stand-in pool must hold as many live blocks of each tag as when it opened: pool blocks (and the
// driver's tracked blocks, which come from the pool) are invisible to the leak sanitizer, so this is where a leak
// on an error path shows. An input that rightly leaves state behind (a new routing entry, say) says so with
// KeepsState(). The corpus runner fails a target that runs an input without opening a scope.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/kernel/kernel.h"

namespace vkfuzz {

class Input {
 public:
  Input();
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // This input may leave pool blocks live: the check is skipped for it.
  void KeepsState() { keeps_state_ = true; }
  // This input may leave pool blocks live, but none of these tags (blocks that nothing the input did may keep, such
  // as a parsed message): the check still holds for them.
  void KeepsStateBut(std::initializer_list<ULONG> tags) {
    keeps_state_ = true;
    still_checked_.insert(tags);
  }

 private:
  // Aborts when the pool's live blocks changed (beyond what KeepsState allows).
  void Check();

  // Live blocks by tag, in the order of the tags (read around every input: no map to build each time).
  using TagCounts = std::vector<std::pair<ULONG, uint64_t>>;
  TagCounts live_at_start_;
  bool keeps_state_ = false;
  std::set<ULONG> still_checked_;
};

// Scopes opened in this process (the corpus runner compares it with the inputs it ran).
uint64_t InputsOpened();

}  // namespace vkfuzz
