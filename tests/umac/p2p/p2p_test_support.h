// Shared fixture of the P2P wire-format tests: a fresh kernel stand-in on the simulated clock, a default allocator
// instance that counts its blocks, log lines sent to the debugger (where the tests read them), a vap whose prints
// are all enabled, the recording stand-ins of the core services the P2P engine reaches through its seams, and
// helpers to build elements.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "umac/p2p/p2p_ie.h"

namespace p2ptest {

using Bytes = std::vector<uint8_t>;

inline int64_t& LiveBlocks() {
  static int64_t live = 0;
  return live;
}
inline int& FailAllocs() {
  static int fail = 0;  // the next n allocations fail
  return fail;
}

inline PVOID TestAlloc(PVOID, ULONG size) {
  if (FailAllocs() > 0) {
    FailAllocs()--;
    return nullptr;
  }
  LiveBlocks()++;
  return malloc(size == 0 ? 1 : size);
}
inline VOID TestFree(PVOID block) {
  LiveBlocks()--;
  free(block);
}

// A device's allocator instance apart from the default one, counting the blocks it hands out (its own record
// included, which goes when the instance is destroyed).
inline int64_t& DeviceLiveBlocks() {
  static int64_t live = 0;
  return live;
}
class DeviceAllocator {
 public:
  DeviceAllocator() : instance_(yvs_amem_create(Alloc, Free, nullptr, nullptr, nullptr, nullptr, nullptr)) {}
  ~DeviceAllocator() { yvs_amem_destroy(instance_, nullptr); }
  DeviceAllocator(const DeviceAllocator&) = delete;
  DeviceAllocator& operator=(const DeviceAllocator&) = delete;
  yvs_amem_instance* instance() const { return instance_; }

 private:
  static PVOID Alloc(PVOID, ULONG size) {
    DeviceLiveBlocks()++;
    return malloc(size == 0 ? 1 : size);
  }
  static VOID Free(PVOID block) {
    DeviceLiveBlocks()--;
    free(block);
  }
  yvs_amem_instance* instance_;
};

class P2pTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    yvs_amem_setup(TestAlloc, TestFree, nullptr, nullptr, nullptr, nullptr);
    LiveBlocks() = 0;
    FailAllocs() = 0;
    saved_level_ = MPGlobalDebugLevel;
    saved_bypass_ = DebugBypassETW;
    MpSetDebugLevel(5);
    MpSetDebugBypassEtw(1);
    vap_.iv_debug = ~0ull;
  }
  void TearDown() override {
    EXPECT_EQ(LiveBlocks(), 0) << "blocks from the allocator instance leaked";
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    MpSetDebugLevel(saved_level_);
    MpSetDebugBypassEtw(saved_bypass_);
  }
  bool Logged(const std::string& fragment) { return vk::kernel::DebugOutputContains(fragment); }

  ieee80211_vap vap_{};

 private:
  ULONG saved_level_ = 0;
  ULONG saved_bypass_ = 0;
};

// The parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One P2P attribute: id, 16-bit little-endian length, body.
inline Bytes Attr(uint8_t id, const Bytes& body) {
  return Cat({{id, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)}, body});
}

// P2P elements carrying the attribute octets, cut into elements of at most `chunk` attribute octets.
inline Bytes P2pIes(const Bytes& attrs, size_t chunk = 251) {
  Bytes out;
  size_t pos = 0;
  do {
    size_t n = std::min(chunk, attrs.size() - pos);
    out.insert(out.end(), {221, static_cast<uint8_t>(n + 4), 0x50, 0x6F, 0x9A, 0x09});
    out.insert(out.end(), attrs.begin() + pos, attrs.begin() + pos + n);
    pos += n;
  } while (pos < attrs.size());
  return out;
}

// One WPS attribute: type and length big-endian.
inline Bytes WpsAttr(uint16_t type, const Bytes& value) {
  return Cat({{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(value.size() >> 8),
               static_cast<uint8_t>(value.size())},
              value});
}
inline Bytes WpsIe(const Bytes& attrs) {
  return Cat({{221, static_cast<uint8_t>(attrs.size() + 4), 0x00, 0x50, 0xF2, 0x04}, attrs});
}


// A Device Info body with the given name octets and secondary types.
inline Bytes DeviceInfoBody(const Bytes& name, uint8_t num_sec = 0) {
  Bytes b = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55,  // device address
             0x01, 0x88,                          // config methods
             0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05,  // primary device type
             num_sec};
  for (int i = 0; i < num_sec * 8; i++) b.push_back(static_cast<uint8_t>(i));
  b.insert(b.end(), {0x10, 0x11, static_cast<uint8_t>(name.size() >> 8), static_cast<uint8_t>(name.size())});
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// A channel list of (class, channels) entries as given, and the channels of one entry.
inline p2p_chan_list List(std::initializer_list<std::pair<uint8_t, std::vector<uint8_t>>> entries) {
  p2p_chan_list l{};
  for (const auto& e : entries) {
    p2p_reg_class& r = l.reg_class[l.reg_classes++];
    r.reg_class = e.first;
    r.channels = static_cast<uint8_t>(e.second.size());
    memcpy(r.channel, e.second.data(), e.second.size());
  }
  return l;
}
inline std::vector<uint8_t> Channels(const p2p_chan_list& l, size_t i) {
  return std::vector<uint8_t>(l.reg_class[i].channel, l.reg_class[i].channel + l.reg_class[i].channels);
}

}  // namespace p2ptest
