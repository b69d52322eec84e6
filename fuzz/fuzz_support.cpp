#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/kernel/sim_control.h"

namespace vkfuzz {

namespace {
std::atomic<uint64_t> g_opened{0};

void PrintTag(ULONG tag) {
  for (int i = 0; i < 4; i++) {
    char c = (char)(tag >> (8 * i));
    std::fputc(c >= 0x20 && c < 0x7F ? c : '?', stderr);
  }
}
}  // namespace

Input::Input() {
  vk::kernel::PoolOutstandingByTag(&live_at_start_);
  vk::kernel::ClearDebugOutput();
  g_opened++;
}

Input::~Input() {
  Check();
  // What the input printed goes as it ends, not when the next input starts: libFuzzer takes an input that allocated
  // more than it freed for a possible leak and runs it again under a full leak scan, which cost more than the input.
  vk::kernel::ClearDebugOutput();
}

void Input::Check() {
  if (keeps_state_ && still_checked_.empty()) return;
  TagCounts live;
  vk::kernel::PoolOutstandingByTag(&live);
  if (keeps_state_) {
    // Only the tags still checked count.
    auto narrow = [this](TagCounts& v) {
      v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& e) { return still_checked_.count(e.first) == 0; }),
              v.end());
    };
    narrow(live);
    narrow(live_at_start_);
  }
  if (live == live_at_start_) return;
  std::fprintf(stderr, "fuzz input changed the pool's live blocks (tag: before -> after):");
  std::map<ULONG, uint64_t> after(live.begin(), live.end());
  const std::map<ULONG, uint64_t> before_all(live_at_start_.begin(), live_at_start_.end());
  for (auto& [tag, count] : before_all) after.try_emplace(tag, 0);
  for (const auto& [tag, count] : after) {
    auto before = before_all.find(tag);
    uint64_t was = before == before_all.end() ? 0 : before->second;
    if (was == count) continue;
    std::fputc(' ', stderr);
    PrintTag(tag);
    std::fprintf(stderr, ": %llu -> %llu", (unsigned long long)was, (unsigned long long)count);
  }
  std::fputc('\n', stderr);
  std::abort();
}

uint64_t InputsOpened() { return g_opened.load(); }

}  // namespace vkfuzz
