// seam: filled by the 802.11 core. Stand-ins for radio-level calls the adapter makes at open (see
// radio_seams.h); each records its call (core/seam_recorder.h) and returns the result a test programmed for it.
#include "core/radio_seams.h"

#include <map>
#include <mutex>

#include "core/seam_recorder.h"

namespace vk::seams::radio {
namespace {
std::mutex g_lock;
std::map<ULONG, ULONG> g_params{{MP_RADIO_DEVICE_PARAM_P2P_SUPPORT, 1}};
UCHAR g_band = 3;
ULONG g_txPowerLimit = 0xFFFFFFFFu;
}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_params = {{MP_RADIO_DEVICE_PARAM_P2P_SUPPORT, 1}};
  g_band = 3;
  g_txPowerLimit = 0xFFFFFFFFu;
}
void SetDeviceParam(ULONG id, ULONG value) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_params[id] = value;
}
ULONG DeviceParam(ULONG id) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_params.count(id) ? g_params[id] : 0;
}
void SetBandCapability(UCHAR band) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_band = band;
}
ULONG TxPowerLimit() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_txPowerLimit;
}

}  // namespace vk::seams::radio

using namespace vk::seams::radio;

ULONG MpSeam_wlan_get_device_param(PVOID, ULONG Id) { return DeviceParam(Id); }

NTSTATUS MpSeam_wlan_set_device_param(PVOID, ULONG Id, ULONG Value) {
  MpSeamCall("wlan_set_device_param", 0);
  SetDeviceParam(Id, Value);
  return STATUS_SUCCESS;
}

NTSTATUS MpSeam_wlan_set_txpower_limit(PVOID, ULONG Limit) {
  MpSeamCall("wlan_set_txpower_limit", 0);
  std::lock_guard<std::mutex> lk(g_lock);
  g_txPowerLimit = Limit;
  return STATUS_SUCCESS;
}

UCHAR MpSeam_wlan_get_band_capability(PVOID) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_band;
}
