// Radio-level calls of the 802.11 core that the adapter's open makes and that the 802.11 core does not provide
// yet, under names of their own: each MpSeam_<name> stands in for the 802.11 core's <name> and is replaced by it.
// The radio is the record at the start of the NIC's offload device record (Hw11GetScn).
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

// Device parameters of the radio used at open.
#define MP_RADIO_DEVICE_PARAM_OCS 20u
#define MP_RADIO_DEVICE_PARAM_P2P_SUPPORT 22u

// seam: filled by the 802.11 core (wlan_get_device_param / wlan_set_device_param)
ULONG MpSeam_wlan_get_device_param(PVOID Radio, ULONG Id);
NTSTATUS MpSeam_wlan_set_device_param(PVOID Radio, ULONG Id, ULONG Value);
// seam: filled by the 802.11 core (wlan_set_txpower_limit)
NTSTATUS MpSeam_wlan_set_txpower_limit(PVOID Radio, ULONG Limit);
// seam: filled by the 802.11 core (the radio's band capability)
UCHAR MpSeam_wlan_get_band_capability(PVOID Radio);

namespace vk::seams::radio {

// Back to: P2P supported, band capability 3, no transmit-power limit.
void Reset();
void SetDeviceParam(ULONG id, ULONG value);
ULONG DeviceParam(ULONG id);
void SetBandCapability(UCHAR band);
// The last transmit-power limit handed over (0xFFFFFFFF: none).
ULONG TxPowerLimit();

}  // namespace vk::seams::radio
