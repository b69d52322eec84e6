#include "fuzz/fuzz_support.h"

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

Input::Input() : live_at_start_(vk::kernel::PoolOutstandingByTag()) {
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
  std::map<ULONG, uint64_t> live = vk::kernel::PoolOutstandingByTag();
  if (keeps_state_) {
    // Only the tags still checked count.
    auto narrow = [this](std::map<ULONG, uint64_t>& m) {
      for (auto it = m.begin(); it != m.end();) it = still_checked_.count(it->first) != 0 ? std::next(it) : m.erase(it);
    };
    narrow(live);
    narrow(live_at_start_);
  }
  if (live == live_at_start_) return;
  std::fprintf(stderr, "fuzz input changed the pool's live blocks (tag: before -> after):");
  for (auto& [tag, count] : live_at_start_) live.try_emplace(tag, 0);
  for (const auto& [tag, count] : live) {
    auto before = live_at_start_.find(tag);
    uint64_t was = before == live_at_start_.end() ? 0 : before->second;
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
