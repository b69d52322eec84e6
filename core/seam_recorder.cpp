// Recorder of the named seams (see seam_recorder.h).
#include "core/seam_recorder.h"

#include <map>
#include <mutex>

namespace vk::seams {
namespace {
// Guards the call list and both maps. std::mutex cannot be taken twice by one thread, so no
// function here calls another while holding it.
std::mutex g_lock;
std::vector<std::string> g_calls;
std::map<std::string, LONG> g_results;
std::map<std::string, void*> g_pointers;
}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_calls.clear();
  g_results.clear();
  g_pointers.clear();
}

void SetResult(const std::string& name, LONG result) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_results[name] = result;
}

void ClearResult(const std::string& name) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_results.erase(name);
}

void SetPointer(const std::string& name, void* pointer) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (pointer == nullptr) {
    g_pointers.erase(name);
  } else {
    g_pointers[name] = pointer;
  }
}

// Returns a copy, so seams called later do not change the list a test is looking at.
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_calls;
}

uint32_t Count(const std::string& name) {
  std::lock_guard<std::mutex> lk(g_lock);
  uint32_t n = 0;
  for (const auto& c : g_calls) n += c == name;
  return n;
}

// With calls a, b, a, searching for a from 1 gives 2. A start past the end gives -1.
int IndexOf(const std::string& name, size_t from) {
  std::lock_guard<std::mutex> lk(g_lock);
  for (size_t i = from; i < g_calls.size(); i++) {
    if (g_calls[i] == name) return (int)i;
  }
  return -1;
}

}  // namespace vk::seams

// Recording and lookup happen under one lock hold, and a call is recorded even when its programmed
// result is a failure.
LONG MpSeamCall(PCSTR Name, LONG Default) {
  using namespace vk::seams;
  std::lock_guard<std::mutex> lk(g_lock);
  g_calls.emplace_back(Name);
  auto it = g_results.find(Name);
  return it != g_results.end() ? it->second : Default;
}

// Reads the same results as MpSeamCall, so one SetResult serves both.
LONG MpSeamAnswer(PCSTR Name, LONG Default) {
  using namespace vk::seams;
  std::lock_guard<std::mutex> lk(g_lock);
  auto it = g_results.find(Name);
  return it != g_results.end() ? it->second : Default;
}

PVOID MpSeamPointer(PCSTR Name) {
  using namespace vk::seams;
  std::lock_guard<std::mutex> lk(g_lock);
  auto it = g_pointers.find(Name);
  return it != g_pointers.end() ? it->second : nullptr;
}
