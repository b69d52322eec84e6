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
#define WMI_ANTENNA_DIVERSITY_CMDID 0x1d00du

int ol_cvn_fw_print_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_dcs_interference_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
