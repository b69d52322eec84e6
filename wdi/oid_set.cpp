// The set and method handlers of the OIDs outside WDI messages: standard dot11 and NDIS settings applied to the
// port's vap, radio, station role or NIC layer, the driver's private set OIDs, and the method OIDs (dot11 reset, the
// vendor extension, the receive-sensitivity list, the BSS list, the protocol-offload list). An OID nobody handles
// gets 0xC0010017.
#include <cstring>

#include "core/log.h"
#include "core/print_ctrl.h"
#include "ports/nic_accessors.h"
#include "ports/nic_neighbours.h"
#include "ports/port.h"
#include "ports/port_roles.h"
#include "umac/core/country.h"
#include "umac/core/radio.h"
#include "umac/core/rates.h"
#include "umac/core/osdev.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "ports/nic_power.h"
#include "wdi/oid_handlers.h"
#include "wdi/scan_requests.h"
#include "core/device_power.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_port_tasks.h"
#include "wdi/oid_entry.h"

namespace {

// These codes are returned or compared as raw NDIS_STATUS values, so callers see the exact bits.
// MP_DIAG_MODE_REFUSED has no error-severity bits set, yet it differs from NDIS_STATUS_SUCCESS, so
// the final check in MpSetInformationBuffer still logs it as a refusal.
#define NDIS_STATUS_DOT11_MEDIA_IN_USE ((NDIS_STATUS)0xC0232001L)
#define NDIS_STATUS_PHY_ID_UNSUPPORTED ((NDIS_STATUS)0xC0001114L)
#define MP_DIAG_MODE_REFUSED ((NDIS_STATUS)0x00010003L)
// The MP_VAP_PARAM numbers are handed to wlan_set_param as its parameter selector, so they have to
// agree with the numbering that function uses.
#define MP_VAP_PARAM_RTS_THRESHOLD 10u
#define MP_VAP_PARAM_FRAG_THRESHOLD 11u
#define MP_VAP_PARAM_MULTI_DOMAIN 21u
#define MP_VAP_PARAM_WMM_PS_BYTE 33u
// Both the width of the name field and the offset of the length word that follows it in a
// print-control request.
#define MP_PRINT_NAME_FIELD 64u

// One set request: the caller's buffer and the two counts.
struct SetRequest {
  PMP_PORT port;
  PUCHAR buffer;
  // Zero whenever buffer is null, because MpSetInformationBuffer forces it, so the two can be
  // passed on together.
  ULONG length;
  PULONG read;
  PULONG needed;
  bool quiet = false;  // the refusal returns without the result line

  // Returns true when the request must be refused. A null buffer counts as short whatever length
  // says. needed is written only on that path: with length 3 and size 4 it becomes 4 and the
  // handler returns its own status code.
  bool Short(ULONG size) {
    if (buffer != nullptr && length >= size) return false;
    *needed = size;
    return true;
  }
  // Copies through memcpy because the caller's buffer need not be aligned. There is no bounds
  // check here, so Short must already have passed for at least at + 4 bytes.
  ULONG U32(ULONG at = 0) const {
    ULONG v;
    std::memcpy(&v, buffer + at, 4);
    return v;
  }
  PNIC Nic() const { return (PNIC)port->Adapter->pNic; }
};

// Only logs; the handler still picks the status, since the length error code differs from one OID
// to another.
void BadLength(ULONG Given, ULONG Wanted) {
  MP_LOG(MP_DBG_OID, 1, "Bad Buf Len. Given=%d, Reqd=%d.\n", Given, Wanted);
}

// Logs the absent vap and yields the status, so a handler can refuse in a single return statement.
NDIS_STATUS OidSetNoVap(PMP_PORT Port, PCSTR Function) {
  MP_LOG(MP_DBG_OID, 1, "%s: Port=%u ********* VAP is not exist **********\n", Function, Port->PortNumber);
  return NDIS_STATUS_INVALID_DEVICE_STATE;
}

// A threshold set on a vap parameter: needs 4 (0xC0010014), a vap, and a value in [Low, High].
NDIS_STATUS SetThreshold(SetRequest& r, PCSTR Function, ULONG Parameter, ULONG Low, ULONG High) {
  // Length is tested before the vap, so a short buffer on a port without a vap reports the length
  // error and fills needed.
  if (r.Short(4)) return NDIS_STATUS_INVALID_LENGTH;
  if (r.port->Vap == nullptr) return OidSetNoVap(r.port, Function);
  ULONG value = r.U32();
  // Both ends are accepted: for the fragmentation range 256 to 2346, 256 and 2346 pass while 255
  // and 2347 are refused. A refused value leaves the vap parameter and the read count untouched.
  if (value < Low || value > High) return NDIS_STATUS_INVALID_DATA;
  wlan_set_param(r.port->Vap, Parameter, value);
  *r.read = 4;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SetMultiDomainEnabled(SetRequest& r) {
  // Here the vap is tested before the length, the reverse of SetThreshold, so a short buffer
  // without a vap gets the device-state error.
  if (r.port->Vap == nullptr) return OidSetNoVap(r.port, "MpSetMultiDomainCapabilityEnabled");
  if (r.Short(1)) return NDIS_STATUS_BUFFER_OVERFLOW;
  *r.read = 1;
  // The port's scan request is updated first. If that fails its status is returned and the vap
  // parameter keeps its old value, although the byte is already counted as read.
  NDIS_STATUS scan = MpUpdatePortScanRequest(r.port, "MpSetMultiDomainCapabilityEnabled");
  if (scan != NDIS_STATUS_SUCCESS) return scan;
  // The raw byte is passed on, not reduced to 0 or 1.
  wlan_set_param(r.port->Vap, MP_VAP_PARAM_MULTI_DOMAIN, r.buffer[0]);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SetRegDomain(SetRequest& r, bool Private) {
  // The domain can change only while the port is in its INIT state; this comes before the length
  // test, so needed stays 0 when the state is wrong.
  if (Port11GetState(r.port) != MP_PORT_STATE_INIT) return NDIS_STATUS_INVALID_DEVICE_STATE;
  if (r.Short(4)) return NDIS_STATUS_INVALID_LENGTH;
  *r.read = 4;
  // The standard OID goes through the same state and length checks and has its 4 bytes counted,
  // but is then declined. Only the private OIDs go on to change the radio.
  if (!Private) return NDIS_STATUS_NOT_SUPPORTED;
  // Only the low 16 bits of the value reach the radio: 0x00010348 is applied as 0x0348.
  if (r.port->Scn != nullptr) wlan_set_regdomain(r.port->Scn, (USHORT)r.U32(), 0, 0, 0, 0);
  return NDIS_STATUS_SUCCESS;
}

// The private pair (selector 0 or 1, value) of 0xFF000023 and 0xFF00002F; the NIC layer's answer is the result.
NDIS_STATUS SetSelectorPair(SetRequest& r, bool Limited) {
  if (r.Short(8)) return NDIS_STATUS_BUFFER_OVERFLOW;
  ULONG selector = r.U32(), value = r.U32(4);
  if (selector > 1) return NDIS_STATUS_INVALID_DATA;
  // The limit is tested before doubling, so the NIC layer receives at most 100 from the limited
  // variant.
  if (Limited && value > 50) return NDIS_STATUS_INVALID_DATA;
  *r.read = 8;
  // The selector sits in a different argument position in the two calls: third after the NIC in
  // the first, second in the other. Keep that in mind before merging them.
  return Limited ? Hw11PrivateOidParamSet3(r.Nic(), value * 2, 0, selector, 0, 0)
                 : Hw11PrivateOidParamSet4(r.Nic(), value * 2, selector, 0, 0, 0);
}

// Print control by module name: a 64-byte name field, its length, the value (and for the mask an enable flag).
NDIS_STATUS SetPrintControl(SetRequest& r, bool Mask) {
  // Covers the two refusals below, so a short buffer or a mismatched name returns without the
  // common result line.
  r.quiet = true;
  // 64 name bytes plus two 4-byte words make 72; the mask form carries a third word at offset 72,
  // giving 76.
  const ULONG size = Mask ? 76u : 72u;
  if (r.Short(size)) return NDIS_STATUS_BUFFER_OVERFLOW;
  ULONG nameLength = r.U32(MP_PRINT_NAME_FIELD), value = r.U32(MP_PRINT_NAME_FIELD + 4);
  // One byte larger than the field and zeroed, so strlen stops inside the array even if the caller
  // filled all 64 bytes without a terminator.
  char name[MP_PRINT_NAME_FIELD + 1] = {};
  std::memcpy(name, r.buffer, MP_PRINT_NAME_FIELD);
  // The stated length must match the text exactly and stay below 64. "abc" with length 3 passes,
  // with length 4 it is refused, and a name occupying the whole field is refused too.
  if (nameLength >= MP_PRINT_NAME_FIELD || nameLength != std::strlen(name)) return NDIS_STATUS_FAILURE;
  r.quiet = false;
  if (!Mask) {
    yvs_print_verb_set_by_name(nullptr, name, value);
  } else {
    const BOOLEAN on = r.U32(MP_PRINT_NAME_FIELD + 8) != 0;
    // The setter takes one bit number at a time, so the value is walked bit by bit. A value of 0x5
    // switches bits 0 and 2 on or off according to the flag; bits that are clear in the value are
    // left as they were.
    for (ULONG bit = 0; bit < 32; bit++)
      if (value & (1u << bit)) yvs_print_mask_set_by_name(nullptr, name, bit, on);
  }
  return NDIS_STATUS_SUCCESS;
}

// A nonzero byte starts WMM power save and zero stops it. StaScanSetting follows to 0 or 2 only
// when the port call succeeds; OID 0xFF000047 writes the same field directly, so whichever request
// comes last decides its value.
NDIS_STATUS SetWmmPowerSave(SetRequest& r) {
  if (r.Short(1)) {
    BadLength(r.length, 1);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  PADAPTER adapter = r.port->Adapter;
  if (r.buffer[0] != 0) {
    if (Port11StartWmmPowerSave(r.port) == NDIS_STATUS_SUCCESS) adapter->StaScanSetting = 0;
  } else {
    if (Port11StopWmmPowerSave(r.port) == NDIS_STATUS_SUCCESS) adapter->StaScanSetting = 2;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SetDiagMode(SetRequest& r) {
  if (r.Short(4)) {
    *r.read = 0;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *r.read = 4;
  *r.needed = 0;
  ULONG mode = r.U32();
  // Modes 0, 1 and 2 go to the NIC layer, whose status becomes the result; higher values are
  // refused with the 4 bytes already counted as read.
  if (mode >= 3) return MP_DIAG_MODE_REFUSED;
  return Hw11SetDiagMode(r.Nic(), mode, 0, 0, 0);
}

// The probe-request vendor-element capture: the OUI to look for in probe requests.
NDIS_STATUS SetVendorElementCapture(SetRequest& r) {
  if (r.port->Vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  // TRUE creates the record on first use, so null here means the allocation failed.
  ieee80211_probereq_capture* capture = MpVapVendorIeCapture(r.port->Vap, TRUE);
  if (capture == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  // Cleared before the length test, so a request refused as too short also resets the recorded
  // length, while the OUI and the enable flag stay as they were.
  capture->len = 0;
  if (r.Short(3)) return NDIS_STATUS_BUFFER_OVERFLOW;
  std::memcpy(capture->oui, r.buffer, 3);
  capture->enable = 1;
  *r.read = 3;
  return NDIS_STATUS_SUCCESS;
}

// Routes one OID to its handler. The checks run in a different order per OID and short buffers are
// answered with either INVALID_LENGTH or BUFFER_OVERFLOW, so do not unify them without checking
// what callers expect. Handlers that forward read and needed leave both counts to the callee.
NDIS_STATUS SetDispatch(SetRequest& r, ULONG Oid) {
  PMP_PORT port = r.port;
  PADAPTER adapter = port->Adapter;
  switch (Oid) {
    case 0x0001010F:
      if (r.Short(4)) return NDIS_STATUS_INVALID_LENGTH;
      adapter->CurrentLookahead = r.U32();
      *r.read = 4;
      return NDIS_STATUS_SUCCESS;
    case 0x0D01030A:
      MP_LOG(MP_DBG_OID, 1, "Oid not found in WDI doc and delete it here\n");
      return NDIS_STATUS_SUCCESS;
    case 0x0D01030B: {
      NDIS_STATUS s = MpScanRequest(port, r.buffer, r.length, r.read, r.needed, 0);
      if (s != NDIS_STATUS_SUCCESS)
        MP_LOG(MP_DBG_OID, 1, "%s: MpScanRequest failed. porttype=%d, ndisStatus = 0x%08x\n", "MpSetInformation",
               port->PortType, s);
      return s;
    }
    case 0x0D01031F:
    case 0xFF80000D:
      // The standard and the private OID share this path; 0 and 2347 are both valid thresholds.
      return SetThreshold(r, "MpSetRTSThreshold", MP_VAP_PARAM_RTS_THRESHOLD, 0, 2347);
    case 0x0D010320:
    case 0x0D010321:
      // Accepted and counted as read; the retry limits stay the NIC layer's.
      if (r.Short(4)) return NDIS_STATUS_INVALID_LENGTH;
      *r.read = 4;
      return NDIS_STATUS_SUCCESS;
    case 0x0D010322:
      return SetThreshold(r, "MpSetFragmentationThreshold", MP_VAP_PARAM_FRAG_THRESHOLD, 256, 2346);
    case 0x0D010327:
      return SetRegDomain(r, false);
    case 0x0D01034B:
      return SetMultiDomainEnabled(r);
    case 0x0D01034C:
      return NDIS_STATUS_NOT_SUPPORTED;
    case 0x0E010189:
      return MpSetEnabledMulticastCipherAlgorithm(port, r.buffer, r.length, r.read, r.needed);
    case 0x0E010194:
      if (r.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      *r.read = 4;
      return Sta11SetUnreachableDetectionThreshold(port, r.U32());
    case 0x0E010199:
      *r.needed = 3;
      // needed is already 3 at this point and remains 3 on success, unlike the handlers that use
      // Short, which write it only on refusal.
      if (r.buffer == nullptr || r.length < 3) return NDIS_STATUS_BUFFER_OVERFLOW;
      *r.read = 3;
      if (port->Scn != nullptr) {
        // The request carries three characters without a terminator, so they are copied into a
        // terminated string before the country call.
        char iso[4] = {(char)r.buffer[0], (char)r.buffer[1], (char)r.buffer[2], 0};
        return wlan_set_11d_country(port->Scn, iso, 0, 0);
      }
      return NDIS_STATUS_SUCCESS;
    case 0x0E070101:
      return MpSetPowerMgmtModeAutoEnabled(port, r.buffer, r.length, r.needed, r.read);
    case 0xFD010106:
      // Support is tested before the buffer, so hardware without wake on wireless answers
      // NOT_SUPPORTED even to an empty request.
      if (!Hw11IsWowSupported(r.Nic())) return NDIS_STATUS_NOT_SUPPORTED;
      if (r.Short(4)) {
        r.quiet = true;
        return NDIS_STATUS_BUFFER_OVERFLOW;
      }
      *r.read = 4;
      return Hw11ConfigureWowEvents(r.Nic(), r.U32());
    // ----- Private OIDs -----
    case 0xFF00001C:
    case 0xFF000022:
    case 0xFF500003:
      return SetRegDomain(r, true);
    case 0xFF000023:
      return SetSelectorPair(r, true);
    case 0xFF00002F:
      return SetSelectorPair(r, false);
    case 0xFF000034:
    case 0xFF000035:
      return MpCvnSetAddTspecSend(port, r.buffer, r.length, r.read, r.needed);
    case 0xFF000036:
      return MpCvnSetDelTspecSend(port, r.buffer, r.length, r.read, r.needed);
    case 0xFF00003F: {
      if (r.Short(4)) {
        BadLength(r.length, 4);
        *r.read = 0;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      *r.needed = 0;
      NDIS_STATUS s = Sta11SetRoamPolicy(port, r.U32());
      MP_LOG(MP_DBG_OID, 1, "MpSetRoamingPolicy succeed. New RoamingPolicy=%d\n", r.U32());
      return s;
    }
    case 0xFF000040: {
      if (r.Short(8)) {
        BadLength(r.length, 8);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      *r.needed = 0;
      // The flag is the second word, at offset 4, which is why 8 bytes are required. Any nonzero
      // value is passed on as 1.
      NDIS_STATUS s = Sta11SetTelluxStatus(port, r.U32(4) != 0 ? 1 : 0);
      MP_LOG(MP_DBG_OID, 1, "MpSetTelluxStatus succeed. New State=%d\n", r.U32(4));
      return s;
    }
    case 0xFF000043:
      if (r.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      *r.read = 4;
      return Hw11QueryRadioParam(port->Scn, (PULONG)r.buffer, r.length, 0, 0, 0);
    case 0xFF000047:
      // Only a station port may write this setting; other port types are refused before the buffer
      // is looked at.
      if (port->PortType != EXTSTA_PORT) return NDIS_STATUS_INVALID_DEVICE_STATE;
      if (r.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      *r.read = 4;
      adapter->StaScanSetting = r.U32();
      return NDIS_STATUS_SUCCESS;
    case 0xFF000060: {
      if (r.Short(12)) return NDIS_STATUS_BUFFER_OVERFLOW;
      // 12 bytes is the minimum, but the whole buffer is handed over because the data can be
      // longer. A 40-byte request reports 40 bytes read on success and 12 on refusal.
      NDIS_STATUS s = port->PortType == EXTSTA_PORT ? Sta11SetCvnAssocReqIe(port, r.buffer, r.length)
                                                     : NDIS_STATUS_INVALID_DATA;
      *r.read = s == NDIS_STATUS_SUCCESS ? r.length : 12;
      return s;
    }
    case 0xFF000063:
      return SetPrintControl(r, false);
    case 0xFF000064:
      return SetPrintControl(r, true);
    case 0xFF01010B:
      if (r.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      *r.read = 4;
      adapter->PrivateSetting01010B = r.U32();
      return NDIS_STATUS_SUCCESS;
    case 0xFF100102:
      return SetWmmPowerSave(r);
    case 0xFF100103:
      if (r.Short(1)) {
        BadLength(r.length, 1);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      // The byte is stored on the vap before the disconnect is requested, and the status returned
      // is that of the disconnect. Without a vap the store is skipped and the disconnect still
      // goes ahead.
      if (port->Vap != nullptr) wlan_set_param(port->Vap, MP_VAP_PARAM_WMM_PS_BYTE, r.buffer[0]);
      return MpDisconnectRequest(port);
    case 0xFF100108:
    case 0xFF100109:
      // Both requests need a radio with ic_wmmac set; otherwise they are declined before the
      // buffer is examined.
      if (port->Scn == nullptr || !port->Scn->ic_wmmac) return NDIS_STATUS_NOT_SUPPORTED;
      return Oid == 0xFF100108 ? MpCvnSetWmmacAddTspecSend(port, r.buffer, r.length, r.read, r.needed)
                               : MpCvnSetWmmacDelTspecSend(port, r.buffer, r.length, r.read, r.needed);
    case 0xFF300003:
    case 0xFF300005:
    case 0xFF30000A:
      // The OID travels along because three of them share this one function, which has no other
      // way to tell the requests apart.
      return MpSetWapiParameter(port, Oid, r.buffer, r.length, r.read, r.needed);
    case 0xFF500005:
      return SetDiagMode(r);
    case 0xFF600002:
      if (r.Short(8)) return NDIS_STATUS_BUFFER_OVERFLOW;
      std::memcpy(port->PrivateRecord, r.buffer, 8);
      r.quiet = true;
      return NDIS_STATUS_SUCCESS;
    case 0xFF80000A: {
      ULONG one = 1;
      // Set before the key is handed on, and not undone here if the key call then refuses the
      // buffer.
      Hw11SetVendorKeyParam(r.Nic(), 8, &one);
      return MpSetCipherKeyMappingKey(port, r.buffer, r.length, r.read, r.needed);
    }
    case 0xFF80000B:
      if (r.Short(7)) return NDIS_STATUS_BUFFER_OVERFLOW;
      *r.read = 7;
      // Layout is a 4-byte word followed by three single bytes. The last byte chooses the call:
      // nonzero passes all the values on, zero ignores them and makes the second call with zeros.
      if (r.buffer[6] != 0)
        Hw11PrivateOidParamSet1(r.Nic(), r.U32(), r.buffer[4], r.buffer[5], r.buffer[6], 0);
      else
        Hw11PrivateOidParamSet2(r.Nic(), 0, 0, 0, 0, 0);
      return NDIS_STATUS_SUCCESS;
    case 0xFFA3000F:
      return MpCvnSetAppIe(port, r.buffer, r.length, r.read, r.needed);
    case 0xFFA30010:
      return SetVendorElementCapture(r);
    case 0xFFA31013:
      return MpWfdSetOperatingChannel(port, r.buffer, r.length, r.read, r.needed);
    case 0xFFA31021:
      return MpWfdSetICSChannelPhymode(port, r.buffer, r.length, r.read, r.needed);
    default:
      return NDIS_STATUS_INVALID_OID;
  }
}

// The receive-sensitivity list of a PHY: one entry per supported rate, minimum RSSI -200, maximum -10.
NDIS_STATUS RecvSensitivityList(PMP_PORT Port, PUCHAR Buffer, ULONG Input, ULONG Output, PULONG Written,
                                PULONG Needed) {
  // The same buffer holds the request and then the answer. 24 bytes is a 12-byte header plus one
  // 12-byte entry, so past this check at least one entry fits and the subtraction below cannot
  // wrap.
  if (Buffer == nullptr || Input < 24 || Output < 24) {
    *Needed = 24;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  PADAPTER adapter = Port->Adapter;
  // How many entries fit after the header: 24 bytes of output give 1, 60 bytes give 4.
  const ULONG room = (Output - 12) / 12;
  ULONG phyId;
  // Must be read before the header is written, because the entry count later overwrites these same
  // 4 bytes.
  std::memcpy(&phyId, Buffer, 4);
  // phyId indexes PhyModeOfPhy next, so it is held below both the adapter's own count and the
  // fixed maximum.
  if (phyId >= adapter->NumPhyTypes || phyId >= MP_MAX_PHY_TYPES) {
    MP_LOG(MP_DBG_OID, 1, "Phy Id not supported by the NIC\n");
    return NDIS_STATUS_PHY_ID_UNSUPPORTED;
  }
  ULONG mode = adapter->PhyModeOfPhy[phyId];
  if (mode < 1 || mode > 24) return NDIS_STATUS_INVALID_DATA;
  UCHAR rates[36];
  ULONG total = 0;
  NTSTATUS s = Port->Scn != nullptr ? wlan_get_supported_rates(Port->Scn, mode, rates, sizeof(rates), &total)
                                    : (NTSTATUS)NDIS_STATUS_FAILURE;
  if (s != 0) return (NDIS_STATUS)s;
  // rates holds only 36 bytes, so a larger reported total is cut to what can be read from it.
  if (total > sizeof(rates)) total = sizeof(rates);
  // With 60 bytes of output and 8 rates, room is 4, so 4 entries are written, Written is 60,
  // Needed is 108 and the result is INVALID_LENGTH. The header keeps both numbers: entries present
  // at offset 0, the total at offset 4.
  const ULONG count = room < total ? room : total;
  std::memcpy(Buffer, &count, 4);
  std::memcpy(Buffer + 4, &total, 4);
  for (ULONG i = 0; i < count; i++) {
    UCHAR* e = Buffer + 12 + i * 12;
    // Zeroing first clears the three bytes between the rate at offset 0 and the minimum at offset
    // 4.
    RtlZeroMemory(e, 12);
    e[0] = rates[i];
    LONG lo = -200, hi = -10;
    std::memcpy(e + 4, &lo, 4);
    std::memcpy(e + 8, &hi, 4);
  }
  *Written = (count + 1) * 12;
  *Needed = (total + 1) * 12;
  // A list that did not fit is still filled as far as it goes; the error tells the caller to retry
  // with the size in Needed.
  return room < total ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}

}  // namespace

// Vap must not be null. An existing record is returned whatever Create says; without one, FALSE
// yields null and TRUE allocates a zeroed record, so capture starts disabled. The vap keeps the
// pointer, so callers must not free it, and a failed allocation leaves it null for a later
// attempt.
ieee80211_probereq_capture* MpVapVendorIeCapture(ieee80211_vap* Vap, BOOLEAN Create) {
  if (Vap->iv_probereq_capture != nullptr || !Create) return Vap->iv_probereq_capture;
  auto* capture = static_cast<ieee80211_probereq_capture*>(
      ieee80211_osdev_zalloc(Vap->iv_ic != nullptr ? Vap->iv_ic->ic_osdev : nullptr, sizeof(ieee80211_probereq_capture)));
  Vap->iv_probereq_capture = capture;
  return capture;
}

NDIS_STATUS MpSetInformationBuffer(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Read,
                                   PULONG Needed) {
  *Read = 0;
  *Needed = 0;
  MpLogOidRequest(Port, Oid, 1, Buffer, Length);
  // The event handler sees each set first, and INVALID_OID is its way of declining. Any other
  // status, errors included, is final and SetDispatch is not reached.
  NDIS_STATUS status = MpEventSetInformation(Port, Oid, Buffer, Length, Read, Needed);
  if (status != NDIS_STATUS_INVALID_OID) {
    MP_LOG(MP_DBG_OID, 1, "Oid intercepted by MpEventSetInformation! Status 0x%08x\n", status);
    return status;
  }
  // A null buffer gets length 0 here, whatever the caller stated, so handlers that forward the
  // length never pair a null pointer with a nonzero size.
  SetRequest r{Port, static_cast<PUCHAR>(Buffer), Buffer != nullptr ? Length : 0, Read, Needed};
  status = SetDispatch(r, Oid);
  if (status != NDIS_STATUS_SUCCESS && !r.quiet) MP_LOG(MP_DBG_OID, 1, "SetInformation returned: 0x%08x\n", status);
  return status;
}

// Unpacks the NDIS request for MpSetInformationBuffer and copies the counts back even on failure,
// so the caller can learn the required size from BytesNeeded.
NDIS_STATUS MpSetInformation(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request) {
  auto& s = Request->DATA.SET_INFORMATION;
  ULONG read = 0, needed = 0;
  NDIS_STATUS status = MpSetInformationBuffer(Port, s.Oid, s.InformationBuffer, s.InformationBufferLength, &read, &needed);
  s.BytesRead = read;
  s.BytesNeeded = needed;
  return status;
}

// Names the two OIDs that MpQuerySetInformationBuffer sends to MpResetRequest; keep this list in
// step with those case labels.
BOOLEAN MpOidCompletesLater(ULONG Oid) { return Oid == 0x0D010310u || Oid == 0xFF80000Cu; }

NDIS_STATUS MpQuerySetInformationBuffer(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG InputLength,
                                        ULONG OutputLength, ULONG MethodId, PULONG Written, PULONG Read,
                                        PULONG Needed) {
  MpLogOidRequest(Port, Oid, 1, Buffer, InputLength);
  // StaCcxDispatchOid gets the request first and declines with INVALID_OID. Written and Read are
  // cleared only after that; Needed is not cleared here, so callers must pass it initialised, as
  // MpQuerySetInformation does.
  NDIS_STATUS status =
      StaCcxDispatchOid(Port, Oid, Buffer, InputLength, OutputLength, MethodId, Written, Read, Needed);
  if (status != NDIS_STATUS_INVALID_OID) {
    MP_LOG(MP_DBG_OID, 1, "Oid intercepted by MpEventQuerySetInformation! Status 0x%08x\n", status);
    return status;
  }
  *Written = 0;
  *Read = 0;
  auto* buffer = static_cast<PUCHAR>(Buffer);
  switch (Oid) {
    case 0x0D010310:
    case 0xFF80000C:
      return MpResetRequest(Port, buffer, InputLength, OutputLength, Read, Written, Needed);
    case OID_DOT11_NIC_SPECIFIC_EXTENSION:
      return MpNicSpecificExtension(Port, buffer, InputLength, OutputLength, Written, Read, Needed);
    case 0x0D010365:
      return RecvSensitivityList(Port, buffer, InputLength, OutputLength, Written, Needed);
    case OID_DOT11_ENUM_BSS_LIST:
      return MpEnumerateBssList(Port, buffer, InputLength, OutputLength, Written, Needed);
    case 0xFD01010E: {
      PNIC nic = (PNIC)Port->Adapter->pNic;
      if (!Hw11IsProtocolOffloadSupported(nic)) return NDIS_STATUS_NOT_SUPPORTED;
      if (buffer == nullptr || InputLength < 4) {
        *Needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      // OutputLength is not passed to the NIC layer, so this test is what guarantees it 240 bytes
      // to answer into.
      if (OutputLength < 240) {
        *Needed = 240;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
      }
      return Hw11GetProtocolOffloads(Port->Adapter, buffer, InputLength, Read, Needed);
    }
    default:
      return NDIS_STATUS_INVALID_OID;
  }
}

NDIS_STATUS MpQuerySetInformation(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request) {
  auto& m = Request->DATA.METHOD_INFORMATION;
  // The counts live on this stack frame, so a pended request cannot report through these pointers
  // after the return; its completion has to fill in the request itself.
  ULONG written = 0, read = 0, needed = 0;
  NDIS_STATUS status = MpQuerySetInformationBuffer(Port, m.Oid, m.InformationBuffer, m.InputBufferLength,
                                                   m.OutputBufferLength, m.MethodId, &written, &read, &needed);
  // A pended request belongs to its completion from then on: a work item may already have completed it (and the
  // caller freed it) by the time the handler returns here.
  if (status == NDIS_STATUS_PENDING) return status;
  // Reached for every status except PENDING, so errors also carry their counts back to the caller.
  m.BytesWritten = written;
  m.BytesRead = read;
  m.BytesNeeded = needed;
  return status;
}
