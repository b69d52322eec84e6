// Radio-wide (pdev) commands of the bring-up and the radio-level events it handles itself: parameters by id, the
// base MAC address, thermal management, antenna diversity and adaptive scheduling; the firmware's text and its
// interference reports.
#pragma once

#include "offload/wmi_tlv.h"
#include "platform/kernel/kernel.h"

struct wmi_handle;
struct ol_cvn_softc;

// Every sender answers the channel's send result, or 0xFFFFFFFF when its buffer cannot be had (adaptive scheduling
// answers 0 then).
ULONG wmi_unified_pdev_set_param(wmi_handle* wmi, ULONG param, ULONG value);
ULONG wmi_unified_set_base_macaddr_cmd(wmi_handle* wmi, const UCHAR* mac);
ULONG wmi_unified_pdev_set_thermal_mgmt(wmi_handle* wmi, ULONG enable, ULONG lower, ULONG upper);
ULONG wmi_unified_set_antenna_diversity_cmd(wmi_handle* wmi, ULONG value);
ULONG wmi_unified_pdev_enable_disable_adaptive_ocs(wmi_handle* wmi, ULONG enable);
ULONG wmi_unified_wlan_profile_enable(wmi_handle* wmi, ULONG ignored, ULONG value);
// The HT and VHT capability elements (at most 32 bytes each are expected).
ULONG wmi_unified_pdev_set_ht_ie(wmi_handle* wmi, ULONG ie_len, const UCHAR* ie);
ULONG wmi_unified_pdev_set_vht_ie(wmi_handle* wmi, ULONG ie_len, const UCHAR* ie);
// Asks the firmware for a dump; the caller's word goes as a one-word array.
ULONG wmi_unified_pdev_dump(wmi_handle* wmi, ULONG word);
// Two channels with their time quotas, or one when chan2 is 0 (channels in MHz, quotas in ms).
ULONG wmi_unified_pdev_set_chan_time_quota(wmi_handle* wmi, ULONG chan1, ULONG quota1, ULONG chan2, ULONG quota2);
ULONG wmi_unified_pdev_set_chan_latency(wmi_handle* wmi, ULONG chan, ULONG latency_ms);
ULONG wmi_unified_gpio_output(wmi_handle* wmi, ULONG gpio, ULONG set);
#define WMI_ANTENNA_DIVERSITY_CMDID 0x1d00du

int ol_cvn_fw_print_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_dcs_interference_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
