// The recording radio of the P2P device tests, without the test framework, so that fuzz targets build the same
// world: a scan API that records the scans started and cancelled (their events are delivered by hand), the
// management frames the radio is handed, and an adapter whose work-item and deferred-call threads run the device's
// queue. The scan API's definitions here replace the driver's scan API in any binary that links this file.
#pragma once

#include "tests/ports/mgmt_buffer_pool.h"
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "umac/mgmt/scan_api.h"

namespace p2pdev {

using Bytes = std::vector<uint8_t>;

struct ScanStart {
  ieee80211_scan_params params;
  std::vector<uint16_t> chans;
  ULONG requestor;
  ULONG priority;
  ULONG scan_id;
  uint64_t time_ms;  // simulated clock
};
struct ScanCancel {
  ULONG requestor;
  ULONG scan_id;
  ULONG flags;
};

// The recording scan API of this binary.
struct ScanApi {
  std::mutex mu;  // the machine's timers start scans on their own threads
  std::vector<ScanStart> starts;
  std::vector<ScanCancel> cancels;
  std::vector<std::string> requestor_names;
  struct Handler {
    ieee80211_scan_event_handler fn;
    void* arg;
  };
  std::vector<Handler> handlers;
  // The device object's handler (its argument is the object), or null.
  ieee80211_scan_event_handler DeviceHandler() const;
  int handler_registrations = 0;
  int handler_unregistrations = 0;
  int start_result = 0;
  int requestor_result = 0;
  int in_progress = 0;
  int per_vap_table = 0;
  int last_scan_known = 1;
  ULONG next_scan_id = 100;
  ULONG next_requestor = 0xA010;
  // Called when a requestor id is released (a scanner event can arrive at that moment).
  std::function<void()> on_clear_requestor;
  // Called when a handler is about to be unregistered, outside the API's lock (a request can arrive at that moment).
  std::function<void()> on_unregister;
  // Called once a cancel is recorded, outside the API's lock (a request can arrive at that moment).
  std::function<void()> on_cancel;
  // Back to a fresh API: nothing recorded, nothing registered, every call succeeding.
  void Reset();
};
ScanApi& Scan();
// The scans started so far (a copy taken under the lock).
std::vector<ScanStart> Starts();
// A scan event of the given kind on the radio's current channel, handed to every registered handler (from the
// caller's thread).
void ReportScan(ieee80211_radio* ic, ieee80211_vap* vap, ULONG type, ULONG reason, ULONG scan_id, ULONG requestor);

// The frames the radio is handed.
std::vector<Bytes>& Sent();
// The radio's management send: the frame is recorded and completed at once, with success or as failed after its
// retries.
void RecordFrames(ieee80211_radio* ic, bool air_fails);

// An adapter behind the radio's OS device, with the work-item and deferred-call threads the device's queue runs on.
class RadioAdapter {
 public:
  // False when the adapter or a thread could not be made.
  bool Start(NIC_DEV* osdev);
  void Stop();
  // Management buffers of the device's pools not given back.
  LONG MgmtBuffersOut() { return pool_.Outstanding(); }
  // Timers armed and work items handed to the system and not finished, on the adapter's threads.
  LONG WorkOutstanding() const { return adapter_ == nullptr ? 0 : ReadAcquire(&adapter_->OutstandingWork); }

 private:
  PADAPTER adapter_ = nullptr;
  MgmtBufferPool pool_;  // the device's management frames
  UCHAR handle_storage_ = 0;
};

}  // namespace p2pdev
