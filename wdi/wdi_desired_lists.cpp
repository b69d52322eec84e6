// The setters that hand the port the platform's desired SSIDs, BSSIDs, HESSIDs and PHYs, the enabled authentication
// and cipher algorithms, the multicast addresses and the privacy exemptions: each checks the port's state and the
// list, translates what needs translating and leaves the rest to the port layer, which applies a list whole or not.
#include "core/log.h"
#include "ports/nic_accessors.h"
#include "ports/port_security.h"
#include "umac/core/channel.h"
#include "wdi/wdi_connect.h"

namespace {

#define LISTS_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

// The NIC is turned off: the platform retries once the radio is back.
constexpr NDIS_STATUS kNicTurnedOff = (NDIS_STATUS)0xC0232002L;

bool RadioOff(PMP_PORT Port) { return MpAdapterTestStatus(Port->Adapter, MP_ADAPTER_RADIO_OFF); }
bool InInit(PMP_PORT Port) { return Port11GetState(Port) == MP_PORT_STATE_INIT; }

NDIS_STATUS NoVap(PMP_PORT Port, PCSTR Function) {
  LISTS_LOG(1, "%s: Port=%u ********* VAP is not exist **********\n", Function, Port->PortNumber);
  return NDIS_STATUS_INVALID_DEVICE_STATE;
}

// The cipher setters' common checks: the radio on and a non-empty list.
NDIS_STATUS CheckCipherList(PMP_PORT Port, ULONG Count, PCSTR Function) {
  if (RadioOff(Port)) {
    LISTS_LOG(1, "[ERROR] WDI %s:%d \n", Function, __LINE__);
    return kNicTurnedOff;
  }
  if (Count == 0) {
    LISTS_LOG(1, "[ERROR] WDI %s:%d \n", Function, __LINE__);
    return NDIS_STATUS_INVALID_DATA;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS MpWdiSetDesiredSSIDList(PMP_PORT Port, ULONG Count, const MP_DOT11_SSID* Ssids) {
  if (Count == 0) {
    LISTS_LOG(1, "[ERROR] WDI %s:%d \n", "MpWdiSetDesiredSSIDList", __LINE__);
    return NDIS_STATUS_INVALID_DATA;
  }
  return Port11SetDesiredSSIDList(Port, Ssids, Count);
}

NDIS_STATUS MpWdiSetDesiredBSSIDList(PMP_PORT Port, const UCHAR* Bssids, ULONG Count) {
  if (Port->Vap == nullptr) return NoVap(Port, "MpWdiSetDesiredBSSIDList");
  return Port11SetDesiredBssidList(Port, Bssids, Count);
}

VOID MpWdiSetDesiredHESSIDList(PMP_PORT Port, const UCHAR* Hessids, ULONG Count) {
  if (Count == 0) LISTS_LOG(1, "[INFO] WDI UE doesn't specify HESSIDs\n");
  Port11SetDesiredHESSIDList(Port, Hessids, Count);
}

NDIS_STATUS MpWdiSetDesiredPhyList(PMP_PORT Port, const ULONG* PhyIds, ULONG Count) {
  if (!InInit(Port)) return NDIS_STATUS_INVALID_DEVICE_STATE;
  if (Port->Vap == nullptr) return NoVap(Port, "MpWdiSetDesiredPhyList");
  if (Count == 0) return NDIS_STATUS_INVALID_DATA;
  // A list longer than the vap keeps is refused whole rather than cut.
  if (Count > MP_WDI_MAX_DESIRED_PHYS) return NDIS_STATUS_INVALID_LENGTH;
  PADAPTER adapter = Port->Adapter;
  ULONG modes[MP_WDI_MAX_DESIRED_PHYS] = {};
  bool anyPhy = false;
  for (ULONG i = 0; i < Count; i++) {
    if (PhyIds[i] == 0) {
      anyPhy = true;
      continue;
    }
    if (PhyIds[i] >= adapter->NumPhyTypes || PhyIds[i] >= MP_MAX_PHY_TYPES) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    modes[i] = adapter->PhyModeOfPhy[PhyIds[i]];
  }
  // A 0 anywhere means any PHY: the whole list becomes the automatic mode.
  const ULONG count = anyPhy ? 1 : Count;
  if (anyPhy) modes[0] = 0;
  return (NDIS_STATUS)wlan_set_desired_phylist(Port->Vap, modes, count);
}

NDIS_STATUS MpWdiSetAuthAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count) {
  if (!InInit(Port)) return NDIS_STATUS_INVALID_DEVICE_STATE;
  if (RadioOff(Port)) return kNicTurnedOff;
  return Port11SetEnabledAuthenticationAlgorithm(Port, Algorithms, Count);
}

NDIS_STATUS MpWdiSetEnabledUnicastCipherAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count) {
  NDIS_STATUS status = CheckCipherList(Port, Count, "MpWdiSetEnabledUnicastCipherAlgorithm");
  return status != NDIS_STATUS_SUCCESS ? status : Port11SetEnabledUnicastCipherAlgorithm(Port, Algorithms, Count);
}

NDIS_STATUS MpWdiSetEnabledMulticastCipherAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count) {
  NDIS_STATUS status = CheckCipherList(Port, Count, "MpWdiSetEnabledMulticastCipherAlgorithm");
  return status != NDIS_STATUS_SUCCESS ? status : Port11SetEnabledMulticastCipherAlgorithm(Port, Algorithms, Count);
}

NDIS_STATUS MpWdiSetMulticastList(PMP_PORT Port, const UCHAR* Addresses, ULONG Count) {
  PADAPTER adapter = Port->Adapter;
  if (Count > MP_WDI_MAX_MULTICAST_ADDRESSES) {
    LISTS_LOG(1, "[WARNING] WDI %s:%d, number(%d)> MAX(%d)\n", "MpWdiSetMulticastList", __LINE__, Count,
              MP_WDI_MAX_MULTICAST_ADDRESSES);
    Count = MP_WDI_MAX_MULTICAST_ADDRESSES;
  }
  // The receive path reads the list under the port-list lock.
  LOCK_STATE_EX state;
  NdisAcquireRWLockWrite(adapter->PortListLock, &state, 0);
  // An empty list (no addresses at all) clears it.
  if (Count != 0 && Addresses != nullptr) RtlCopyMemory(adapter->MulticastList, Addresses, Count * 6);
  if (Addresses == nullptr) Count = 0;
  adapter->MulticastListCount = Count;
  NdisReleaseRWLock(adapter->PortListLock, &state);
  return Hw11SetMulticastFilter((PNIC)adapter->pNic);
}

NDIS_STATUS MpWdiSetPrivacyExemptionList(PMP_PORT Port, const UCHAR* Entries, ULONG Count) {
  if (!InInit(Port)) return NDIS_STATUS_INVALID_DEVICE_STATE;
  if (Count > MP_WDI_MAX_PRIVACY_EXEMPTIONS) return NDIS_STATUS_INVALID_LENGTH;
  return Port11SetPrivacyExemptionList(Port, Entries, Count);
}
