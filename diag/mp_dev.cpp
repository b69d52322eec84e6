// The diagnostic control device: registration, the request gate and the dispatch of its I/O controls.
#include "diag/mp_dev.h"

#include <cstring>

#include "core/byte_order.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "dfs/dfs.h"
#include "diag/pktlog.h"
#include "diag/tool_cmds.h"
#include "diag/utf_relay.h"
#include "platform/ndis/ndis_bus.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/ndis_nbl.h"
#include "ports/port_services.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

// Gives user-mode tools a control device for version queries, country and power settings, port
// operations, dumps and packet logging. MPRegisterDevice creates the one device object and stores
// the adapter pointer in its extension. MPDispatch counts each request, finds the adapter through
// that extension, checks power and pending-command state, fills a Request and passes it to
// DeviceControl, which picks a handler by control code. Handlers report only through the Request's
// status and info, and MPDispatch completes the IRP once at its end. MPDeregisterDevice
// unpublishes the device and then waits until the request count drains, so the adapter must not be
// freed before it returns.
#define MPDEV_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

namespace {

// Compared with the Oid of the pending property command: while that property is being handled,
// MPDispatch treats the device as not in D0, even if the power state still reads D0.
constexpr ULONG kSetPowerProperty = 0xE4400013u;
constexpr ULONG kGateLine = 2897;
constexpr ULONG kSelfTestRecord = 24;
// Each version reply leaves the first 24 bytes of the buffer alone and puts its data at offset 24:
// 24 + 4 = 28 for software, 24 + 16 = 40 for hardware, 24 + 40 = 64 for the version number.
constexpr ULONG kSwVersionSize = 28, kHwVersionSize = 40, kVersionNumberSize = 64;
// Six address bytes, two zero bytes and two 32-bit words: 6 + 2 + 4 + 4 = 16.
constexpr ULONG kKivrelReply = 16;
// A 32-byte SSID, three RSSI bytes, one zero byte and a 32-bit chain count: 32 + 3 + 1 + 4 = 40.
constexpr ULONG kSsidReply = 40;
// The tool's header ahead of the OID data: the kind at offset 0, the OID at 4 and the data length
// at 12. The data itself starts at 24.
constexpr ULONG kOidRequestHeader = 24;
constexpr ULONG kTgToolSize = 28;
constexpr ULONG kDriverVersionChars = 20;

// Null whenever no device is published. Dispatch threads read it without the control mutex, so
// every access is atomic; it is written only under that mutex.
PDEVICE_OBJECT volatile g_device_object = nullptr;
// Read and written only under the control mutex; it is what NdisDeregisterDeviceEx needs to remove
// the device.
NDIS_HANDLE volatile g_device_handle = nullptr;
// Grows with each create request and is never lowered on close, so it is a running total for the
// log and not the number of open handles.
volatile LONG g_create_count = 0;
// Requests inside the dispatch: a handle opened before the deregistration can still send one, and one that found
// the adapter may be using it. The deregistration waits for them (the adapter goes right after it); the last one
// out after the device is gone signals `g_drained`.
volatile LONG g_requests = 0;
// A notification event, so it stays signalled until MPDeregisterDevice clears it for its next
// wait.
KEVENT g_drained;
bool g_drained_ready = false;  // under the control mutex

// The device object and the request count are a pair: a request counts itself before it looks for the device, the
// deregistration removes the device before it looks at the count, so one of them always sees the other.
PDEVICE_OBJECT DeviceObject() { return __atomic_load_n(&g_device_object, __ATOMIC_SEQ_CST); }

// Must be the last thing a request does, since the adapter may be freed as soon as the count
// reaches zero with the device gone. While the device is still published, reaching zero is
// ordinary idling and signals nothing.
VOID LeaveDispatch() {
  if (InterlockedDecrement(&g_requests) == 0 && DeviceObject() == nullptr) KeSetEvent(&g_drained, 0, FALSE);
}

// The device extension holds a single adapter pointer, written at registration. The caller must
// already be counted in `g_requests`; otherwise the deregistration could see a zero count and let
// the adapter go while the returned pointer is in use.
PADAPTER BoundAdapter() {
  PDEVICE_OBJECT d = DeviceObject();
  auto* ext = d != nullptr ? (PADAPTER*)NdisGetDeviceReservedExtension(d) : nullptr;
  return ext != nullptr ? *ext : nullptr;
}

NIC_DEV* OsDev(PADAPTER a) { return a->pNic != nullptr ? ((PNIC)a->pNic)->sc_osdev : nullptr; }

using namespace byte_order;

// Returns the Oid of the pending task or property command, or 0 when there is no WDI state.
// MPDispatch takes 0 to mean that nothing is pending.
ULONG PendingOid(PADAPTER a, bool task) {
  auto* w = a->pWdiState;
  if (w == nullptr) return 0;
  PWDI_PENDING_CMD cmd = task ? &w->PendingTaskCmd : &w->PendingPropertyCmd;
  return __atomic_load_n(&cmd->Oid, __ATOMIC_ACQUIRE);
}

// One device-control request: its buffers by method, and what it completes with.
struct Request {
  PIRP irp;
  PADAPTER adapter;
  ULONG code;
  ULONG in_len, out_len;
  // Null for METHOD_NEITHER codes, just as `in` and `out` stay null for the other methods. Input
  // and reply share this buffer for buffered codes, so a handler must read what it needs before
  // writing its reply.
  PUCHAR system;  // buffered and direct methods
  PUCHAR in;      // neither: the caller's addresses
  PUCHAR out;
  NTSTATUS status = STATUS_SUCCESS;
  // The byte count completed with the IRP. MPDispatch presets it to the output length for device
  // controls, so a handler that leaves it alone reports the full output length.
  ULONG_PTR info;
  // Can only be TRUE for IOCTL_SET_COUNTRY_CODE, because every other control is refused outside
  // D0.
  BOOLEAN not_d0 = FALSE;
  // The I/O manager sizes a buffered request's system buffer to the longer of its two lengths:
  // with 40 bytes in and 64 out, 64 bytes are usable.
  ULONG SystemSize() const { return in_len > out_len ? in_len : out_len; }
};

ol_cvn_softc* Scn(PADAPTER a) { return MpDevScn(a); }

// Returns nothing, so a handler can leave with `return Fail(...)` and set status and byte count in
// one statement.
VOID Fail(Request& r, NTSTATUS status, ULONG_PTR info) {
  r.status = status;
  r.info = info;
}

// ----- Buffered codes -------------------------------------------------------------------------------------------

VOID SelfTest(Request& r) {
  if (r.system == nullptr) return Fail(r, STATUS_NOT_SUPPORTED, r.in_len);
  r.info = r.in_len;
  if (r.in_len < kSelfTestRecord) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.in_len);
  auto* record = (ftm_self_test_record*)r.system;
  PNIC nic = (PNIC)r.adapter->pNic;
  if (record->operation == 2) {
    r.status = ftm_wlan_Query_SelfTest(record, nic);
  } else if (record->operation == 1) {
    r.status = ftm_wlan_DoSelfTest(record, nic, 0);
  } else {
    r.status = STATUS_NOT_SUPPORTED;
  }
}

// Takes one signed byte and applies it to one band or both. The band codes exclude each other's
// call, so IOCTL_SET_TX_POWER_CAP, which matches neither exclusion, makes both.
VOID TxPowerCap(Request& r) {
  ol_cvn_softc* scn = Scn(r.adapter);
  if (r.in_len < 1 || r.system == nullptr || scn == nullptr) return Fail(r, MPDEV_STATUS_DEVICE_ERROR, r.out_len);
  // The cast to CHAR keeps the sign: a byte of 0xFF becomes -1, not 255.
  LONG cap = (CHAR)r.system[0];
  ieee80211_radio* ic = &scn->radio;
  if (ic->ic_set_txpower != nullptr) {
    if (r.code != IOCTL_SET_TX_POWER_CAP_5G) ic->ic_set_txpower(ic, (ULONG)cap, 0, 1);
    if (r.code != IOCTL_SET_TX_POWER_CAP_2G) ic->ic_set_txpower(ic, (ULONG)cap, 0, 0);
  }
  PCSTR which = r.code == IOCTL_SET_TX_POWER_CAP ? "2G/5G" : r.code == IOCTL_SET_TX_POWER_CAP_2G ? "2G" : "5G";
  MPDEV_LOG("%s: IOCTL_SET_TX_POWER_CAP set %s tx power cap = %d successfully!\n", "MPDispatch", which, cap);
}

// The one control that may arrive outside D0. It then only stores the text and sets
// PendingCountryCode, since the radio cannot be programmed at that point; in D0 it applies the
// country at once.
VOID SetCountry(Request& r) {
  PADAPTER a = r.adapter;
  if (a->DriverMode != 0) {
    MPDEV_LOG("%s: cannot IOCTL_SET_COUNTRY_CODE in UTF mode(%d)!\n", "MPDispatch", a->DriverMode);
    return Fail(r, STATUS_NOT_SUPPORTED, r.out_len);
  }
  if (r.in_len > 3) {
    MPDEV_LOG("%s: Input string length(%d) is too long in IOCTL_SET_COUNTRY_CODE!\n", "MPDispatch", r.in_len);
    return Fail(r, STATUS_BUFFER_OVERFLOW, r.out_len);
  }
  if (r.system == nullptr) return Fail(r, MPDEV_STATUS_DEVICE_ERROR, r.out_len);
  // Four zeroed bytes for at most three of input, so the text is terminated at every accepted
  // length: two bytes "US" give "US" followed by two zeros. This relies on the length check above.
  char code[4] = {};
  std::memcpy(code, r.system, r.in_len);
  // The request still completes with STATUS_SUCCESS here, so the tool cannot tell from the status
  // that its country was ignored. The test comes before the power check, so nothing is stored for
  // later either.
  if (a->disableRegdmnIoctl) {
    MPDEV_LOG("%s: IOCTL_SET_COUNTRY_CODE set country code = %s byPassed!\n", "MPDispatch", code);
    return;
  }
  if (r.not_d0) {
    std::memcpy(a->PendingCountryText, code, 3);
    a->PendingCountryText[3] = '\0';
    // Set after the text, so the flag is not raised before the characters it announces are in
    // place.
    a->PendingCountryCode = 1;
    MPDEV_LOG("%s: Store IOCTL_SET_COUNTRY_CODE = %c%c%c \n", "MPDispatch", code[0], code[1], code[2]);
    return;
  }
  ol_cvn_softc* scn = Scn(a);
  if (scn == nullptr) {
    MPDEV_LOG("%s: IOCTL_SET_COUNTRY_CODE = %s STATUS_IO_DEVICE_ERROR!\n", "MPDispatch", code);
    return Fail(r, MPDEV_STATUS_DEVICE_ERROR, r.out_len);
  }
  r.status = wlan_set_11d_country(&scn->radio, code, 0, 0);
  MPDEV_LOG("%s: IOCTL_SET_COUNTRY_CODE set country code = %s, status: %d!\n", "MPDispatch", code, r.status);
}

// Picks the reply size by code and checks it once, so that the fixed writes at offset 24 below
// stay inside the buffer.
VOID Versions(Request& r) {
  NIC_DEV* osdev = OsDev(r.adapter);
  ULONG need = r.code == IOCTL_GET_SOFTWARE_VERSION   ? kSwVersionSize
               : r.code == IOCTL_GET_HARDWARE_VERSION ? kHwVersionSize
                                                      : kVersionNumberSize;
  if (r.system == nullptr || r.out_len < need || osdev == nullptr) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
  if (r.code == IOCTL_GET_SOFTWARE_VERSION) {
    Put32(r.system + 24, osdev->FirmwareVersion);
    MPDEV_LOG("MPDispatch SOFTWARE_VERSION is:  %08x\n", osdev->FirmwareVersion);
  } else if (r.code == IOCTL_GET_HARDWARE_VERSION) {
    std::memset(r.system + 24, 0, 16);
    // Revision 0x30 is reported as 0x31. The two nibbles are then printed in hex around a dot, so
    // both revisions read "3.1".
    UCHAR rev = osdev->RevisionId == 0x30 ? 0x31 : osdev->RevisionId;
    VkSnprintf((char*)r.system + 24, 8, "%x.%x", rev >> 4, rev & 0xF);
    MPDEV_LOG("MPDispatch HARDWARE_VERSION is: %s\n", (char*)r.system + 24);
  } else {
    MPDEV_LOG("Access to MPDispatch VERSION_NUMBER \n");
    std::memset(r.system + 24, 0, 40);
    WCHAR text[kDriverVersionChars] = {};
    ULONG length = kDriverVersionChars;
    NDIS_STATUS s = MpQueryDriverVersion(r.adapter->MiniportAdapterHandle, text, &length);
    // The length must stay below the 20-character array: at most 19 characters, or 38 bytes, are
    // copied into the 40 zeroed bytes, which leaves a terminating zero for the %ws log below. On
    // failure the reply keeps its zeros.
    if (s == NDIS_STATUS_SUCCESS && length >= 1 && length < kDriverVersionChars) {
      std::memcpy(r.system + 24, text, length * sizeof(WCHAR));
      MPDEV_LOG("MPDispatch VERSION_NUMBER is: %ws\n", (PCWSTR)(r.system + 24));
    } else {
      MPDEV_LOG("MPDispatch VERSION_NUMBER Failed\n");
    }
  }
}

// The tool passes a 32-byte SSID and gets it back with the signal figures of the matching entry in
// port 0's table. The port use must last as long as `match`, which points into that port's record.
VOID SsidRssi(Request& r) {
  if (r.system == nullptr || r.out_len < kSsidReply) return Fail(r, STATUS_BUFFER_OVERFLOW, kSsidReply);
  MpPortUse port0(r.adapter, Port11ReferencePort(r.adapter, 0));
  ieee80211_vap* vap = port0.get() != nullptr ? port0.get()->Vap : nullptr;
  if (vap == nullptr) return Fail(r, MPDEV_STATUS_DEVICE_ERROR, r.out_len);
  const ieee80211_rx_ssid_entry* match = nullptr;
  for (const ieee80211_rx_ssid_entry& e : vap->iv_rx_ssid) {
    // All 32 bytes are compared, so the tool must pad a shorter SSID just as the table does. The
    // loop does not stop at a hit: if two entries match, the later one is used.
    if (std::memcmp(e.ssid, r.system, 32) == 0) match = &e;
  }
  // No match is a success with a zeroed SSID, and that is how the tool recognises it.
  if (match == nullptr) {
    std::memset(r.system, 0, 32);
    r.info = r.out_len;
    return;
  }
  // The figures are copied out before the antenna swap below, which must not alter the table
  // entry.
  UCHAR rssi[3] = {match->rssi[0], match->rssi[1], match->rssi[2]};
  ULONG chains = match->chains;
  NIC_DEV* osdev = OsDev(r.adapter);
  // These device revisions report one chain whatever the table says. With antenna layout 2 the
  // first two figures trade places, so 10-40-0 becomes 40-10-0 and the tool finds the second
  // figure in the first slot.
  if (osdev != nullptr && osdev->DeviceId == 0x42 && (osdev->RevisionId == 0x30 || osdev->RevisionId == 0x31)) {
    chains = 1;
    if (r.adapter->AntennaLayout == 2) {
      UCHAR t = rssi[0];
      rssi[0] = rssi[1];
      rssi[1] = t;
      MPDEV_LOG("B numchains=%d! rssi_ctl %d-%d-%d\n", chains, rssi[0], rssi[1], rssi[2]);
    } else {
      MPDEV_LOG("A numchains=%d! rssi_ctl %d-%d-%d\n", chains, rssi[0], rssi[1], rssi[2]);
    }
  }
  std::memcpy(r.system + 32, rssi, 3);
  r.system[35] = 0;
  Put32(r.system + 36, chains);
  r.info = kSsidReply;
}

// The request is copied to the stack first because the reply is written over the same system
// buffer; the dispatcher could otherwise overwrite input it has yet to read.
VOID WmiLog(Request& r) {
  if (r.system == nullptr || r.in_len < WMI_LOG_REQUEST_SIZE) return Fail(r, MPDEV_STATUS_BAD_LENGTH, 0);
  UCHAR request[WMI_LOG_REQUEST_SIZE];
  std::memcpy(request, r.system, sizeof(request));
  ULONG n = 0;
  BOOLEAN ok = WMI_LogDispatch(r.adapter, request, r.in_len, r.system, r.out_len, &n);
  r.status = ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  r.info = n;
}

// The first word selects the DFS operation and the rest is its argument: 12 bytes of input give
// the operation and 8 bytes of argument. The reply starts at offset 0 of the same buffer, over the
// operation word. Any nonzero result is folded into MPDEV_STATUS_DFS_FAILED.
VOID DfsControl(Request& r) {
  if (r.system == nullptr || r.in_len < 4) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
  MPDEV_LOG("MP_DEV: port, dsf \n");
  ol_cvn_softc* scn = Scn(r.adapter);
  if (scn == nullptr) return Fail(r, MPDEV_STATUS_DEVICE_ERROR, r.out_len);
  ULONG out_size = r.out_len;
  NTSTATUS s = dfs_control(&scn->radio, Le32(r.system), r.system + 4, r.in_len - 4, r.system, &out_size);
  r.status = s != 0 ? MPDEV_STATUS_DFS_FAILED : STATUS_SUCCESS;
}

// Wraps a tool message in an NDIS OID request and runs it through MPRequest, with the data in
// place behind the 24-byte header. A query's result therefore overwrites the data the tool sent.
VOID WlanToolMsg(Request& r) {
  PADAPTER a = r.adapter;
  if (a->DriverMode != 0) {
    MPDEV_LOG("%s: cannot IOCTL_WLANTOOL_MSG in driver!\n", "MPDispatch");
    MPDEV_LOG("%s: cannot IOCTL_WLANTOOL_MSG in driver mode(%d)!\n", "MPDispatch", a->DriverMode);
    return Fail(r, STATUS_NOT_SUPPORTED, r.out_len);
  }
  if (r.system == nullptr || r.in_len < kOidRequestHeader) return;
  ULONG kind = Le32(r.system), oid = Le32(r.system + 4), length = Le32(r.system + 12);
  NDIS_OID_REQUEST req = {};
  req.Header.Type = 0x96;
  req.Header.Revision = 1;
  req.Header.Size = 248;
  if (kind == 0) {
    req.RequestType = NdisRequestQueryInformation;
  } else if (kind == 1) {
    req.RequestType = NdisRequestSetInformation;
  } else if (kind == 2) {
    req.RequestType = NdisRequestMethod;
  } else {
    return Fail(r, STATUS_UNSUCCESSFUL, r.out_len);
  }
  // The request runs on port 0's record: a use of the port keeps it listed (its deletion, a change of its type
  // and the adapter's close wait for the use) until the request is over. The OIDs that would replace the record
  // themselves are the resets refused below.
  MpPortUse port0(a, Port11ReferencePort(a, 0));
  if (port0.get() == nullptr) return Fail(r, MPDEV_STATUS_DEVICE_ERROR, r.out_len);
  // The header check above guarantees at least 24 bytes, so this subtraction cannot wrap. With 40
  // bytes in and 64 out, a data length up to 64 - 24 = 40 is accepted.
  if (length > r.SystemSize() - kOidRequestHeader) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
  // The request lives on this stack and the tool is answered when it returns: an OID the driver answers later (a
  // reset) would be completed after the frame is gone, so it is refused before it starts.
  if (MpOidCompletesLater(oid)) {
    MPDEV_LOG("%s: IOCTL_WLANTOOL_MSG cannot carry oid 0x%x, it is answered later\n", "MPDispatch", oid);
    return Fail(r, STATUS_NOT_SUPPORTED, r.out_len);
  }
  req.PortNumber = 0;
  PVOID info = r.system + kOidRequestHeader;
  // A method request uses one length for both directions, since its input and output are the same
  // bytes.
  if (kind == 2) {
    req.DATA.METHOD_INFORMATION.Oid = oid;
    req.DATA.METHOD_INFORMATION.InformationBuffer = info;
    req.DATA.METHOD_INFORMATION.InputBufferLength = length;
    req.DATA.METHOD_INFORMATION.OutputBufferLength = length;
  } else {
    req.DATA.QUERY_INFORMATION.Oid = oid;
    req.DATA.QUERY_INFORMATION.InformationBuffer = info;
    req.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  }
  // The tool sees one failure code for every NDIS status other than success; the exact status is
  // not passed back.
  if (MPRequest(a, &req) != NDIS_STATUS_SUCCESS) r.status = STATUS_UNSUCCESSFUL;
}

VOID TgToolCmd(Request& r) {
  if (r.system == nullptr) {
    MPDEV_LOG("%s: NULL pointer (0x%X)\n", "MPDispatch", 0);
    return Fail(r, STATUS_UNSUCCESSFUL, r.out_len);
  }
  if (r.in_len < kTgToolSize) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
  ULONG oid = Le32(r.system + 4);
  MPDEV_LOG("IOCTL_TGTOOL_CMD_MSG, oid:0x%x\n", oid);
  // The OR masks out the top byte, so 0x00000065 and 0x12000065 both match while 0x00010065 does
  // not. Other OIDs are logged and complete with success, without effect.
  if ((oid | 0xFF000000u) == 0xFF000065u) {
    r.adapter->RestoreUserPriority = r.system[24];
    MPDEV_LOG("needRestoreUserPriority:%d\n", r.adapter->RestoreUserPriority);
  }
}

// Input comes from the system buffer and output goes through the request's MDL, so the two do not
// overlap. Without an MDL the command runs with no output buffer and a length of 0.
VOID RadioTest(Request& r) {
  if (r.system == nullptr) return;
  PUCHAR out = nullptr;
  if (r.irp->MdlAddress != nullptr) {
    out = (PUCHAR)MmGetSystemAddressForMdlSafe(r.irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
    if (out == nullptr) return Fail(r, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  ULONG length = out != nullptr ? r.out_len : 0;
  r.status = ol_cvn_radio_test_cmd(OsDev(r.adapter), r.system, r.in_len, out, &length);
  // The command updates `length`, so the tool is told how much was written and not how much it
  // offered.
  r.info = length;
}

// ----- Neither-method codes (caller addresses, probed by the dispatch) ---------------------------------------------

VOID ReadPciConfig(Request& r) {
  if (r.in == nullptr || r.out == nullptr || r.in_len < 4 || r.out_len < 4) return Fail(r, STATUS_BUFFER_OVERFLOW, 0);
  ULONG offset = Le32(r.in);
  if (offset % 4 != 0 || !diag_pci_range_ok(offset, 4)) return Fail(r, STATUS_INVALID_PARAMETER, 0);
  ULONG value = 0;
  NIC_DEV* osdev = OsDev(r.adapter);
  if (osdev != nullptr) NdisMGetBusData(osdev->NdisHandle, PCI_WHICHSPACE_CONFIG, offset, &value, 4);
  Put32(r.out, value);
  r.info = 4;
}

// One code reads the station's address and the other switches the feature on every port that has a
// Vap. Each port is held by a use for one pass of the loop, so no reference outlives its step.
VOID Kivrel(Request& r) {
  if (!r.adapter->KivrelEnable) return Fail(r, MPDEV_STATUS_FEATURE_OFF, r.out_len);
  if (r.code == IOCTL_GET_KIVREL_STATION) {
    if (r.out == nullptr || r.out_len < kKivrelReply) return Fail(r, STATUS_BUFFER_OVERFLOW, kKivrelReply);
    for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
      MpPortUse use(r.adapter, Port11ReferencePort(r.adapter, i));
      PMP_PORT p = use.get();
      // The first station port wins: the break below ends the search once its address is written.
      if (p == nullptr || p->PortType != EXTSTA_PORT) continue;
      std::memcpy(r.out, p->CurrentMacAddress, 6);
      r.out[6] = r.out[7] = 0;
      Put32(r.out + 8, 2);
      Put32(r.out + 12, 0);
      break;
    }
    r.info = kKivrelReply;
    return;
  }
  if (r.in == nullptr || r.in_len < 1) return Fail(r, STATUS_BUFFER_OVERFLOW, 0);
  // Only the byte value 1 switches on; 0, 2 and everything else switch off.
  ULONG on = r.in[0] == 1 ? 1 : 0;
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    MpPortUse use(r.adapter, Port11ReferencePort(r.adapter, i));
    if (use.get() != nullptr && use.get()->Vap != nullptr) wlan_set_param(use.get()->Vap, 116, on);
  }
  r.info = 0;
}

// Both lengths must equal the structure sizes exactly, so a tool built with another layout is
// refused before anything is read.
VOID GenPrivCmd(Request& r) {
  if (MpAdapterTestStatus(r.adapter, MP_ADAPTER_POWER_TRANSITION | MP_ADAPTER_TARGET_RECOVERY)) {
    MPDEV_LOG("MPDEV: Discard the GEN_PRIV_CMD, The adapter status = %d\n", ReadAcquire(&r.adapter->AdapterStatus));
    return Fail(r, STATUS_UNSUCCESSFUL, r.out_len);
  }
  if (r.in == nullptr || r.out == nullptr || r.in_len != sizeof(MPDEV_REQUEST) || r.out_len != sizeof(MPDEV_REPLY)) {
    return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
  }
  // The caller's buffers are read once: the interpreter works on copies.
  MPDEV_REQUEST request;
  std::memcpy(&request, r.in, sizeof(request));
  // Zeroed so that fields the interpreter leaves unset do not carry stack contents to the tool.
  // The reply goes back even when the status is a failure.
  MPDEV_REPLY reply = {};
  r.status = MpDevGenPrivCmd(r.adapter, &request, &reply);
  std::memcpy(r.out, &reply, sizeof(reply));
  r.info = sizeof(MPDEV_REPLY);
}

// Starting a dump takes a named option with parameters. The other two codes pass a record both
// ways: the tool's copy is read into driver memory, worked on there and written back whole.
VOID Dump(Request& r) {
  if (r.code == IOCTL_DUMP_START) {
    if (r.in == nullptr || r.in_len != MPDEV_DUMP_REQUEST_SIZE) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
    MPDEV_DUMP_REQUEST request;
    std::memcpy(&request, r.in, sizeof(request));
    const mpdev_dump_option* o = MpDevFindDumpOption(request.name);
    if (o == nullptr) return Fail(r, STATUS_INVALID_PARAMETER, r.out_len);
    // The parameter count must be exactly what the named option takes, since the dump is started
    // from the request as it stands.
    if (request.params != o->params) {
      MPDEV_LOG("MPDEV: input param num(%d) but need num(%d)\n", request.params, o->params);
      return Fail(r, STATUS_INVALID_PARAMETER, r.out_len);
    }
    r.status = adapt_dump_start(r.adapter, o->id, &request);
    return;
  }
  const ULONG size = sizeof(MPDEV_DUMP_RECORD);
  if (r.in == nullptr || r.out == nullptr || r.in_len != size || r.out_len != size) {
    return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
  }
  auto* record = (MPDEV_DUMP_RECORD*)MpAllocateMemory(nullptr, size, VK_TAG('C', 'v', 'n', 'M'), 16, __func__,
                                                      __LINE__, 0);
  if (record == nullptr) return Fail(r, STATUS_INSUFFICIENT_RESOURCES, r.out_len);
  std::memcpy(record, r.in, size);
  if (r.code == IOCTL_GET_REGDOMAIN_CHANINFO) {
    // One byte longer than the 16 copied, because the record's name need not be terminated and is
    // printed with %s.
    char name[17] = {};
    std::memcpy(name, record->name, 16);
    MPDEV_LOG("MPDEV: cmd(%s)\n", name);
    r.status = adapt_get_regdomain_chaninfo(r.adapter, record);
  } else {
    const mpdev_dump_option* o = MpDevFindDumpOption(record->name);
    r.status = o == nullptr ? STATUS_INVALID_PARAMETER : adapt_dump_data(r.adapter, o->id, record);
  }
  // The record goes back even when the option was not found or the dump failed; the status tells
  // the tool whether to use it.
  std::memcpy(r.out, record, size);
  MpFreeMemory(record);
}

// The exchange hands the pointer to one caller alone, so two racing stops or starts cannot both
// release the same event reference.
VOID DropPktlogEvent(PADAPTER a) {
  auto event = (PKEVENT)InterlockedExchangePointer((PVOID*)&a->PktlogEvent, nullptr);
  if (event != nullptr) ObDereferenceObject(event);
}

// The first input word selects the command. The adapter holds one referenced event: a start
// replaces it and a stop releases it. Without registered log operations the commands do nothing
// and still succeed.
VOID Pktlog(Request& r) {
  if (r.in == nullptr || r.in_len < 4) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
  ol_cvn_softc* scn = Scn(r.adapter);
  const pktlog_tool_ops* ops = g_pktlog_tool_ops;
  ULONG written = 0, needed = 0;
  switch (Le32(r.in)) {
    case MPDEV_PKTLOG_START: {
      if (r.out == nullptr || r.out_len < 8) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
      // The earlier event is released before the new handle is looked at, so a start with handle
      // 0, or with one that cannot be referenced, leaves the adapter without an event.
      DropPktlogEvent(r.adapter);
      // For this command the output buffer is read: it carries an 8-byte event handle. The copy
      // avoids an unaligned access, as the probe asks for byte alignment only.
      ULONGLONG handle;
      std::memcpy(&handle, r.out, 8);
      if (handle != 0) {
        PVOID event = nullptr;
        // Passing the requestor's mode makes the object manager check a user handle's type and
        // access rights. The reference taken here belongs to PktlogEvent until DropPktlogEvent
        // releases it. A failed lookup is only logged, and logging still starts.
        if (NT_SUCCESS(ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                 r.irp->RequestorMode, &event, nullptr))) {
          InterlockedExchangePointer((PVOID*)&r.adapter->PktlogEvent, event);
        } else {
          MPDEV_LOG("%s: obtain event object fail", "MPDispatch");
        }
      }
      r.status = ops != nullptr ? ops->start(scn, 0) : STATUS_SUCCESS;
      return;
    }
    case MPDEV_PKTLOG_READ_HEADER:
    case MPDEV_PKTLOG_READ_DATA: {
      bool data = Le32(r.in) == MPDEV_PKTLOG_READ_DATA;
      if (ops != nullptr && r.out != nullptr) {
        r.status = (data ? ops->read_data : ops->read_header)(scn, r.out, r.out_len, &needed, &written);
      }
      // Set even when nothing was read: `written` starts at 0, so the tool gets a zero count and
      // not the preset output length.
      r.info = written;
      PKEVENT event = __atomic_load_n(&r.adapter->PktlogEvent, __ATOMIC_ACQUIRE);
      // Reading data clears the event, so the tool's next wait blocks until it is set again.
      // Reading the header leaves it as it is.
      if (data && event != nullptr) KeResetEvent(event);
      return;
    }
    case MPDEV_PKTLOG_SET_SIZE:
      if (r.out == nullptr || r.out_len < 4) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
      r.status = ops != nullptr ? ops->set_size(scn, (LONG)Le32(r.out)) : STATUS_SUCCESS;
      return;
    case MPDEV_PKTLOG_STOP:
      // The log is stopped before the event reference is dropped.
      r.status = ops != nullptr ? ops->stop(scn) : STATUS_SUCCESS;
      DropPktlogEvent(r.adapter);
      return;
    default:
      return;
  }
}

VOID ShutdownGo(Request& r) {
  if (r.system == nullptr || r.in_len < 4) return Fail(r, MPDEV_STATUS_BAD_LENGTH, r.out_len);
  MpShutdownGo(r.adapter, Le32(r.system));
}

// Buffered and direct codes are handled first and return. Only METHOD_NEITHER codes reach the
// second switch, inside the try block, since their handlers touch the caller's own addresses. An
// unknown code completes with the preset success status.
VOID DeviceControl(Request& r) {
  const ULONG method = METHOD_FROM_CTL_CODE(r.code);
  // Limited to METHOD_BUFFERED because a direct method's system buffer holds the input only, and
  // its output length describes the MDL. With 4 bytes in and 64 out, bytes 4 to 63 are cleared.
  if (method == METHOD_BUFFERED && r.system != nullptr && r.out_len > r.in_len) {
    // Every byte that goes back to the caller is input, reply or zero.
    std::memset(r.system + r.in_len, 0, r.out_len - r.in_len);
  }
  switch (r.code) {
    case IOCTL_SELF_TEST: return SelfTest(r);
    case IOCTL_SET_TX_POWER_CAP:
    case IOCTL_SET_TX_POWER_CAP_2G:
    case IOCTL_SET_TX_POWER_CAP_5G: return TxPowerCap(r);
    case IOCTL_SET_COUNTRY_CODE: return SetCountry(r);
    case IOCTL_GET_SOFTWARE_VERSION:
    case IOCTL_GET_HARDWARE_VERSION:
    case IOCTL_GET_VERSION_NUMBER: return Versions(r);
    case IOCTL_GET_SSID_RSSI: return SsidRssi(r);
    case IOCTL_WMI_LOG: return WmiLog(r);
    case IOCTL_SHUTDOWN_GO: return ShutdownGo(r);
    case IOCTL_DFS_CONTROL: return DfsControl(r);
    case IOCTL_WLANTOOL_MSG: return WlanToolMsg(r);
    case IOCTL_TGTOOL_CMD_MSG: return TgToolCmd(r);
    case IOCTL_RADIO_TEST_CMD: return RadioTest(r);
    case IOCTL_INDICATE_CAN_SUSTAIN_AP: ApIndicateCanSustainAp(r.adapter); return;
    default: break;
  }
  if (method != METHOD_NEITHER) return;
  try {
    // Kernel callers pass kernel addresses, which the probes would reject. Probing checks the
    // range once; the pages can still vanish later, so the handlers have to run inside the same
    // try block.
    if (r.irp->RequestorMode == UserMode) {
      ProbeForRead(r.in, r.in_len, 1);
      ProbeForWrite(r.out, r.out_len, 1);
    }
    switch (r.code) {
      case IOCTL_READ_PCI_CONFIG: return ReadPciConfig(r);
      case IOCTL_GET_KIVREL_STATION:
      case IOCTL_SET_KIVREL: return Kivrel(r);
      case IOCTL_GEN_PRIV_CMD: return GenPrivCmd(r);
      case IOCTL_DUMP_START:
      case IOCTL_DUMP_DATA:
      case IOCTL_GET_REGDOMAIN_CHANINFO: return Dump(r);
      case IOCTL_PKTLOG: return Pktlog(r);
      default: return;
    }
  } catch (const NtStructuredException& e) {
    // A fault on a caller address ends the request with the exception's code and no bytes
    // returned, in place of whatever the handler had set.
    Fail(r, e.code, 0);
  }
}

}  // namespace

// The control mutex keeps registration and deregistration apart. If a device already exists, it
// stays bound to the adapter it was registered with and the call returns success.
NDIS_STATUS MPRegisterDevice(NDIS_HANDLE MiniportDriverHandle, PADAPTER Adapter, PKMUTEX Mutex) {
  KeWaitForSingleObject(Mutex, Executive, KernelMode, FALSE, nullptr);
  if (!g_drained_ready) {
    // Before the first device exists no request can reach the dispatch.
    KeInitializeEvent(&g_drained, NotificationEvent, FALSE);
    g_drained_ready = true;
  }
  MPDEV_LOG("MP_DEV: Register Start, Driver_Handler(%X), DEV_Handler(%X) \n",
            (ULONG)(ULONG_PTR)MiniportDriverHandle, (ULONG)(ULONG_PTR)g_device_handle);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (DeviceObject() == nullptr) {
    // Entries not set here stay null; all six handled request types go to MPDispatch.
    static PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    dispatch[IRP_MJ_CREATE] = dispatch[IRP_MJ_CLOSE] = dispatch[IRP_MJ_READ] = dispatch[IRP_MJ_WRITE] =
        dispatch[IRP_MJ_DEVICE_CONTROL] = dispatch[IRP_MJ_CLEANUP] = MPDispatch;
    UNICODE_STRING name = {}, link = {}, sddl = {};
    RtlInitUnicodeString(&name, (PCWSTR)MPDEV_DEVICE_NAME);
    RtlInitUnicodeString(&link, (PCWSTR)MPDEV_LINK_NAME);
    RtlInitUnicodeString(&sddl, (PCWSTR)MPDEV_SDDL);
    NDIS_DEVICE_OBJECT_ATTRIBUTES attrs = {};
    attrs.Header.Type = NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES;
    attrs.Header.Revision = NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attrs.Header.Size = NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attrs.DeviceName = &name;
    attrs.SymbolicName = &link;
    attrs.MajorFunctions = dispatch;
    attrs.ExtensionSize = sizeof(PADAPTER);
    attrs.DefaultSDDLString = &sddl;
    PDEVICE_OBJECT object = nullptr;
    NDIS_HANDLE handle = nullptr;
    status = NdisRegisterDeviceEx(MiniportDriverHandle, &attrs, &object, &handle);
    if (status == NDIS_STATUS_SUCCESS) {
      *(PADAPTER*)NdisGetDeviceReservedExtension(object) = Adapter;
      g_device_handle = handle;
      // Published last, once the extension holds the adapter, because BoundAdapter reads the
      // extension as soon as it sees the object. A request arriving before this store finds no
      // device and gets a device error.
      __atomic_store_n(&g_device_object, object, __ATOMIC_SEQ_CST);
    }
  } else if (NdisGetDeviceReservedExtension(DeviceObject()) == nullptr) {
    status = STATUS_UNSUCCESSFUL;
  }
  KeReleaseMutex(Mutex, FALSE);
  MPDEV_LOG("MP_DEV: Register UserSpace Stack, Status (%d) \n", status);
  return status;
}

// Waits with the mutex held, so code running inside the dispatch must not take that mutex or
// neither side would finish.
VOID MPDeregisterDevice(PADAPTER, PKMUTEX Mutex) {
  KeWaitForSingleObject(Mutex, Executive, KernelMode, FALSE, nullptr);
  PDEVICE_OBJECT object = DeviceObject();
  if (g_device_handle != nullptr && object != nullptr && NdisGetDeviceReservedExtension(object) != nullptr) {
    // Cleared before the device is unpublished. If it came after, the last request could leave and
    // signal in between, the clear would erase that signal and a later wait might never end.
    KeClearEvent(&g_drained);
    __atomic_store_n(&g_device_object, (PDEVICE_OBJECT) nullptr, __ATOMIC_SEQ_CST);
    NdisDeregisterDeviceEx(g_device_handle);
    g_device_handle = nullptr;
    // Requests already inside may hold the adapter, which its teardown frees next.
    if (__atomic_load_n(&g_requests, __ATOMIC_SEQ_CST) != 0) {
      KeWaitForSingleObject(&g_drained, Executive, KernelMode, FALSE, nullptr);
    }
  }
  KeReleaseMutex(Mutex, FALSE);
}

// The checks run in a fixed order: adapter present, target not suspended, no task command pending,
// device in D0. The country code skips the suspend check and is deferred by the D0 check, but a
// pending task refuses it too. Create, close and the other non-control requests complete with
// success without reaching a handler.
NTSTATUS MPDispatch(PDEVICE_OBJECT, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  InterlockedIncrement(&g_requests);
  PADAPTER a = BoundAdapter();
  if (a == nullptr) {
    Irp->IoStatus.Status = MPDEV_STATUS_DEVICE_ERROR;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    LeaveDispatch();
    return MPDEV_STATUS_DEVICE_ERROR;
  }
  const UCHAR major = stack->MajorFunction;
  // For other major functions these parameter bytes mean something else; the value is then only
  // logged, as `gated` and the handlers depend on `control`.
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const bool control = major == IRP_MJ_DEVICE_CONTROL;
  const bool gated = control && code != IOCTL_SET_COUNTRY_CODE;
  const bool check_d3 = MpDevicePowerState(a) != MP_DEVICE_POWER_D0;
  MpLogPrint(1, nullptr, nullptr, "MPDispatch: MajorFunction=0x%x, DevIoControl=0x%x, checkD3 =%d.\n", major, code,
             check_d3);
  Request r{Irp, a, code, stack->Parameters.DeviceIoControl.InputBufferLength,
            stack->Parameters.DeviceIoControl.OutputBufferLength};
  r.info = control ? r.out_len : 0;
  if (gated) {
    // Raised before the suspend check and lowered after completion. Every path from here runs
    // through `complete`, so the two stay paired.
    InterlockedIncrement(&a->DispatchCount);
    // Nothing touches the target while the transport has suspended it.
    bool suspended = !MpAdapterTestStatus(a, MP_ADAPTER_POWER_TRANSITION) &&
                     MpAdapterTestStatus(a, MP_ADAPTER_TARGET_SUSPENDED) &&
                     ((a->MiniportState == MP_MINIPORT_STATE_PAUSED && MpAdapterTestStatus(a, MP_ADAPTER_POWER_PAUSED)) ||
                      MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_POWEROFF_STATE | MP_ADAPTER_PS_D3_WOW_STATE));
    if (suspended) {
      MPDEV_LOG("%s: line %d. status = %08x \n", "MPDispatch", kGateLine, ReadAcquire(&a->AdapterStatus));
      Fail(r, MPDEV_STATUS_DEVICE_ERROR, r.out_len);
      goto complete;
    }
  }
  if (major == IRP_MJ_CREATE) {
    LONG n = InterlockedIncrement(&g_create_count);
    MPDEV_LOG("MP_DEV: port created (%d) times (%s)(%s)\n", n, "date not available", "time not available");
    goto complete;
  }
  if (!control) goto complete;
  if (ULONG task = PendingOid(a, true); task != 0) {
    MPDEV_LOG("MPDispatch: ignore DevIoControl=0x%x when Pending WdiTaskCommand : 0x%x!\n", code, task);
    Fail(r, MPDEV_STATUS_NOT_STABLE, r.out_len);
    goto complete;
  }
  // A device still reading D0 counts as unstable once a power change is pending, because the state
  // could change under the handler.
  if (check_d3 || PendingOid(a, false) == kSetPowerProperty) {
    if (gated) {
      MPDEV_LOG("MPDispatch: ignore DevIoControl=0x%x when not in stable state!\n", code);
      Fail(r, MPDEV_STATUS_NOT_STABLE, r.out_len);
      goto complete;
    }
    r.not_d0 = TRUE;
  }
  MpLogPrint(1, nullptr, nullptr, "IRP_MJ: DevIoControl=0x%x, checkD3 =%d, NonD0 =%d. \n", code, check_d3, r.not_d0);
  if (METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER) {
    r.in = (PUCHAR)stack->Parameters.DeviceIoControl.Type3InputBuffer;
    r.out = (PUCHAR)Irp->UserBuffer;
  } else {
    r.system = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  }
  DeviceControl(r);
complete:
  Irp->IoStatus.Status = r.status;
  Irp->IoStatus.Information = r.info;
  // The IRP belongs to the I/O manager after this call, so the status returned below comes from
  // the Request and not from the IRP.
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  // Must come before LeaveDispatch, after which the adapter may already be freed.
  if (gated) InterlockedDecrement(&a->DispatchCount);
  const NTSTATUS status = r.status;
  LeaveDispatch();
  return status;
}

// Stops the active Wi-Fi Direct group owner port. The port use keeps the record alive across the
// stop and the indications; without such a port nothing happens.
VOID MpShutdownGo(PADAPTER Adapter, ULONG Indicate) {
  MpPortUse use(Adapter, Port11ReferenceActivePortByPortType(Adapter, WFDGO_PORT));
  PMP_PORT go = use.get();
  if (go == nullptr) {
    MPDEV_LOG("%s, MpShutdownGo could not find GO port.\n", "MpShutdownGo");
    return;
  }
  static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Under the port mutex, as the platform's own stop: a step of a coexistence move runs wholly before or after it.
  KeWaitForSingleObject(&go->PortMutex, Executive, KernelMode, FALSE, nullptr);
  // The broadcast address stands for all peers, and they are disassociated before the access point
  // that would carry the frames is stopped.
  Ap11WdiDisassocPeerRequest(go, kBroadcast);
  NDIS_STATUS s = Ap11StopAp(go);
  KeReleaseMutex(&go->PortMutex, FALSE);
  if (s != NDIS_STATUS_SUCCESS) {
    MPDEV_LOG("%s, MpShutdownGo stop ap failed with reason %d.\n", "MpShutdownGo", s);
    return;
  }
  // Indicated only after a successful stop and with the port mutex released, so the platform is
  // not called while the port is locked. The can-sustain indication follows only when Indicate is
  // exactly 1.
  ApIndicateStopAp(go, 0xFF000000u);
  if (Indicate == 1) ApIndicateCanSustainAp(Adapter);
}
