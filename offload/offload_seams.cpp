// seam: filled by the offload device record, the service-ready and ready exchange, the target-failure handling and
// the driver core (see offload_seams.h). Each stand-in answers as a device that is up, has no wake-on-wireless and
// hands the start-up events to nobody.
#include "offload/offload_seams.h"

__attribute__((weak)) ULONG ol_cvn_get_target_status(ol_cvn_softc*) { return 0; }
__attribute__((weak)) yvs_amem_instance* ol_cvn_get_allocator(ol_cvn_softc*) { return nullptr; }
__attribute__((weak)) int ol_cvn_service_ready_event(ol_cvn_softc*, wmitlv_param_entry*) { return 0; }
__attribute__((weak)) int ol_cvn_ready_event(ol_cvn_softc*, wmitlv_param_entry*) { return 0; }
__attribute__((weak)) ULONG OlGetLFTimer(ol_cvn_softc*) { return 0; }
__attribute__((weak)) ULONG MpGetNicPowerState(PADAPTER) { return 0; }

// ----- Bring-up neighbours (offload/ol_neighbours.h, transport/pcie_neighbours.h) ----------------------------------
#include "core/log.h"
#include "core/seam_recorder.h"
#include "offload/ol_neighbours.h"

// seam: filled by the second half of offload bring-up. Refuses (the firmware channel does not exist yet) unless a
// test programs success; then the radio is attached as the bring-up attaches it (its slots at their defaults, phy
// modes 1 to 3, the address the ready event reports, the 802.11 core's radio attach and the vap operations), and
// the matching teardown undoes that.
LONG ol_cvn_attach_firmware_channel(ol_cvn_softc* scn, PVOID, PVOID) {
  LONG status = MpSeamCall("ol_cvn_attach_firmware_channel", (LONG)STATUS_NOT_SUPPORTED);
  if (status != 0) {
    MpLogPrint(0, "OL", nullptr, "%s: firmware channel bring-up is a seam: 0x%x\n", "ol_cvn_attach_firmware_channel",
               (ULONG)status);
    return status;
  }
  ieee80211_radio* ic = &scn->radio;
  NdisAllocateSpinLock(&ic->ic_vap_lock);
  NdisAllocateSpinLock(&ic->ic_lock2);
  ic->ic_osdev = scn->sc_osdev;
  ic->ic_phymode_caps = IEEE80211_MODE_BIT(1) | IEEE80211_MODE_BIT(2) | IEEE80211_MODE_BIT(3);
  static const UCHAR kReadyAddress[IEEE80211_ADDR_LEN] = {0x00, 0x03, 0x7F, 0xA5, 0x31, 0x00};
  RtlCopyMemory(ic->ic_myaddr, kReadyAddress, IEEE80211_ADDR_LEN);
  // The ciphers the offload attach offers (WEP, TKIP, AES, AES-CCM, CKIP, TKIP MIC) and WAPI.
  ic->ic_radio_caps |= IEEE80211_C_WEP | IEEE80211_C_TKIP | IEEE80211_C_AES | IEEE80211_C_AES_CCM | IEEE80211_C_CKIP |
                       IEEE80211_C_TKIPMIC | IEEE80211_C_WAPI;
  ieee80211_radio_ops_set_defaults(ic);
  ol_cvn_vap_ops_attach(scn);
  ieee80211_ifattach(ic, nullptr);
  // The stand-in runs no station time-outs: an armed inactivity timer would hold up the close's drain of
  // outstanding work, which comes before this teardown.
  ieee80211_inact_timer_cancel(ic);
  return 0;
}
// seam: filled by the second half of offload bring-up.
VOID ol_cvn_teardown_firmware_channel(ol_cvn_softc* scn, ULONG) {
  MpSeamCall("ol_cvn_teardown_firmware_channel", 0);
  ieee80211_radio* ic = &scn->radio;
  if (!ic->ic_attached) return;
  ieee80211_ifdetach(ic);
  NdisFreeSpinLock(&ic->ic_vap_lock);
  NdisFreeSpinLock(&ic->ic_lock2);
}
// seam: filled by radio-level commands: 0 (sent).
__attribute__((weak)) ULONG wmi_unified_pdev_set_param(struct wmi_handle*, ULONG, ULONG) {
  return (ULONG)MpSeamCall("wmi_unified_pdev_set_param", 0);
}
// seam: filled by wake on wireless.
__attribute__((weak)) ULONG ol_cvn_wow_enable(ol_cvn_softc*, ULONG) { return (ULONG)MpSeamCall("ol_cvn_wow_enable", 0); }
__attribute__((weak)) VOID ol_cvn_wow_reset(ol_cvn_softc*) { MpSeamCall("ol_cvn_wow_reset", 0); }
__attribute__((weak)) ULONG ol_cvn_wow_wakeup(ol_cvn_softc*) { return (ULONG)MpSeamCall("ol_cvn_wow_wakeup", 0); }
// seam: filled by the radio operations: the suspend and resume commands; without a firmware channel nothing is
// sent and the answer is all ones, as for a missing buffer.
__attribute__((weak)) ULONG ol_cvn_suspend_target(ol_cvn_softc*, ULONG) {
  return (ULONG)MpSeamCall("ol_cvn_suspend_target", (LONG)0xFFFFFFFF);
}
__attribute__((weak)) ULONG ol_cvn_send_resume(ol_cvn_softc*) {
  return (ULONG)MpSeamCall("ol_cvn_send_resume", (LONG)0xFFFFFFFF);
}
// seam: filled by target failure and recovery.
__attribute__((weak)) VOID __ol_target_failure(PVOID, LONG) { MpSeamCall("__ol_target_failure", 0); }
// seam: filled by target dumps: nothing is dumped; 0 (no dump buffers kept).
__attribute__((weak)) ULONG ol_cvn_dump_target_ext(PADAPTER, LONG, BOOLEAN) {
  return (ULONG)MpSeamCall("ol_cvn_dump_target_ext", 0);
}
__attribute__((weak)) VOID ol_cvn_save_wmi_cmd_history(PADAPTER) { MpSeamCall("ol_cvn_save_wmi_cmd_history", 0); }
__attribute__((weak)) VOID ol_cvn_save_wmi_event_history(PADAPTER) { MpSeamCall("ol_cvn_save_wmi_event_history", 0); }
__attribute__((weak)) VOID ol_cvn_dump_ce_reg(PADAPTER, BOOLEAN) { MpSeamCall("ol_cvn_dump_ce_reg", 0); }
__attribute__((weak)) VOID ol_cvn_dump_PCI_space(PADAPTER, ULONG) { MpSeamCall("ol_cvn_dump_PCI_space", 0); }
__attribute__((weak)) VOID ol_cvn_free_dump_buffers(PADAPTER, ULONG) { MpSeamCall("ol_cvn_free_dump_buffers", 0); }
