// seam: filled by offload control (diag/diag_neighbours.h): configuration parameters, the thermal level, the
// frequency-to-channel rule, beacon headers and vap records by vdev id, the OTP dump request, adaptive
// off-channel scheduling, the firmware download and the radio's transmit-power, SMPS, channel-time-quota and
// CTL-download slots. Until the bring-up that owns them lands, parameters are kept in a table, vdevs are what a test
// places here, and every call is recorded (core/seam_recorder.h) with the result a test programmed.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/seam_recorder.h"
#include "diag/diag_neighbours.h"
#include "diag/seam_control.h"

namespace vk::seams::diag {
namespace {

// Guards the maps, the call lists and the file name below. The recording functions call MpSeamCall
// first and take the lock only to store their arguments, so it is not held during that call.
std::recursive_mutex g_lock;
std::map<ULONG, ULONG> g_config;
std::vector<ULONG> g_thermal;
std::map<ULONG, std::vector<UCHAR>> g_bcn_headers;
std::map<ULONG, std::vector<UCHAR>> g_vap_macs;
std::vector<LONG> g_txpower;  // limit, then band flag, per call
std::vector<std::vector<ULONG>> g_quota;
std::string g_ctl_file;
bool g_smps_slot = true;

}  // namespace

ULONG ConfigParam(ULONG id) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // The count test keeps a read from inserting an entry, which operator[] would do; an id that was
  // never set reads as 0.
  return g_config.count(id) ? g_config[id] : 0;
}
void SetConfigParam(ULONG id, ULONG value) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_config[id] = value;
}
std::vector<ULONG> ThermalLevels() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return g_thermal;
}
void SetBeaconHeader(ULONG vdev, const std::vector<UCHAR>& header) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_bcn_headers[vdev] = header;
}
void SetVapMac(ULONG vdev, const std::vector<UCHAR>& mac) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_vap_macs[vdev] = mac;
}
std::vector<LONG> TxPowerCalls() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return g_txpower;
}
std::vector<std::vector<ULONG>> TimeQuotaCalls() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return g_quota;
}
std::string CtlFile() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return g_ctl_file;
}
void SetSmpsSlot(bool present) { g_smps_slot = present; }

// Empties the tables and brings the SMPS slot back to present, the state the statics start in, so
// that nothing set or recorded by one test reaches the next.
void ResetOffload() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_config.clear();
  g_thermal.clear();
  g_bcn_headers.clear();
  g_vap_macs.clear();
  g_txpower.clear();
  g_quota.clear();
  g_ctl_file.clear();
  g_smps_slot = true;
}

}  // namespace vk::seams::diag

using namespace vk::seams::diag;

LONG diag_seam_get_config_param(ieee80211_radio*, ULONG id, PULONG value) {
  // An id outside 1 to 85 is refused before MpSeamCall, so a programmed result has no effect on it
  // and *value stays untouched.
  if (id < 1 || id > 85) return -1;
  LONG status = MpSeamCall("ol_cvn_get_config_param", 0);
  if (status == 0) *value = ConfigParam(id);
  return status;
}

LONG diag_seam_set_config_param(ieee80211_radio*, ULONG id, PULONG value) {
  if (id < 1 || id > 85) return -1;
  LONG status = MpSeamCall("ol_cvn_set_config_param", 0);
  // The table changes only when the call's result is 0; after a programmed failure a later read
  // still gives the old value.
  if (status == 0) SetConfigParam(id, *value);
  return status;
}

ULONG diag_seam_thermal_set_level(ol_cvn_softc*, ULONG level) {
  // The call's result is dropped: the level is recorded and 0 returned in every case.
  MpSeamCall("ol_cvn_thermal_set_level", 0);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_thermal.push_back(level);
  return 0;
}

ULONG diag_seam_freq_to_chan(ieee80211_radio*, ULONG freq) {
  // 2484 needs its own case because the 5 MHz rule below would give (2484 - 2407) / 5 = 15.
  // Elsewhere the integer division finds the channel: 2412 gives 1, 4920 gives 184 and 5180 gives
  // 36. A frequency outside the ranges gives 0.
  if (freq == 2484) return 14;
  if (freq >= 2412 && freq <= 2483) return (freq - 2407) / 5;
  if (freq >= 4900 && freq < 5000) return (freq - 4000) / 5;
  if (freq >= 5000 && freq <= 6270) return (freq - 5000) / 5;
  return 0;
}

const UCHAR* diag_seam_bcn_header(ieee80211_radio*, ULONG vdev) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  auto it = g_bcn_headers.find(vdev);
  // The pointer leads into the vector held by the map and outlives the lock. It is good only until
  // SetBeaconHeader replaces this vdev's header or ResetOffload clears the map.
  return it == g_bcn_headers.end() ? nullptr : it->second.data();
}

const UCHAR* diag_seam_vap_record_by_vdev_id(ieee80211_radio*, ULONG vdev) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  auto it = g_vap_macs.find(vdev);
  return it == g_vap_macs.end() ? nullptr : it->second.data();
}

ULONG diag_seam_pdev_dump(wmi_handle*, ULONG) { return (ULONG)MpSeamCall("wmi_unified_pdev_dump", 0); }
ULONG diag_seam_enable_adaptive_ocs(wmi_handle*, ULONG) {
  return (ULONG)MpSeamCall("wmi_unified_pdev_enable_disable_adaptive_ocs", 0);
}
ULONG diag_seam_fw_download(ol_cvn_softc*) { return (ULONG)MpSeamCall("ol_cvn_fw_download", 0); }

VOID diag_seam_set_txpower(ieee80211_radio*, LONG limit, ULONG band_2g) {
  MpSeamCall("ol_cvn_set_txpower", 0);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // Each call adds two entries, so call k, counted from 0, has its limit at 2k and its band flag
  // at 2k + 1.
  g_txpower.push_back(limit);
  g_txpower.push_back((LONG)band_2g);
}

NTSTATUS diag_seam_sta_smps_param(ieee80211_vap*, ULONG, ULONG) {
  // With the slot absent the answer comes before MpSeamCall, so a result programmed for that call
  // is not used.
  if (!g_smps_slot) return STATUS_NOT_SUPPORTED;
  return MpSeamCall("ol_cvn_sta_smps_param", STATUS_SUCCESS);
}

NTSTATUS diag_seam_set_chan_time_quota(ieee80211_radio*, ULONG chan1, ULONG share1, ULONG chan2, ULONG share2) {
  NTSTATUS status = MpSeamCall("ol_cvn_set_chan_time_quota", STATUS_SUCCESS);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // The quota is kept whatever the status, so a test can check the arguments of a call it made
  // fail.
  g_quota.push_back({chan1, share1, chan2, share2});
  return status;
}

NTSTATUS diag_seam_download_ctl(ieee80211_radio*, const char* file) {
  NTSTATUS status = MpSeamCall("ol_cvn_download_ctl_bin", STATUS_SUCCESS);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // Only the last name is kept, also when the status is a failure. The name is copied, so `file`
  // must be a terminated string but need not outlive the call.
  g_ctl_file = file;
  return status;
}
