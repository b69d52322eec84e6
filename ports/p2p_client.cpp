// The P2P client port: its record and lifecycle, the vap it gets from the P2P engine's client object, the
// connection state machine's events turned into WDI association results and disassociations, and the port's
// MLME and miscellaneous vap handlers.
#include "ports/p2p_client.h"

#include <cstdarg>
#include <tuple>

#include "core/config.h"
#include "core/hang_check.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/nic.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/port_services.h"
#include "ports/vap_event_shim.h"
#include "ports/station.h"
#include "ports/wfd_device.h"
#include "umac/core/country.h"
#include "umac/core/power_save.h"
#include "umac/core/rsn.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/connection_sm.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_client.h"
#include "umac/p2p/p2p_prot_client.h"
#include "platform/wdi/wdi_message.h"
#include "umac/p2p/p2p_chan_list.h"
#include "wdi/adapter_indications.h"
#include "wdi/oid_handlers.h"

// Every line of this port goes to the general debug category, so a caller picks just the level; 0
// is used here for failures that cost the port or the adapter, 1 and 2 for the running trace.
#define CLIENT_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

// Size of the 802.11 management MAC header. Saved frames keep it, because its first byte tells an
// association from a reassociation, while the frames handed to the platform start after it.
constexpr ULONG kHeaderLength = 24;
constexpr NDIS_STATUS kIndicationAssociationResult = (NDIS_STATUS)0x4005004CL;
constexpr NDIS_STATUS kIndicationDisassociation = (NDIS_STATUS)0x40050033L;
// This and the two codes below are on the Dot11 side: they pass through
// Dot11ToWdiAssociationStatus before they reach a WDI message, so they must not be written into
// one directly.
constexpr ULONG kDot11AssocFailed = 1;
constexpr ULONG kDot11Disassociated = 7;
constexpr ULONG kDot11LinkLost = 2;
// The two marks sit above the 16 bits of an 802.11 reason code, so the code and the kind of frame
// travel in one value: a deauthentication with reason 3 becomes 0x10003, a disassociation with the
// same reason 0x20003.
constexpr ULONG kDeauthMark = 0x10000u;
constexpr ULONG kDisassocMark = 0x20000u;
constexpr ULONG kFrameTag = P2P_CLIENT_TAG;

PP2P_CLIENT ThisP2pClient(PMP_PORT Port) { return P2pClientOf(Port); }

// Holds ClientLock for a scope. The lock guards ApEntry, Bssid and the two saved frames.
// P2PWdiIndicateAssociationCompletion releases and retakes the lock underneath such a guard, so a
// scope that calls it must not rely on values it read before the call.
struct ClientLocked {
  explicit ClientLocked(PP2P_CLIENT c) : c_(c) { NdisAcquireSpinLock(&c_->ClientLock); }
  ~ClientLocked() { NdisReleaseSpinLock(&c_->ClientLock); }
  PP2P_CLIENT c_;
};

// The flag is written under ClientLock but read without it in the wait loop of
// P2pClientResetConnection; the acquire read pairs with the release write below, so that loop sees
// the change made by the connection event.
bool Connected(PP2P_CLIENT c) { return ReadAcquire(&c->ConnectionSmActive) != 0; }
void SetConnected(PP2P_CLIENT c, LONG v) { WriteRelease(&c->ConnectionSmActive, v); }

// Also runs with spin locks held, from CopyBody and the beacon copy, so the allocation has to be
// one that works at raised IRQL. Fn names the caller; the recorded line is the one in this helper.
PUCHAR Alloc(PMP_PORT Port, ULONG Length, PCSTR Fn) {
  return (PUCHAR)MpAllocateMemory(Port->MiniportAdapterHandle, Length, kFrameTag, 16, Fn, __LINE__, 0);
}

// Clearing the slot makes a second call harmless, which the port relies on: the frames are freed
// after an association result and again when the port goes.
void FreeFrame(P2P_CLIENT_FRAME* f) {
  if (f->Data != nullptr) MpFreeMemory(f->Data);
  f->Data = nullptr;
  f->Length = 0;
}

// Keeps a whole frame as the saved copy, replacing an earlier one; false without memory.
bool SaveFrame(PMP_PORT Port, P2P_CLIENT_FRAME* Slot, const mgmt_buf* Frame, PCSTR Fn) {
  // A missing or empty frame counts as success and leaves an earlier saved copy where it is.
  if (Frame == nullptr || Frame->length == 0) return true;
  PUCHAR copy = Alloc(Port, Frame->length, Fn);
  if (copy == nullptr) return false;
  RtlCopyMemory(copy, Frame->data, Frame->length);
  P2P_CLIENT_FRAME old;
  {
    // Only the swap happens under the lock: the copy is made before it and the old buffer freed
    // after it. A reader holding ClientLock therefore sees either the old pair of pointer and
    // length or the new one, not a mix.
    ClientLocked lock(ThisP2pClient(Port));
    old = *Slot;
    Slot->Data = copy;
    Slot->Length = Frame->length;
  }
  FreeFrame(&old);
  return true;
}

// The body of a saved frame (after its 24-byte header), as a copy the caller frees; null when there is none.
PUCHAR CopyBody(PMP_PORT Port, const P2P_CLIENT_FRAME& F, ULONG* Length) {
  *Length = 0;
  // A frame of 24 bytes or fewer has no body and gives null with length 0; one of 100 bytes gives
  // a copy of 76. The caller must hold ClientLock, since SaveFrame may otherwise swap the buffer
  // during the copy.
  if (F.Data == nullptr || F.Length <= kHeaderLength) return nullptr;
  PUCHAR copy = Alloc(Port, F.Length - kHeaderLength, "P2PWdiIndicateAssociationCompletion");
  if (copy == nullptr) return nullptr;
  RtlCopyMemory(copy, F.Data + kHeaderLength, F.Length - kHeaderLength);
  *Length = F.Length - kHeaderLength;
  return copy;
}

// ApEntry owns one reference on the scan entry, and this gives it back. Call it with ClientLock
// held, so that nobody picks up the pointer between the release and the clearing.
void ReleaseApEntry(PP2P_CLIENT c) {
  if (c->ApEntry != nullptr) wlan_scan_entry_remove_reference(c->ApEntry);
  c->ApEntry = nullptr;
}

// Returns 0 when the entry has no channel, and the scan parameter handler below reads that 0 as
// "no home channel known".
UCHAR ChannelNumber(ieee80211_scan_entry* Entry) {
  ieee80211_channel* ch = ieee80211_scan_entry_channel(Entry);
  return ch != nullptr ? ch->ic_ieee : 0;
}

// ----- The vap's event tables --------------------------------------------------------------------------------------

int OsDeliverMgmt(void* arg, void* wbuf, ULONG, ULONG, void* rs) {
  Port11OsDeliverMgmt((PMP_PORT)arg, wbuf, rs);
  return 0;
}

VOID P2pClientAssocRequest(PMP_PORT Port, mgmt_buf* Frame) {
  if (!SaveFrame(Port, &ThisP2pClient(Port)->AssocRequest, Frame, "P2pClientAssocRequest"))
    CLIENT_LOG(1, "%s: Port=%u Unable to allocate association request packet\n", "P2pClientAssocRequest",
               Port->PortNumber);
}

// Serves association and reassociation alike. A refused attempt saves nothing, so the response
// frame is kept just for status 0; the copy waits in the client until the connection machine's
// event has the result indicated.
VOID P2pClientAssocComplete(PMP_PORT Port, ULONG Status, ULONG, mgmt_buf* Frame) {
  if (Status != 0) return;
  if (!SaveFrame(Port, &ThisP2pClient(Port)->AssocResponse, Frame, "P2pClientAssocComplete"))
    CLIENT_LOG(1, "%s: Port=%u Unable to save association request packet\n", "P2pClientAssocComplete",
               Port->PortNumber);
}

// No frame is passed on, so the resulting indication carries the peer and the reason but no frame
// body.
void P2pClientDeauthIndication(void* arg, const UCHAR* Peer, USHORT Reason, ULONG) {
  P2pClientIndicateDisassociation((PMP_PORT)arg, Peer, Reason | kDeauthMark, nullptr, 0);
}

// The frame is lent for the length of the call: it is passed down by pointer until the WDI message
// has been generated from it.
VOID P2pClientDisassocIndication(PMP_PORT Port, const UCHAR* Peer, ULONG Reason, mgmt_buf* Frame) {
  P2pClientIndicateDisassociation(Port, Peer, Reason | kDisassocMark, Frame != nullptr ? Frame->data : nullptr,
                                  Frame != nullptr ? Frame->length : 0);
}

void P2pClientNotifyMichaelFailure(void*, const UCHAR*, USHORT) {
  MP_LOG(MP_DBG_GENERAL, 1, "MIC failure detected!\n");
}

// Resets the whole adapter, not just this port, so the other ports on it are affected too.
VOID P2pClientNotifyDeviceError(PMP_PORT Port) {
  CLIENT_LOG(0, "%s: Port=%d Start Internal Reset\n", "P2pClientNotifyDeviceError", Port->PortNumber);
  Mp11InternalReset(Port->Adapter);
}

VOID P2pClientNotifyScanEntryUpdateSlot(PMP_PORT Port, ieee80211_scan_entry* Entry) {
  P2pClientNotifyScanEntryUpdate(Port, Entry);
}

VOID P2pClientNotifyChannelSwitch(PMP_PORT Port) { WfdIndicateGroupOpChan(Port); }

// The table starts zeroed, so an event without an entry here stays null. The same holds for the
// two tables below, whose addresses are also used to unregister them.
const ieee80211_os_event_table kP2pClientOsEvents = [] {
  ieee80211_os_event_table t{};
  t.os_receive_data = EventShim<Port11OsReceiveData>::Call;
  t.os_receive_mgmt = OsDeliverMgmt;
  t.os_release_frame = EventShim<Port11OsReleaseFrame>::Call;
  t.os_complete_frame_with_error = EventShim<Port11OsCompleteFrameWithError>::Call;
  return t;
}();

const ieee80211_mlme_event_table kP2pClientMlmeEvents = [] {
  ieee80211_mlme_event_table t{};
  t.mlme_assoc_request = EventShim<P2pClientAssocRequest>::Call;
  t.mlme_assoc_complete = EventShim<P2pClientAssocComplete>::Call;
  t.mlme_reassoc_complete = EventShim<P2pClientAssocComplete>::Call;
  t.mlme_deauth_indication = P2pClientDeauthIndication;
  t.mlme_disassoc_indication = EventShim<P2pClientDisassocIndication>::Call;
  return t;
}();

const ieee80211_misc_event_table kP2pClientMiscEvents = [] {
  ieee80211_misc_event_table t{};
  t.misc_michael_failure = P2pClientNotifyMichaelFailure;
  t.misc_device_error = EventShim<P2pClientNotifyDeviceError>::Call;
  t.misc_scan_entry_update = EventShim<P2pClientNotifyScanEntryUpdateSlot>::Call;
  t.misc_fw_stats = P2pNotifyFwStats;
  t.misc_channel_switch = EventShim<P2pClientNotifyChannelSwitch>::Call;
  return t;
}();

// ----- Connection events ---------------------------------------------------------------------------------------------
// The scans of the connection machine: the group owner's channel alone for the first five, then the engine's list.
void P2pClient_scan_param_update_handler(wlan_connection_sm* sm, void* arg, ULONG scans, ieee80211_scan_params* p,
                                         ULONG* priority) {
  auto port = (PMP_PORT)arg;
  PP2P_CLIENT c = ThisP2pClient(port);
  const USHORT home = ReadUShortNoFence(&c->GroupOperatingChannel);
  CLIENT_LOG(1, "%s: num_of_loop %d last_home_chan %d\n", "P2pClient_scan_param_update_handler", (int)scans, (int)home);
  p->scan_mode = 1;
  // Minimum and maximum dwell are equal, which fixes the time on a channel: 100 for active and 110
  // for passive scanning.
  p->min_dwell_time_active = p->max_dwell_time_active = 100;
  p->min_dwell_time_passive = p->max_dwell_time_passive = 110;
  p->repeat_probe_time = 200;  // word 8
  p->idle_time = 20;           // word 9
  p->max_scan_time = 10;       // word 10
  p->flags = 0x22E;
  p->other_vaps_active = 0;
  // With a home channel of 6, scans 0 to 4 look at channel 6 alone and scan 5 takes the engine's
  // list. A home channel of 0 or 255 counts as unknown, and the engine's list is then used from
  // the first scan. Without an engine object the channel list is left as it was.
  if (scans < 5 && home != 0 && home != 255) {
    wlan_connection_sm_set_scan_channels(sm, 1, &home);
  } else if (c->P2pClientHandle != nullptr) {
    wlan_p2p_prot_client_update_roaming_scan_channels(c->P2pClientHandle, sm);
  }
  *priority = 2;
}

// Connection up, roam and reset: the group owner's entry becomes the client's and the platform hears the result.
void ConnectionEstablished(PMP_PORT Port, wlan_connection_sm_event_info* Ev, BOOLEAN Roam, bool Reset) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  ieee80211_vap* vap = Port->Vap;
  // Runs before ClientLock is taken, as does the authorizing of the group owner's node. The node
  // reference is held just for that one call; a missing node skips it.
  wlan_mlme_connection_up(vap);
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss != nullptr) {
    ieee80211_node_authorize(bss);
    ieee80211_free_node(bss);
  }
  UCHAR bssid[6] = {};
  wlan_vap_get_bssid(vap, bssid);
  char text[18];
  if (Reset)
    CLIENT_LOG(1, "%s :vap reset \n", "P2pClientHandleStaSmEvent");
  else
    CLIENT_LOG(1, Roam ? "%s :vap roam to bssid=%s \n" : "%s :vap up ,connection up to bssid=%s \n",
               "P2pClientHandleStaSmEvent", ieee80211_mac_text(bssid, text));
  BOOLEAN four_way = FALSE;
  {
    ClientLocked lock(c);
    // The address has to be stored before the completion call further down, which reports the peer
    // from c->Bssid.
    RtlCopyMemory(c->Bssid, bssid, 6);
    // An up or roam event always replaces the entry. A reset that names the entry already held
    // skips the replacement, so the reference stays and the count does not move.
    if (Ev->entry != c->ApEntry || !Reset) {
      if (c->ApEntry != nullptr) {
        if (!Reset)
          CLIENT_LOG(1, "%s: have existing pApEntry (0x%p). Remove scan reference.\n", "P2pClientHandleStaSmEvent",
                     (PVOID)c->ApEntry);
        ReleaseApEntry(c);
      }
      if (Ev->entry != nullptr) wlan_scan_entry_add_reference(Ev->entry);
      c->ApEntry = Ev->entry;
    } else {
      CLIENT_LOG(1, "%s :vap reset but same AP scan entry (%p)\n", "P2pClientHandleStaSmEvent", (PVOID)Ev->entry);
    }
    // Set before the result is indicated, because that call drops the lock on its way: whoever
    // takes the lock in that gap, or reads the flag without it, already finds the client
    // connected.
    SetConnected(c, 1);
    if (c->ApEntry != nullptr) {
      // Remembered for later scans, whose first five rounds look at this channel alone. The
      // completion call after it must be made with ClientLock held, since it releases and retakes
      // it.
      WriteUShortNoFence(&c->GroupOperatingChannel, ChannelNumber(c->ApEntry));
      P2PWdiIndicateAssociationCompletion(Port, Dot11ToWdiAssociationStatus(0), Roam || Reset, &four_way);
    } else {
      CLIENT_LOG(1,
                 Reset ? "%s: event WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET ApEntry is null.\n"
                       : "%s: event WLAN_CONNECTION_SM_EVENT_CONNECTION_UP ApEntry is null.\n",
                 "P2pClientHandleStaSmEvent");
    }
  }
  // Set during the completion call if the group owner's entry carries an RSN or WPA element, and
  // acted on here, after the lock is gone. Without an entry it stays FALSE and the scans go on.
  if (four_way) {
    // The handshake runs over the data path next: no scan may take the radio off channel meanwhile.
    CLIENT_LOG(1, "%s: Due to 4-way handshake on client, cancel all scans.\n", "P2pClientHandleStaSmEvent");
    wlan_scan_cancel(vap, P2pClientScanRequestor(c), 0x4000000u, 0);
    CLIENT_LOG(1, "%s: Due to 4-way handshake on client, disable scan scheduler for %d msecs.\n",
               "P2pClientHandleStaSmEvent", 1000);
  }
}

// Lost or down after a connection: the group owner's entry goes and, unless `Quiet`, the platform hears of it.
void ConnectionEnded(PMP_PORT Port, ULONG Dot11Status, bool Quiet, PCSTR MissingLog) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  UCHAR bssid[6];
  bool tell = false;
  {
    ClientLocked lock(c);
    if (c->ApEntry == nullptr && MissingLog != nullptr) CLIENT_LOG(1, MissingLog, "P2pClientHandleStaSmEvent");
    ReleaseApEntry(c);
    // Clearing the flag here makes the report happen once: a down event that follows a lost event
    // finds it at 0 and sends no second disassociation.
    if (Connected(c)) {
      SetConnected(c, 0);
      tell = !Quiet;
    }
    // The address is copied out before it is wiped, because the indication is sent after the lock
    // is released and still has to name the peer.
    RtlCopyMemory(bssid, c->Bssid, 6);
    RtlZeroMemory(c->Bssid, 6);
  }
  if (tell) P2pClientIndicateDisassociation(Port, bssid, Dot11Status, nullptr, 0);
}

// Turns each event of the connection machine into a change of the client's record plus, where it
// matters to the platform, an indication. The helpers take ClientLock themselves, so the handler
// must be entered without it.
void P2pClientHandleStaSmEvent(wlan_connection_sm*, void* arg, wlan_connection_sm_event_info* Ev) {
  auto port = (PMP_PORT)arg;
  PP2P_CLIENT c = ThisP2pClient(port);
  CLIENT_LOG(1, "%s : event %d reason %d \n", "P2pClientHandleStaSmEvent", (int)Ev->event, (int)Ev->reason);
  switch (Ev->event) {
    case WLAN_CONNECTION_SM_EVENT_CONNECTION_UP:
      ConnectionEstablished(port, Ev, FALSE, false);
      break;
    case WLAN_CONNECTION_SM_EVENT_ROAM:
      ConnectionEstablished(port, Ev, TRUE, false);
      break;
    case WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET:
      // A reset is reported to the platform as a roam; the last argument matters inside the
      // helper, where it allows the same scan entry to be kept.
      ConnectionEstablished(port, Ev, TRUE, true);
      break;
    case WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN:
      if (Ev->reason == WLAN_CONNECTION_SM_CONNECT_FAILED || Ev->reason == WLAN_CONNECTION_SM_RECONNECT_FAILED) {
        CLIENT_LOG(1, "%s :Connection timed out. \n", "P2pClientHandleStaSmEvent");
        // The completion call expects the lock held and returns with it held. The guard ends with
        // this branch, so the port state below is set without the lock. The four_way result is
        // ignored, since a failed association leaves it FALSE.
        ClientLocked lock(c);
        BOOLEAN four_way = FALSE;
        P2PWdiIndicateAssociationCompletion(port, Dot11ToWdiAssociationStatus(kDot11AssocFailed), FALSE, &four_way);
      } else {
        CLIENT_LOG(1, "%s :sta disconnected. \n", "P2pClientHandleStaSmEvent");
        // Reasons 3 and 4 clean up without telling the platform. For a lost connection, below,
        // only reason 3 is quiet.
        ConnectionEnded(port, kDot11Disassociated, Ev->reason == 3 || Ev->reason == 4,
                        "%s : WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN but pClient->pApEntry is NULL.\n");
      }
      Port11SetState(port, MP_PORT_STATE_INIT);
      break;
    case WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST:
      CLIENT_LOG(1, "%s :connection lost \n", "P2pClientHandleStaSmEvent");
      ConnectionEnded(port, kDot11LinkLost, Ev->reason == 3, nullptr);
      break;
    case WLAN_CONNECTION_SM_EVENT_ROAMING:
    case WLAN_CONNECTION_SM_EVENT_REJOINING:
      break;
    default:
      CLIENT_LOG(1, "%s: unknown event.\n", "P2pClientHandleStaSmEvent");
      break;
  }
}

// ----- Interface ---------------------------------------------------------------------------------------------------
ieee80211_vap* P2pClientCreateWlanInterface(PMP_PORT Port, ULONG PortType) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  if (Port->Scn == nullptr) return nullptr;
  c->P2pClientHandle = wlan_p2p_client_create(Port->Scn, Port->AllocatedMacAddress);
  if (c->P2pClientHandle == nullptr) return nullptr;
  ieee80211_vap* vap = c->P2pClientHandle->vap;
  Port->Vap = vap;
  // The vap may have an address other than the one asked for, so the port's hardware address is
  // read back from it.
  RtlCopyMemory(Port->HardwareMacAddress, vap->iv_hwaddr, 6);
  if (PortType == WFDCLIENT_PORT) {
    if (P2pWfdClientAttach(Port) != NDIS_STATUS_SUCCESS) return nullptr;
    // The Wi-Fi Direct client answers the platform's U11 action frames on its own vap.
    if (StaU11Attach(vap, Port) != NDIS_STATUS_SUCCESS) return nullptr;
  }
  wlan_set_fixed_rate_mask(vap, MpBuildVapDebugFlags());
  // The port is tied to the vap before any event handler is registered, so that no handler is in
  // place on a vap without its port.
  wlan_vap_set_os_handle(vap, Port);
  wlan_vap_register_event_handlers(vap, &kP2pClientOsEvents);
  wlan_vap_register_mlme_event_handlers(vap, Port, &kP2pClientMlmeEvents);
  wlan_vap_register_misc_event_handlers(vap, Port, &kP2pClientMiscEvents);
  // The function and Port together identify the registration; ReleaseInterface has to pass the
  // same pair to remove it.
  int rc = wlan_scan_register_event_handler(vap, P2pClientHandleTaskScanEvent, Port);
  if (rc != 0) {
    CLIENT_LOG(1, "%s: Port=%u wlan_scan_register_event_handler() failed handler=%08p,%08p rc=%08X\n",
               "P2pClientCreateWlanInterface", Port->PortNumber, (PVOID)P2pClientHandleTaskScanEvent, (PVOID)Port, rc);
    return nullptr;
  }
  c->ConnectionSm = wlan_connection_sm_create(vap->iv_ic->ic_osdev, vap);
  if (c->ConnectionSm == nullptr) {
    CLIENT_LOG(1, "%s: Port=%u wlan_connection_sm_create() failed \n", "P2pClientCreateWlanInterface",
               Port->PortNumber);
    return nullptr;
  }
  // Forgets the channel of an earlier group, which would survive a suspend in the client record:
  // with 0 the first scans after a resume go to the engine's list and not to an old channel.
  WriteUShortNoFence(&c->GroupOperatingChannel, 0);
  wlan_connection_sm_register_event_handler(c->ConnectionSm, Port, P2pClientHandleStaSmEvent);
  wlan_connection_sm_set_param(c->ConnectionSm, WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT, 12000);
  wlan_connection_sm_set_param(c->ConnectionSm, WLAN_CONNECTION_PARAM_BAD_AP_TIMEOUT, 50);
  wlan_set_param(vap, IEEE80211_SEND_80211, 1);
  wlan_set_param(vap, IEEE80211_RECEIVE_80211, 1);
  // Just the Wi-Fi Direct client gets its scans shaped by the handler above; on another port type
  // the connection machine keeps its own scan parameters.
  if (PortType == WFDCLIENT_PORT) {
    vap->iv_auto_assoc = 1;
    wlan_connection_sm_set_callbacks(c->ConnectionSm, P2pClient_scan_param_update_handler, Port);
    wlan_p2p_prot_client_update_roaming_scan_channels(c->P2pClientHandle, c->ConnectionSm);
    wlan_connection_sm_set_param(c->ConnectionSm, WLAN_CONNECTION_PARAM_P2P_FAST_ROAMING, 1);
  }
  Port11AttachVapTxrx(Port, vap);
  return vap;
}

// Takes the port's handlers off the vap and the connection machine away; the vap stays for the caller.
void ReleaseInterface(PMP_PORT Port, PCSTR Fn) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  // A connect-to item that runs now would start the machine being deleted here: it ends first.
  P2pWfdClientWithdrawConnectTo(Port, TRUE);
  if (c->ConnectionSm != nullptr) {
    if (wlan_connection_sm_is_running(c->ConnectionSm))
      CLIENT_LOG(1, "%s: pClient %p vap %p, Warning SM is running!\n", Fn, (PVOID)c, (PVOID)Port->Vap);
    wlan_connection_sm_delete(c->ConnectionSm);
    c->ConnectionSm = nullptr;
  }
  // Without a vap there are no registrations to remove. This happens after a suspend, or when the
  // interface failed before the vap was made.
  if (Port->Vap == nullptr) {
    CLIENT_LOG(1, "%s: wlan_scan_unregister_event_handler not called pClient->vap == NULL.\n", Fn);
    return;
  }
  int rc = wlan_scan_unregister_event_handler(Port->Vap, P2pClientHandleTaskScanEvent, Port);
  if (rc != 0)
    CLIENT_LOG(1, "%s: wlan_scan_unregister_event_handler() failed handler=%08p,%08p rc=%08X\n", Fn,
               (PVOID)P2pClientHandleTaskScanEvent, (PVOID)Port, rc);
  wlan_vap_unregister_misc_event_handlers(Port->Vap, Port, &kP2pClientMiscEvents);
  wlan_vap_unregister_mlme_event_handlers(Port->Vap, Port, &kP2pClientMlmeEvents);
}

// The vap and the engine's client object go; without a vap the engine object alone.
void DeleteVap(PMP_PORT Port) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  if (Port->Vap != nullptr) {
    wlan_mlme_cancel(Port->Vap);
    Port11DeleteVap(Port);
    Port->Vap = nullptr;
  } else if (c->P2pClientHandle != nullptr) {
    P2pClientDeleteClientObject(Port, Port->PortType == WFDCLIENT_PORT);
  }
  {
    // The record is brought to "not connected" without an indication to the platform. This takes
    // ClientLock, so the locks must still exist when the function runs.
    ClientLocked lock(c);
    ReleaseApEntry(c);
    SetConnected(c, 0);
  }
}

}  // namespace

// ----- Port base entry points
// ------------------------------------------------------------------------------------------
NDIS_STATUS P2pClient11AllocatePort(PADAPTER Adapter, ULONG PortType, const UCHAR* MacAddress, PMP_PORT* Port) {
  static const char kFn[] = "P2pClient11AllocatePort";
  *Port = nullptr;
  auto* c = (PP2P_CLIENT)MpAllocateMemory(Adapter->MiniportAdapterHandle, sizeof(P2P_CLIENT), P2P_CLIENT_TAG, 16, kFn,
                                          __LINE__, 0);
  if (c == nullptr) {
    CLIENT_LOG(0, "%s: Failed to allocate memory for p2p client\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  // Zeroing is what lets P2pClient11FreePort handle a half-built port: each release step tests its
  // pointer and skips what was not made.
  RtlZeroMemory(c, sizeof(*c));
  // The port is a member of the client record, so both share one allocation, and freeing the
  // client frees the port.
  PMP_PORT port = &c->Port;
  port->MiniportAdapterHandle = Adapter->MiniportAdapterHandle;
  port->Adapter = Adapter;
  port->PortType = PortType;
  PNIC nic = (PNIC)Adapter->pNic;
  // Without a NIC there is no radio object, and the interface creation below then fails at its
  // first test, so the allocation ends with NDIS_STATUS_RESOURCES.
  port->Scn = nic != nullptr ? (ieee80211_radio*)Hw11GetScn(nic) : nullptr;
  if (MacAddress != nullptr) RtlCopyMemory(port->AllocatedMacAddress, MacAddress, 6);
  // The locks come before the interface, because its failure path goes through
  // P2pClient11FreePort, where DeleteVap takes ClientLock.
  NdisAllocateSpinLock(&c->ClientLock);
  NdisAllocateSpinLock(&c->ScanLock);
  c->LocksReady = TRUE;
  if (P2pClientCreateWlanInterface(port, PortType) == nullptr) {
    CLIENT_LOG(0, "%s: Port=%u P2pClientCreateWlanInterface failed\n", kFn, port->PortNumber);
    P2pClient11FreePort(port);
    return NDIS_STATUS_RESOURCES;
  }
  *Port = port;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClient11InitializePort(PMP_PORT Port) {
  CLIENT_LOG(1, "%s: Port=%u vap=%d \n", "P2pClient11InitializePort", Port->PortNumber,
             Port->Vap != nullptr ? (int)Port->Vap->iv_unit : -1);
  return P2pClientInitScanState(Port);
}

// The order matters: first the connection machine and the event handlers go, so that no scan event
// reaches the scan state being freed next; then the vap and the saved frames; the locks come after
// the last step that takes them. Port points into the freed record and must not be used after the
// call.
VOID P2pClient11FreePort(PMP_PORT Port) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  ReleaseInterface(Port, "P2pClient11FreePort");
  P2pClientFreeScanState(Port);
  DeleteVap(Port);
  FreeFrame(&c->AssocRequest);
  FreeFrame(&c->AssocResponse);
  if (c->LocksReady) {
    NdisFreeSpinLock(&c->ClientLock);
    NdisFreeSpinLock(&c->ScanLock);
  }
  MpFreeMemory(c);
}

// Takes down just the interface. The client record, its locks, the scan state and the allocated
// MAC address stay, and P2pClient11ResumePort builds a new vap from them.
VOID P2pClient11SuspendPort(PMP_PORT Port) {
  CLIENT_LOG(1, "%s: Port %d, pClient %p vap %p\n", "P2pClient11SuspendPort", Port->PortNumber,
             (PVOID)ThisP2pClient(Port), (PVOID)Port->Vap);
  ReleaseInterface(Port, "P2pClient11SuspendPort");
  DeleteVap(Port);
}

NDIS_STATUS P2pClient11ResumePort(PMP_PORT Port) {
  CLIENT_LOG(1, "%s: Port=%d PortType %d\n", "P2pClient11ResumePort", Port->PortNumber, (int)Port->PortType);
  if (P2pClientCreateWlanInterface(Port, Port->PortType) == nullptr) {
    CLIENT_LOG(1, "%s: Port=%d P2pClientCreateWlanInterface failed\n", "P2pClient11ResumePort", Port->PortNumber);
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

VOID P2pClientDeleteClientObject(PMP_PORT Port, BOOLEAN DetachGlue) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  // The U11 glue is detached through the engine's vap pointer, so this has to come before the
  // engine object is deleted. DetachGlue is TRUE for the Wi-Fi Direct client, the port type for
  // which the glue was attached.
  if (DetachGlue && c->P2pClientHandle != nullptr) StaU11Detach(c->P2pClientHandle->vap);
  if (DetachGlue) P2pWfdClientDetach(Port);
  if (c->P2pClientHandle == nullptr) return;
  wlan_p2p_client_delete(c->P2pClientHandle);
  c->P2pClientHandle = nullptr;
}

NDIS_STATUS P2pClient11ResetStart(PMP_PORT Port, ULONG ResetType) {
  CLIENT_LOG(1, "%s: Port=%u, ResetType=0x%x\n", "P2pClient11ResetStart", Port->PortNumber, ResetType);
  // Reset type 0x1000 stops the connection without sending a disassociation to the group owner.
  // The outcome of the stop does not change the result of the reset.
  P2pClientResetConnection(Port, ResetType == 0x1000);
  if (Port->Vap != nullptr) {
    // Removes the extra elements set for association requests, so that the next connection does
    // not send those of the last one.
    NTSTATUS rc = wlan_mlme_set_appie(Port->Vap, IEEE80211_FRAME_TYPE_ASSOCREQ, nullptr, 0);
    if (rc != 0)
      CLIENT_LOG(1, "%s: Port=%u, wlan_mlme_set_appie(ASSOCREQ, 0) returns err=0x%x\n", "P2pClient11ResetStart",
                 Port->PortNumber, (ULONG)rc);
  }
  InterlockedExchange(&Port->ClearedCounters[0], 0);
  InterlockedExchange(&Port->ClearedCounters[1], 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClient11OnSurpriseRemoval(PMP_PORT Port) {
  P2pClientCancelAllScansWithFlag(Port, TRUE);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClientGetBssid(PMP_PORT Port, UCHAR Bssid[6]) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  ClientLocked lock(c);
  // On failure Bssid is left untouched, so the caller has to test the status before using it.
  if (!Connected(c) || c->ApEntry == nullptr) return (NDIS_STATUS)0xC0000184L;
  // ClientLock is taken first and the entry's se_lock inside it, the same nesting as in
  // P2PWdiIndicateAssociationCompletion; the reverse order elsewhere could deadlock against these
  // two.
  NdisAcquireSpinLock(&c->ApEntry->se_lock);
  RtlCopyMemory(Bssid, c->ApEntry->se_macaddr, 6);
  NdisReleaseSpinLock(&c->ApEntry->se_lock);
  return NDIS_STATUS_SUCCESS;
}

ULONG P2pClientGetLinkQuality(PMP_PORT Port) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  ClientLocked lock(c);
  if (c->ApEntry == nullptr) return 0;
  // The value is cut to its low eight bits, so the result lies between 0 and 255; 0 is also the
  // answer when there is no entry.
  return (ULONG)(UCHAR)scan_entry_locked_read(c->ApEntry, &ieee80211_scan_entry::se_rssi);
}

// ----- Connection control
// ------------------------------------------------------------------------------------------------
NDIS_STATUS P2pClientDisconnect(PMP_PORT Port) {
  MpSetPowerSaveMode(Port, 0);
  return P2pClientResetConnection(Port, FALSE);
}

// Asks the connection machine to stop and then polls until the event handler has cleared the
// connected flag. It sleeps, so it must run at PASSIVE_LEVEL, and not under ClientLock, which the
// handler needs to clear that flag.
NDIS_STATUS P2pClientResetConnection(PMP_PORT Port, BOOLEAN NoDisassoc) {
  PP2P_CLIENT c = ThisP2pClient(Port);
  const ULONG flags = NoDisassoc ? WLAN_CONNECTION_SM_STOP_NO_DISASSOC : 0;
  CLIENT_LOG(1, "%s , stop flags 0x%x\n", "P2pClientResetConnection", flags);
  wlan_connection_sm* sm = c->ConnectionSm;
  auto busy = [&] { return Connected(c) || (sm != nullptr && wlan_connection_sm_is_running(sm)); };
  if (!busy() || sm == nullptr) return NDIS_STATUS_SUCCESS;
  if (wlan_connection_sm_stop(sm, flags) != 0) return NDIS_STATUS_SUCCESS;
  // NdisMSleep counts in microseconds, hence the factor of 1000. The wait is bounded by the number
  // of steps and ends early once the flag is clear and the machine has stopped.
  for (int i = 0; i < P2P_CLIENT_STOP_STEPS && busy(); ++i) NdisMSleep(P2P_CLIENT_STOP_STEP_MS * 1000);
  // Only a connection that is still up counts as a failure; a machine that is still winding down
  // after the wait does not.
  if (Connected(c)) {
    CLIENT_LOG(1, "%s : connection stop failed \n", "P2pClientResetConnection");
    return (NDIS_STATUS)0xC0232001L;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pUpdateGroupJoinParameters(PMP_PORT Port, ULONG Channel) {
  CLIENT_LOG(2, "==> %s \n", "P2pUpdateGroupJoinParameters");
  PP2P_CLIENT c = ThisP2pClient(Port);
  ieee80211_radio* ic = Port->Scn;
  if (ic == nullptr || c->P2pClientHandle == nullptr) return NDIS_STATUS_FAILURE;
  UCHAR country[3] = {};
  wlan_get_country_iso(ic, reinterpret_cast<CHAR*>(country));
  // The third byte is set after the country lookup, so it overrides anything the lookup put there.
  // It makes the conversion below work with the global operating classes and not with a national
  // table.
  country[2] = P2P_COUNTRY_GLOBAL_CLASSES;
  const ieee80211_channel* chan = nullptr;
  // The count is capped at the table size, so a larger count cannot lead the search past the end;
  // the first channel with a matching number wins.
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  for (ULONG i = 0; i < n && chan == nullptr; i++)
    if (ic->ic_channels[i].ic_ieee == Channel) chan = &ic->ic_channels[i];
  UCHAR reg_class = 0, number = 0;
  if (chan == nullptr || p2p_ieee_chan_to_reg_class(chan, country, &reg_class, &number) != 0) {
    CLIENT_LOG(1, "Cannot find p2p reg_class and chan num, freq=%d, ieee=%d, flags=0x%x\n",
               chan != nullptr ? (int)chan->ic_freq : 0, (int)Channel, chan != nullptr ? (ULONG)chan->ic_flags : 0u);
    return NDIS_STATUS_FAILURE;
  }
  // Three country bytes, class and channel number, with the remaining fifteen bytes zero. For
  // channel 6 in global class 81 the last two used bytes are 81 and 6.
  UCHAR record[20] = {country[0], country[1], country[2], reg_class, number};
  const NTSTATUS rc =
      wlan_p2p_prot_client_set_param_array(c->P2pClientHandle, WLAN_P2P_PROT_CLIENT_JOIN_PARAM, record, 20);
  CLIENT_LOG(2, "<== %s \n", "P2pUpdateGroupJoinParameters");
  return (NDIS_STATUS)rc;
}

// ----- Indications
// ---------------------------------------------------------------------------------------------------------
VOID P2PWdiIndicateAssociationCompletion(PMP_PORT Port, ULONG WdiStatus, BOOLEAN Roam, BOOLEAN* FourWay) {
  static const char kFn[] = "P2PWdiIndicateAssociationCompletion";
  PP2P_CLIENT c = ThisP2pClient(Port);
  ieee80211_vap* vap = Port->Vap;
  CLIENT_LOG(2, "==> %s \n", kFn);
  WDI_ASSOCIATION_RESULT_PARAMETERS r;
  RtlZeroMemory(&r, sizeof(r));
  RtlCopyMemory(r.PeerMacAddress, c->Bssid, 6);
  r.AssociationStatus = WdiStatus;
  r.StatusCode = WdiStatus != 0 ? 1 : 0;
  r.Present |= 1u << 8;
  // A failed association reports no details of the group owner. Once the lock has been dropped
  // below, this pointer is only compared with null and not followed, since the reference behind it
  // may be gone by then.
  ieee80211_scan_entry* entry = WdiStatus == 0 ? c->ApEntry : nullptr;
  PUCHAR beacon = nullptr;
  ULONG phy = 0;
  if (entry != nullptr && vap != nullptr) {
    // The entry's frame can change when a new beacon arrives, so the copy and the test for
    // security elements are made under its lock, and just the results are used afterwards.
    NdisAcquireSpinLock(&entry->se_lock);
    const LONG band = MpChan2WdiWifiBandId(ieee80211_scan_entry_channel(entry));
    const scan_entry_frame frame(entry);
    const bool rsn = frame.slot(SE_IE_RSN) != nullptr || frame.slot(SE_IE_WPA) != nullptr;
    // The entry keeps the frame's body without its MAC header: it goes to the platform whole.
    if (frame.data() != nullptr && frame.len() != 0) {
      beacon = Alloc(Port, frame.len(), kFn);
      if (beacon != nullptr) {
        RtlCopyMemory(beacon, frame.data(), frame.len());
        r.BeaconIes = beacon;
        r.BeaconIesLength = frame.len();
      }
    }
    NdisReleaseSpinLock(&entry->se_lock);
    // A negative band means the channel could not be mapped; the field then stays out of the
    // message because its Present bit is not set.
    if (band >= 0) {
      r.BandId = (ULONG)band;
      r.Present |= 1u << 16;
    }
    r.AuthAlgorithm = PortGetDot11AuthAlgorithm(Port);
    r.UnicastCipher = PortGetDot11UnicastCipher(Port);
    r.MulticastCipher = Sta11CoreCipherToDot11(Port, wlan_get_mcast_cipher(vap), 0);
    r.FourAddressSupported = 0;
    r.PortAuthorized = 0;
    ieee80211_node* ni = ieee80211_ref_bss_node(vap);
    r.QosProtocolFlags = ni != nullptr && (ni->ni_capinfo & 0x2) != 0;
    if (ni != nullptr) ieee80211_free_node(ni);
    r.DsInfo = 3;
    // Present has one bit for each optional field or group. This adds 0x1EE0; with bit 8 from
    // above and the band's bit 16 the value is 0x11FE0, and the PHY type's bit 18 makes it
    // 0x51FE0. A field filled without its bit is not announced as present.
    r.Present |= 0x7u << 5 | 0x1u << 9 | 0x1u << 10 | 0x1u << 11 | 0x1u << 12;
    if (rsn) {
      *FourWay = TRUE;
      CLIENT_LOG(1, "%s: 4-way handshake required after this assoc\n", kFn);
    }
  }
  if (entry != nullptr && beacon == nullptr) CLIENT_LOG(1, "[WARNING] WDI %s:%d \n", kFn, __LINE__);
  if (vap != nullptr) {
    ieee80211_node* ni = ieee80211_ref_bss_node(vap);
    if (ni != nullptr) {
      // The parameters point at this local variable, so it is declared at function level and stays
      // valid until the message has been generated.
      phy = Mp11PhyModeToPhyId(Port->Adapter, ni->ni_phymode);
      r.ActivePhyTypes = &phy;
      r.ActivePhyTypeCount = 1;
      r.Present |= 1u << 18;
      ieee80211_free_node(ni);
    }
  }
  PUCHAR request = CopyBody(Port, c->AssocRequest, &r.RequestFrameLength);
  PUCHAR response = CopyBody(Port, c->AssocResponse, &r.ResponseFrameLength);
  r.RequestFrame = request;
  r.ResponseFrame = response;
  // The first byte of the frame control field gives the frame type: 0x20 is a reassociation
  // request and 0x30 a reassociation response, against 0x00 and 0x10 for plain association. The
  // saved frame is examined because the copies made above no longer have the header.
  const bool reassoc_req = c->AssocRequest.Data != nullptr && c->AssocRequest.Data[0] == 0x20;
  const bool reassoc_resp = c->AssocResponse.Data != nullptr && c->AssocResponse.Data[0] == 0x30;
  if (reassoc_req) CLIENT_LOG(1, "%s: it is a reassoc req\n", kFn);
  if (reassoc_resp) CLIENT_LOG(1, "%s: it is a reassoc resp\n", kFn);
  if (reassoc_req || reassoc_resp) {
    r.Reassociation = 1;
    r.Present |= 1u << 13;
  }
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  const NDIS_STATUS built = WdiGenerateMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT, &r, WDI_MESSAGE_HEADER_SIZE,
                                               &WdiDriverAllocator, &length, &buffer);
  // The copies have served once the message is generated, and they are freed before its result is
  // tested, so the error path does not leak them.
  if (request != nullptr) MpFreeMemory(request);
  if (response != nullptr) MpFreeMemory(response);
  if (beacon != nullptr) MpFreeMemory(beacon);
  if (built != NDIS_STATUS_SUCCESS) {
    CLIENT_LOG(1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
  } else {
    auto* header = (PWDI_MESSAGE_HEADER)buffer;
    header->PortId = (USHORT)Port->PortNumber;
    header->Status = 0;
    // The transaction and request identifiers of the connect attempt tie this result to the
    // platform's request.
    header->TransactionId = Port->AssocAttempt.Header.TransactionId;
    // The calls up to the reacquire leave this driver or take locks of their own, so they are made
    // without the spin lock. The association result goes out first, then the completion of the
    // task, then the link state; keep that order.
    NdisReleaseSpinLock(&c->ClientLock);
    WdiIndicateStatus(Port->Adapter, kIndicationAssociationResult, Port->AssocAttempt.RequestId, buffer, length);
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
    if (entry != nullptr) WfdIndicateGroupOpChan(Port);
    CLIENT_LOG(1, "%s: Port=%u Status=%lu\n",
               Roam ? "P2pClientIndicateRoamingCompletion" : "P2pClientIndicateConnectionCompletion", Port->PortNumber,
               (unsigned long)WdiStatus);
    Port11IndicateAssociationResult(Port, Dot11ToWdiTaskStatus(Port, (LONG)WdiStatus), Roam);
    if (entry != nullptr) MpWdiIndicateLinkStateChange(Port);
    NdisAcquireSpinLock(&c->ClientLock);
    const MpConfigGroup3* g3 = (const MpConfigGroup3*)MpGetConfigGroup(Port->Adapter, 3);
    // Keep-alive is set up only for a successful association and only when the configuration
    // selects method 1.
    if (entry != nullptr && vap != nullptr && g3 != nullptr && g3->keepAliveMethod == 1) {
      if (wlan_config_keep_alive(vap, 1, 1, g3->keepAliveInterval, nullptr, nullptr, nullptr) != 0)
        CLIENT_LOG(1, "%s: wlan_config_keep_alive faild mode = %d\n", kFn, 1);
      else
        CLIENT_LOG(1, "%s: wlan_config_keep_alive successfully mode = %d\n", kFn, 1);
    }
  }
  // Both frames belong to the attempt just reported; dropping them under the retaken lock keeps
  // them out of the result of a later attempt.
  FreeFrame(&c->AssocRequest);
  FreeFrame(&c->AssocResponse);
}

VOID P2pClientIndicateDisassociation(PMP_PORT Port, const UCHAR* Peer, ULONG Dot11Reason, const UCHAR* Frame,
                                     ULONG Length) {
  CLIENT_LOG(2, "==> %s \n", "P2pClientIndicateDisassociation");
  MpSetPowerSaveMode(Port, 0);
  // A disassociation frame of 26 bytes yields a body of 2, its reason code; a frame that ends with
  // the header is treated as no frame at all.
  const bool body = Frame != nullptr && Length > kHeaderLength;
  P2pWdiIndicateDisassociation(Port, Peer, Dot11ToWdiAssociationStatus(Dot11Reason),
                               body ? Frame + kHeaderLength : nullptr, body ? Length - kHeaderLength : 0);
}

// Body is borrowed, not copied, and must stay valid until the message has been generated. A null
// Peer leaves the address zeroed. Call this without ClientLock, because the status indication goes
// out to the platform from here.
VOID P2pWdiIndicateDisassociation(PMP_PORT Port, const UCHAR* Peer, ULONG WdiReason, const UCHAR* Body, ULONG Length) {
  static const char kFn[] = "P2pWdiIndicateDisassociation";
  CLIENT_LOG(2, "==> %s \n", kFn);
  CLIENT_LOG(1, "[INFO] WDI %s:%d, reason(%d), disassocFrame : %p, framelength : %d \n", kFn, __LINE__, (int)WdiReason,
             (PVOID)Body, (int)Length);
  WDI_DISASSOCIATION_PARAMETERS p;
  RtlZeroMemory(&p, sizeof(p));
  if (Peer != nullptr) RtlCopyMemory(p.PeerMacAddress, Peer, 6);
  p.Reason = WdiReason;
  if (Body != nullptr && Length != 0) {
    // The translated reason decides which field carries the body: 13 the deauthentication frame,
    // 14 the disassociation frame. With another reason the body is left out and just the reason is
    // reported.
    if (WdiReason == 13) {
      p.DeauthFrame = (PUCHAR)Body;
      p.DeauthFrameLength = Length;
    } else if (WdiReason == 14) {
      p.DisassociationFrame = (PUCHAR)Body;
      p.DisassociationFrameLength = Length;
    }
  }
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  if (WdiGenerateMessage(WDI_MSG_INDICATION_DISASSOCIATION, &p, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length,
                         &buffer) != NDIS_STATUS_SUCCESS) {
    CLIENT_LOG(1, "[ERROR] WDI %s:%d, reason(%d) \n", kFn, __LINE__, (int)WdiReason);
    return;
  }
  auto* header = (PWDI_MESSAGE_HEADER)buffer;
  header->PortId = (USHORT)Port->PortNumber;
  header->Status = 0;
  // The request identifier is null because the indication answers no request of the platform.
  WdiIndicateStatus(Port->Adapter, kIndicationDisassociation, nullptr, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  CLIENT_LOG(2, "<== %s \n", kFn);
}
