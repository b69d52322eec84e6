// The platform's LTE coexistence driver, simulated: it offers its device interface under a link name, accepts the
// open, answers the client-version I/O control (success, failure or never), holds 180-byte report reads until a test
// delivers a report (or fails them), and cancels what it holds when the client closes it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wdf/sim_wdf_io.h"

namespace vk::sim {

class OxbrPeer : public vk::wdf::SimDevice {
 public:
  enum class VersionAnswer { Success, Failure, Never };

  // `link` names the interface (it ends in "WLAN" for the Wi-Fi client's interface).
  explicit OxbrPeer(std::u16string link = u"\\??\\OXBR#COEX#WLAN");
  // The interface goes and what is held is cancelled.
  ~OxbrPeer() override;

  // The interface appears (registered notifications run on the calling thread) or goes.
  void Arrive();
  void Remove();

  VersionAnswer version_answer = VersionAnswer::Success;
  // Completes the oldest held read with these bytes (a 180-byte report); false when no read is held.
  bool DeliverReport(const std::vector<uint8_t>& report);
  // Completes the oldest held read with a failure; false when none is held.
  bool FailRead(NTSTATUS status);

  size_t opens();
  ACCESS_MASK last_access();
  std::vector<ULONG> versions();  // the version words received
  size_t held_reads();
  size_t reads();  // every read received

  NTSTATUS Open(const WDF_IO_TARGET_OPEN_PARAMS& params, void** file) override;
  void Close(void* file) override;
  void Io(vk::wdf::SimIo* io) override;

 private:
  std::u16string link_;
  std::mutex lock_;
  std::deque<vk::wdf::SimIo*> held_;
  std::deque<vk::wdf::SimIo*> held_versions_;
  std::vector<ULONG> versions_;
  size_t opens_ = 0;
  size_t reads_ = 0;
  ACCESS_MASK access_ = 0;
};

// The 180-byte report: revision, three technologies of four {frequency, bandwidth, direction} entries each, and the
// validity flags and values of the WWAN, performance and Cx thermal parts.
struct OxbrEntry {
  uint32_t freq = 0, bandwidth = 0, direction = 0;
};
struct OxbrReport {
  uint32_t revision = 1;
  uint32_t lte_count = 0, tds_count = 0, gsm_count = 0;
  OxbrEntry lte[4], tds[4], gsm[4];
  uint32_t wwan_valid = 1;
  uint32_t perf_valid = 0, perf = 0;
  uint32_t cx_valid = 0, cx = 0;
  std::vector<uint8_t> Bytes() const;
};

}  // namespace vk::sim
