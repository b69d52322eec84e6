// seam: filled by the port layer, the vap and device parameters and power-save wrappers of the 802.11 core, the
// regulatory glue's country setters and 802.11 management's scan-table count (diag/diag_neighbours.h). Until they
// land, ports are records a test makes here (type, state, address, vap, mutex and a soft access point that moves
// through the states a test scripts), parameters are kept in a table, and every call is recorded (core/seam_recorder.h) with the result a test programmed.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/seam_recorder.h"
#include "diag/diag_neighbours.h"
#include "diag/seam_control.h"
#include "ports/port.h"

namespace vk::seams::diag {
namespace {

// Answers the diagnostics' port, access-point, parameter and country calls from tables held in
// memory. A test fills them through the setters; the diag_seam_ functions read them, or note in a
// PortRecord what they were asked to do, and the status from MpSeamCall decides whether many of
// the state changes happen. Port getters use Fake and fall back on the real port's own fields,
// while functions that need test state use Of, which makes a shadow on demand. The maps and the
// port list are used under one recursive lock, and ResetPortLayer empties them.
struct FakePort {
  // First, so that the port layer's code that meets this port in the adapter's list works on a whole port record.
  MP_PORT record_of_port = {};
  ULONG type = 0;
  ULONG state = 0;
  UCHAR mac[6] = {};
  ieee80211_vap* vap = nullptr;
  KMUTEX mutex;
  volatile LONG ap_state = AP_STATE_STOPPED;
  std::vector<ULONG> script;      // the states the access point reports after each start, one per read
  std::deque<ULONG> after_start;  // what is left of the script since the last start
  std::set<UCHAR> p2p_channels;
  PVOID txrx_vdev = nullptr;
  PortRecord record;
};

// Recursive because functions that hold it call Of, which takes it again and calls Fake, which
// takes it a third time.
std::recursive_mutex g_lock;
// Held through unique_ptr so that a port's address, handed out as a PMP_PORT, stays the same when
// the vector grows.
std::vector<std::unique_ptr<FakePort>> g_ports;
// The owner's address is part of the key, so vaps and radios share the map without their ids
// meeting.
std::map<std::pair<PVOID, ULONG>, ULONG> g_params;
std::map<UCHAR, UCHAR> g_scan_counts;
// These starting values and the country below are repeated in ResetPortLayer; change them
// together.
ULONG g_rssi = 295, g_data_rssi = 295;
UCHAR g_country[3] = {'U', 'S', ' '};
std::string g_country_set;

// A port a test made here, or null for a port the port layer made.
FakePort* Fake(PMP_PORT port) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // Compares addresses only and does not read through port, so a pointer to a real port can be
  // passed as it is.
  for (const auto& p : g_ports)
    if (reinterpret_cast<PMP_PORT>(p.get()) == port) return p.get();
  return nullptr;
}

// What the seam keeps of a port: a test's own record, or a shadow record of a real port (its role's state and the
// calls it saw, until the roles land).
std::map<PMP_PORT, std::unique_ptr<FakePort>> g_shadows;
// Does not return null: a pointer unknown to Fake gets a shadow at its first use, and later calls
// share it until ResetPortLayer.
FakePort* Of(PMP_PORT port) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  if (FakePort* f = Fake(port)) return f;
  std::unique_ptr<FakePort>& shadow = g_shadows[port];
  if (shadow == nullptr) {
    shadow = std::make_unique<FakePort>();
    KeInitializeMutex(&shadow->mutex, 0);
  }
  return shadow.get();
}

}  // namespace

// Stores each value twice: in the outer fields, which the diag_seam_ getters read, and in the
// embedded MP_PORT for code that takes the pointer as a whole port record. A null mac leaves both
// addresses zero. g_ports owns the port, so the pointer ends with ResetPortLayer.
PMP_PORT NewPort(ULONG type, ULONG state, const UCHAR mac[6], ieee80211_vap* vap) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  auto p = std::make_unique<FakePort>();
  p->type = type;
  p->state = state;
  if (mac != nullptr) std::memcpy(p->mac, mac, 6);
  p->vap = vap;
  KeInitializeMutex(&p->mutex, 0);
  MP_PORT& r = p->record_of_port;
  r.PortType = type;
  r.PortState = state;
  if (mac != nullptr) std::memcpy(r.CurrentMacAddress, mac, 6);
  r.Vap = vap;
  r.PortNumber = 0;  // tests list it in the first slot
  r.PortIndex = 0;
  KeInitializeMutex(&r.PortMutex, 0);
  g_ports.push_back(std::move(p));
  return reinterpret_cast<PMP_PORT>(g_ports.back().get());
}

// Lasts only while no script is running: as long as after_start holds a state, the next
// diag_seam_ap_state overwrites this value.
void SetApState(PMP_PORT port, ULONG state) { InterlockedExchange(&Of(port)->ap_state, (LONG)state); }
// Arms the script for the next successful start. What was left of an earlier one is dropped, and
// ap_state stays as it is until then.
void ScriptApStart(PMP_PORT port, const std::vector<ULONG>& states) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  Of(port)->script = states;
  Of(port)->after_start.clear();
}
void SetP2pChannels(PMP_PORT port, const std::vector<UCHAR>& channels) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  Of(port)->p2p_channels = std::set<UCHAR>(channels.begin(), channels.end());
}
void SetPortVdev(PMP_PORT port, PVOID vdev) { Of(port)->txrx_vdev = vdev; }
// Returns a copy, so calls made afterwards do not change what the test holds.
PortRecord Record(PMP_PORT port) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return Of(port)->record;
}
void SetScanCount(UCHAR channel, UCHAR count) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_scan_counts[channel] = count;
}
void SetBssRssi(ULONG beacon, ULONG data) {
  g_rssi = beacon;
  g_data_rssi = data;
}
// Reads exactly three characters and adds no terminator; a two-letter code fills the third place,
// as the space does in the default.
void SetCountry(const char iso[3]) { std::memcpy(g_country, iso, 3); }
std::string CountrySet() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return g_country_set;
}
// An id that was not set reads as 0, and find keeps the read from adding an entry.
ULONG Param(PVOID owner, ULONG id) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  auto it = g_params.find({owner, id});
  return it == g_params.end() ? 0 : it->second;
}
void SetParam(PVOID owner, ULONG id, ULONG value) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_params[{owner, id}] = value;
}

// Ports from NewPort are destroyed here, so the adapter's slots must not be used with them
// afterwards.
void ResetPortLayer() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_ports.clear();
  g_shadows.clear();
  g_params.clear();
  g_scan_counts.clear();
  g_rssi = g_data_rssi = 295;
  std::memcpy(g_country, "US ", 3);
  g_country_set.clear();
}

}  // namespace vk::seams::diag

using namespace vk::seams::diag;

// ----- Port layer ---------------------------------------------------------------------------------------------------
// A real port answers from its record.
ULONG diag_seam_port_type(PMP_PORT port) {
  // port is read through only when Fake does not know it; the getters below follow the same
  // pattern.
  FakePort* f = Fake(port);
  return f != nullptr ? f->type : port->PortType;
}
ULONG diag_seam_port_state(PMP_PORT port) {
  FakePort* f = Fake(port);
  return f != nullptr ? f->state : port->PortState;
}
const UCHAR* diag_seam_port_mac(PMP_PORT port) {
  FakePort* f = Fake(port);
  return f != nullptr ? f->mac : port->CurrentMacAddress;
}
ieee80211_vap* diag_seam_port_vap(PMP_PORT port) {
  FakePort* f = Fake(port);
  return f != nullptr ? f->vap : port->Vap;
}
PKMUTEX diag_seam_port_mutex(PMP_PORT port) {
  FakePort* f = Fake(port);
  return f != nullptr ? &f->mutex : &port->PortMutex;
}
PVOID diag_seam_port_txrx_vdev(PMP_PORT port) {
  FakePort* f = Fake(port);
  return f != nullptr ? f->txrx_vdev : port->TxRxVdev;
}

// Reading moves the script on. With a script of A, B the first read after a start gives A and
// removes it, the second gives B, and B then stays for later reads. With an empty script the state
// remains AP_STATE_STARTING until a stop or SetApState.
ULONG diag_seam_ap_state(PMP_PORT port) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  FakePort* p = Of(port);
  if (!p->after_start.empty()) {
    InterlockedExchange(&p->ap_state, (LONG)p->after_start.front());
    // The last state is left in the queue, which is what makes it stay.
    if (p->after_start.size() > 1) p->after_start.pop_front();
  }
  return (ULONG)ReadAcquire(&p->ap_state);
}

// The attempt is counted whatever the programmed status; only a success changes the state and
// loads the script afresh, so each successful start replays it from its beginning.
NDIS_STATUS diag_seam_ap_start(PMP_PORT port) {
  NDIS_STATUS status = MpSeamCall("Ap11StartAp", NDIS_STATUS_SUCCESS);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  FakePort* p = Of(port);
  p->record.starts++;
  if (status == NDIS_STATUS_SUCCESS) {
    InterlockedExchange(&p->ap_state, AP_STATE_STARTING);
    p->after_start.assign(p->script.begin(), p->script.end());
  }
  return status;
}

// Counts the request first; a programmed failure leaves ap_state as it was.
NDIS_STATUS diag_seam_ap_stop(PMP_PORT port) {
  NDIS_STATUS status = MpSeamCall("Ap11StopAp", NDIS_STATUS_SUCCESS);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  Of(port)->record.stops++;
  if (status == NDIS_STATUS_SUCCESS) InterlockedExchange(&Of(port)->ap_state, AP_STATE_STOPPED);
  return status;
}

// Keeps the six address bytes of the latest peer only; a second call replaces the first.
VOID diag_seam_ap_disassoc_peer(PMP_PORT port, const UCHAR* mac) {
  MpSeamCall("Ap11WdiDisassocPeerRequest", 0);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  Of(port)->record.disassociated.assign(mac, mac + 6);
}

VOID diag_seam_ap_indicate_stop(PMP_PORT port, ULONG reason) {
  MpSeamCall("ApIndicateStopAp", 0);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  Of(port)->record.stop_reason = reason;
}

VOID diag_seam_ap_indicate_can_sustain(PADAPTER) { MpSeamCall("ApIndicateCanSustainAp", 0); }

VOID diag_seam_wfd_set_disallowed_channels(PMP_PORT port, const UCHAR* channels, ULONG count, UCHAR preferred,
                                           ULONG) {
  MpSeamCall("P2pWfdSetDisallowedChannels", 0);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // The list and the preferred channel are those of the latest call, while disallowed_calls tells
  // how many there were.
  PortRecord& r = Of(port)->record;
  r.disallowed.assign(channels, channels + count);
  r.preferred = preferred;
  r.disallowed_calls++;
}

BOOLEAN diag_seam_wfd_chan_in_chanlist(PMP_PORT port, UCHAR channel) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return Of(port)->p2p_channels.count(channel) != 0;
}

// Only counts the request: the port's state does not change, so diag_seam_port_state goes on
// giving the same answer.
NDIS_STATUS diag_seam_disconnect_request(PMP_PORT port) {
  NDIS_STATUS status = MpSeamCall("MpDisconnectRequest", NDIS_STATUS_SUCCESS);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  Of(port)->record.disconnects++;
  return status;
}

// Returns the lowest slot that matches both type and MP_PORT_STATE_OP. Going through the getters
// lets it work on test ports and real ones alike; empty slots are skipped.
PMP_PORT diag_seam_find_active_port(PADAPTER adapter, ULONG type) {
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    PMP_PORT p = reinterpret_cast<PMP_PORT>(MpAdapterPort(adapter, i));
    if (p != nullptr && diag_seam_port_type(p) == type && diag_seam_port_state(p) == MP_PORT_STATE_OP) return p;
  }
  return nullptr;
}

VOID diag_seam_port_set_channel(PMP_PORT port, ULONG channel) {
  MpSeamCall("Port11SetChannel", 0);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  Of(port)->record.channel = channel;
}

ULONG diag_seam_bss_rssi(ieee80211_vap*) { return g_rssi; }
ULONG diag_seam_bss_data_rssi(ieee80211_vap*) { return g_data_rssi; }

// ----- 802.11 core ---------------------------------------------------------------------------------------------------
ULONG diag_seam_vap_get_param(ieee80211_vap* vap, ULONG id) {
  // Called for the record only; the result is ignored and the value comes from the table.
  MpSeamCall("wlan_get_param", 0);
  return Param(vap, id);
}
NTSTATUS diag_seam_vap_set_param(ieee80211_vap* vap, ULONG id, ULONG value) {
  NTSTATUS status = MpSeamCall("wlan_set_param", STATUS_SUCCESS);
  // A programmed failure leaves the old value in place, so a test can check that nothing was
  // written.
  if (NT_SUCCESS(status)) SetParam(vap, id, value);
  return status;
}
ULONG diag_seam_device_get_param(ieee80211_radio* ic, ULONG id) { return Param(ic, id); }
NTSTATUS diag_seam_device_set_param(ieee80211_radio* ic, ULONG id, ULONG value) {
  NTSTATUS status = MpSeamCall("wlan_set_device_param", STATUS_SUCCESS);
  if (NT_SUCCESS(status)) SetParam(ic, id, value);
  return status;
}
NTSTATUS diag_seam_set_powersave(ieee80211_vap* vap, ULONG mode) {
  // Kept under an id of its own, so a test reads the mode back with Param(vap, 0x10000). It is
  // stored before the status is fetched and so also when the call reports failure.
  SetParam(vap, 0x10000, mode);
  return MpSeamCall("wlan_set_powersave", STATUS_SUCCESS);
}
NTSTATUS diag_seam_force_sleep(ieee80211_vap* vap, BOOLEAN enable) {
  SetParam(vap, 0x10001, enable);
  return MpSeamCall("wlan_pwrsave_force_sleep", STATUS_SUCCESS);
}
ULONG diag_seam_powersave_state(ieee80211_vap*) { return 0; }
ULONG diag_seam_powersave_next_state(ieee80211_vap*) { return 16; }
NTSTATUS diag_seam_set_wmm_param(ieee80211_vap* vap, ULONG param, ULONG bss, ULONG ac, ULONG value) {
  NTSTATUS status = MpSeamCall("wlan_set_wmm_param", STATUS_SUCCESS);
  // Packs the three selectors into one id: param 2, bss 1 and ac 3 give 0x20213. bss and ac must
  // each stay below 16, or they would run into the neighbouring field. The getter below builds the
  // same id.
  if (NT_SUCCESS(status)) SetParam(vap, 0x20000 | param << 8 | bss << 4 | ac, value);
  return status;
}
NTSTATUS diag_seam_get_wmm_param(ieee80211_vap* vap, ULONG param, ULONG bss, ULONG ac, PULONG value) {
  *value = Param(vap, 0x20000 | param << 8 | bss << 4 | ac);
  return MpSeamCall("wlan_get_wmm_param", STATUS_SUCCESS);
}
VOID diag_seam_set_vap_print_mask(ieee80211_vap* vap, ULONGLONG mask) {
  if (vap != nullptr) vap->iv_debug = mask;
}
VOID diag_seam_get_country_iso(ieee80211_radio*, UCHAR iso[3]) { std::memcpy(iso, g_country, 3); }
NTSTATUS diag_seam_set_countrycode(ieee80211_radio*, const char* code) {
  NTSTATUS status = MpSeamCall("wlan_set_countrycode", STATUS_SUCCESS);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // Noted whatever the status. The 802.11d setter writes the same string, so CountrySet alone does
  // not tell which of the two ran.
  g_country_set = code;
  return status;
}
NTSTATUS diag_seam_set_11d_country(ieee80211_radio*, const char* code) {
  NTSTATUS status = MpSeamCall("wlan_set_11d_country", STATUS_SUCCESS);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_country_set = code;
  return status;
}
VOID diag_seam_update_templates(ieee80211_vap*) { MpSeamCall("wlan_update_templates", 0); }

// ----- 802.11 management ---------------------------------------------------------------------------------------------
VOID diag_seam_scan_table_count_per_channel(ieee80211_vap*, UCHAR* counts, ULONG n) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  for (const auto& [channel, count] : g_scan_counts) {
    // Channel 6 is added to counts[5], on top of what the caller's array already holds, so the
    // caller sets the start values. Channel 0 has no place and is skipped.
    if (channel >= 1 && channel < n) counts[channel - 1] = (UCHAR)(counts[channel - 1] + count);
  }
}

