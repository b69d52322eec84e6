// Radio-wide commands of the bring-up and the radio-level events it handles itself.
#include "offload/wmi_pdev.h"

#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_softc.h"
#include "offload/wmi_unified.h"

namespace {

// A command of `words` u32 words behind a TLV header of `tag`; the words go in after the header.
ULONG SendWords(wmi_handle* wmi, const char* sender, ULONG id, ULONG tag, std::initializer_list<ULONG> words,
                ULONG missing_buffer = 0xFFFFFFFFu) {
  // The length covers the 4-byte header plus the payload: three words such as {0, param, value}
  // give 4 + 12 = 16 bytes.
  const ULONG len = 4 + 4 * (ULONG)words.size();
  wmi_buf_t buf = wmi_buf_alloc(wmi, len);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", sender);
    // The caller picks the result for a failed allocation: all ones by default, 0 for the adaptive
    // OCS command.
    return missing_buffer;
  }
  // The header records the length behind itself, so a 16-byte command carries 12 here.
  ULONG header = WMITLV_SET_HDR(tag, len - 4);
  std::memcpy(buf->data, &header, 4);
  ULONG at = 4;
  for (ULONG w : words) {
    std::memcpy(buf->data + at, &w, 4);
    at += 4;
  }
  return wmi_unified_cmd_send(wmi, buf, len, id);
}

}  // namespace

ULONG wmi_unified_pdev_set_param(wmi_handle* wmi, ULONG param, ULONG value) {
  const char* fn = "wmi_unified_pdev_set_param";
  OL_LOG("%s: param_id=%d(%s), param_value=%d\n", fn, param, wmi_pdev_param_name(param), value);
  return SendWords(wmi, fn, WMI_PDEV_SET_PARAM_CMDID, 0x52, {0, param, value});
}

ULONG wmi_unified_set_base_macaddr_cmd(wmi_handle* wmi, const UCHAR* mac) {
  // Both words start at zero because the second copy fills just two bytes of `hi`. On a
  // little-endian host 00:11:22:33:44:55 becomes lo = 0x33221100 and hi = 0x00005544.
  ULONG lo = 0, hi = 0;
  std::memcpy(&lo, mac, 4);
  std::memcpy(&hi, mac + 4, 2);
  return SendWords(wmi, "wmi_unified_set_base_macaddr_cmd", WMI_PDEV_SET_BASE_MACADDR_CMDID, 0xAC, {0, lo, hi});
}

ULONG wmi_unified_pdev_set_thermal_mgmt(wmi_handle* wmi, ULONG enable, ULONG lower, ULONG upper) {
  const char* fn = "wmi_unified_pdev_set_thermal_mgmt";
  OL_LOG("%s: enable=%d, lower_thresh=%d upper_thresh=%d\n", fn, enable, lower, upper);
  // The payload order differs from the parameter order: both thresholds come first and the enable
  // word last.
  return SendWords(wmi, fn, WMI_THERMAL_MGMT_CMDID, 0xF4, {lower, upper, enable});
}

ULONG wmi_unified_set_antenna_diversity_cmd(wmi_handle* wmi, ULONG value) {
  const char* fn = "wmi_unified_set_antenna_diversity_cmd";
  OL_LOG("%s: value=%d\n", fn, value);
  return SendWords(wmi, fn, WMI_ANTENNA_DIVERSITY_CMDID, 0x168, {0, value});
}

ULONG wmi_unified_pdev_enable_disable_adaptive_ocs(wmi_handle* wmi, ULONG enable) {
  OL_LOG("WMI_RESMGR_ADAPTIVE_OCS_ENABLE_DISABLE_CMDID: Enable = %x", enable);
  return SendWords(wmi, "wmi_unified_pdev_enable_disable_adaptive_ocs", WMI_RESMGR_ADAPTIVE_OCS_ENABLE_DISABLE_CMDID,
                   0xCF, {enable, 0}, 0);
}

int ol_cvn_fw_print_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return -1;
  }
  // The firmware's text carries no terminator of its own: it is printed with its length.
  const char* text = (const char*)params[0].data;
  // The scan stops at a NUL or after `count` bytes, whichever comes first, so it stays inside the
  // element. A missing text gives length 0, prints an empty line and still returns 0.
  int length = text != nullptr ? (int)strnlen(text, params[0].count) : 0;
  OL_LOG("FIRMWARE:%.*s \n", length, text != nullptr ? text : "");
  return 0;
}

int wmi_unified_dcs_interference_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return -1;
  }
  ULONG type = 0;
  // The type is the second word of the event, so the copy starts 4 bytes in.
  std::memcpy(&type, (const UCHAR*)params[0].data + 4, 4);
  OL_LOG("%s: int_event->interference_type:%d", "wmi_unified_dcs_interference_handler", type);
  // Types 1 and 2 pass silently. Another type is reported when the running bit is set and the
  // debug level is at least 1; the result is 0 either way.
  if ((scn->dcs.enable & OL_DCS_RUNNING) && type != 1 && type != 2 && scn->dcs.debug >= 1) {
    OL_LOG("DCS: unidentified interference type reported");
  }
  return 0;
}
