// Test helpers of the diagnostics: a bare offload device record with its firmware-log cache, the captured log lines,
// and builders of the firmware's debug records and diagnostic messages.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "diag/dbglog.h"
#include "platform/kernel/sim_control.h"
#include "sim/chip/wmi_diag_peer.h"
#include "tests/core/debug_settings_guard.h"

namespace diagtest {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// The firmware's encoding of debug records and diagnostic messages.
inline Bytes Record(uint32_t ts, uint32_t module, uint32_t id, uint32_t vap, const std::vector<uint32_t>& args,
                    int count = -1) {
  return vk::chip::DebugRecord(ts, module, id, vap, args, count);
}
inline Bytes DebugEvent(uint32_t dropped, const std::vector<Bytes>& records) {
  return vk::chip::DebugMessageEvent(dropped, records);
}
using vk::chip::DiagEvent;
using vk::chip::DiagMessage;

// The debugger lines that contain a fragment.
inline std::vector<std::string> LinesWith(const std::string& fragment) {
  std::vector<std::string> out;
  for (const auto& l : vk::kernel::DebugOutput()) {
    if (l.text.find(fragment) != std::string::npos) out.push_back(l.text);
  }
  return out;
}
inline bool Logged(const std::string& fragment) { return vk::kernel::DebugOutputContains(fragment); }

// A bare offload device record (zeroed) whose firmware-log cache the test opens and reads.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(3);
    MpSetDebugBypassEtw(1);
    scn_ = (ol_cvn_softc*)calloc(1, sizeof(ol_cvn_softc));
    KeInitializeSpinLock(&scn_->wmi_log_cache.lock);
    dbglog_module_setup(nullptr);
    dbglog_set_process_type(DBGLOG_PROCESS_NET_RAW);
    diag_reset_fw_db_version();
  }
  void TearDown() override {
    CloseCache();
    dbglog_release_cache_owner(scn_);
    KIRQL irql;
    diag_lock_acquire(&irql);
    ol_cvn_free_dbfile();
    diag_lock_release(irql);
    free(scn_);
  }

  void OpenCache() {
    ring_.assign(WMI_LOG_CACHE_SIZE, 0);
    scn_->wmi_log_cache.base = scn_->wmi_log_cache.write = scn_->wmi_log_cache.read = ring_.data();
    scn_->wmi_log_cache.cached = 0;
  }
  void CloseCache() {
    scn_->wmi_log_cache.base = scn_->wmi_log_cache.write = scn_->wmi_log_cache.read = nullptr;
    scn_->wmi_log_cache.cached = 0;
    scn_->wmi_log_cache.event = nullptr;
  }
  // The cached lines from the start of the ring, each up to its terminator.
  std::vector<std::string> CachedLines() {
    std::vector<std::string> out;
    for (ULONG off = 0; off + WMI_LOG_LINE_SIZE <= scn_->wmi_log_cache.cached; off += WMI_LOG_LINE_SIZE) {
      out.emplace_back((const char*)ring_.data() + off, strnlen((const char*)ring_.data() + off, WMI_LOG_LINE_SIZE));
    }
    return out;
  }

  int Decode(const Bytes& event) { return dbglog_parse_debug_logs(scn_, event.data(), (ULONG)event.size()); }
  int DecodeDiag(const Bytes& event) { return diag_parse_event(scn_, event.data(), (ULONG)event.size()); }

  // Loads a message database from text; the parser's answer.
  bool LoadDb(const std::string& text) {
    return diag_load_dbfile(nullptr, (const UCHAR*)text.data(), (ULONG)text.size()) != FALSE;
  }

  ol_cvn_softc* scn_ = nullptr;
  std::vector<UCHAR> ring_;
  DebugSettingsGuard settings_;
};

}  // namespace diagtest
