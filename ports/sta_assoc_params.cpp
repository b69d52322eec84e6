// The association parameters a connect or roam hands the station before it joins: the per-BSS elements of the
// platform's candidates, the global association elements, and the vap's safe modes (host-side encryption).
#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "ports/station.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/ieee80211_ie.h"

namespace {

constexpr ULONG kParamsTag = VK_TAG('C', 'v', 'n', 'P');
constexpr ULONG kParamSafeMode = 22, kParamSafeModeHT = 23;
constexpr UCHAR kElemIdMobilityDomain = 54;
constexpr ULONG kMobilityDomainLength = 5;  // the whole element: id, length 3, domain id and capability

#define PARAMS_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

// Takes the pointer and the length by address so both are reset together; a second call on the
// same block then finds null and frees nothing.
void FreeBlock(PUCHAR* Block, ULONG* Length) {
  if (*Block != nullptr) MpFreeMemory(*Block);
  *Block = nullptr;
  *Length = 0;
}

// A copy of the block, or null for an absent one; `Failed` is set when memory ran out.
PUCHAR Copy(PSTATION Station, const UCHAR* Block, ULONG Length, bool* Failed) {
  // An absent or empty block is no error: null comes back with Failed untouched. Copy sets the
  // flag but does not clear it, so several copies can share one flag and be tested once.
  if (Block == nullptr || Length == 0) return nullptr;
  auto* copy = (PUCHAR)MpAllocateMemory(Station->Port.MiniportAdapterHandle, Length, kParamsTag, 16,
                                        "Sta11AddPerBssAssocParams", __LINE__, 0);
  if (copy == nullptr) {
    *Failed = true;
    return nullptr;
  }
  RtlCopyMemory(copy, Block, Length);
  return copy;
}

// The first whole mobility-domain element of a block of elements, or null.
const UCHAR* FindMobilityDomain(const UCHAR* Ies, ULONG Length) {
  // Walks id, length, data elements and stops at one whose data would run past the block. The
  // header test comes first, so Length - at - 2 cannot wrap. With bytes 48, 2, x, x, 54, 3, x, x,
  // x (Length 9) the walk moves from 0 to 4, where 4 + 5 <= 9 holds, and returns Ies + 4, a
  // pointer into the caller's block.
  for (ULONG at = 0; Ies != nullptr && at + 2 <= Length && Ies[at + 1] <= Length - at - 2; at += 2u + Ies[at + 1])
    if (Ies[at] == kElemIdMobilityDomain && at + kMobilityDomainLength <= Length) return Ies + at;
  return nullptr;
}

// Releases the three blocks an entry owns and marks the slot free. A zeroed or already freed entry
// holds null pointers, so callers need not test Valid first.
void FreeEntry(STA_BSS_ASSOC_PARAMS* Entry) {
  FreeBlock(&Entry->FtAuthIes, &Entry->FtAuthIesLength);
  FreeBlock(&Entry->AssocIes, &Entry->AssocIesLength);
  FreeBlock(&Entry->FtAssocIes, &Entry->FtAssocIesLength);
  Entry->Valid = FALSE;
}

}  // namespace

// Builds the replacement entry on the side and swaps it in once all copies exist, so running out
// of memory leaves the entry stored for this BSSID as it was. Bssid must point to six bytes.
NDIS_STATUS Sta11AddPerBssAssocParams(PMP_PORT Port, const UCHAR* Bssid, const UCHAR* AssocIes, ULONG AssocIesLength,
                                      const UCHAR* FirstIes, ULONG FirstIesLength, const UCHAR* SecondIes,
                                      ULONG SecondIesLength, BOOLEAN FastTransition) {
  PSTATION station = StaFromPort(Port);
  if (AssocIes == nullptr && FirstIes == nullptr && SecondIes == nullptr) return NDIS_STATUS_SUCCESS;
  STA_BSS_ASSOC_PARAMS* slot = nullptr;
  // The scan goes on past a free slot, because a later one may already hold this BSSID. With slot
  // 0 free and slot 2 matching, the choice is first 0, then 2; stopping early would leave two
  // valid entries for one AP.
  for (STA_BSS_ASSOC_PARAMS& p : station->BssAssocParams) {
    if (p.Valid && RtlEqualMemory(p.Bssid, Bssid, 6)) {
      slot = &p;
      break;
    }
    if (!p.Valid && slot == nullptr) slot = &p;
  }
  if (slot == nullptr) return NDIS_STATUS_RESOURCES;
  STA_BSS_ASSOC_PARAMS next{};
  bool failed = false;
  RtlCopyMemory(next.Bssid, Bssid, 6);
  next.AssocIes = Copy(station, AssocIes, AssocIesLength, &failed);
  next.AssocIesLength = next.AssocIes != nullptr ? AssocIesLength : 0;
  if (FastTransition) {
    // A fast transition: the first block goes into the FT authentication, the second into the reassociation.
    next.FtAuthIes = Copy(station, FirstIes, FirstIesLength, &failed);
    next.FtAuthIesLength = next.FtAuthIes != nullptr ? FirstIesLength : 0;
    next.FtAssocIes = Copy(station, SecondIes, SecondIesLength, &failed);
    next.FtAssocIesLength = next.FtAssocIes != nullptr ? SecondIesLength : 0;
  } else {
    // The initial association of a mobility domain: its element goes into the association request.
    next.FtAssocIes = Copy(station, FirstIes, FirstIesLength, &failed);
    next.FtAssocIesLength = next.FtAssocIes != nullptr ? FirstIesLength : 0;
  }
  if (failed) {
    FreeEntry(&next);
    return NDIS_STATUS_RESOURCES;
  }
  next.Valid = TRUE;
  // The old blocks must go before the assignment overwrites their pointers. The assignment then
  // hands the new blocks to the slot, so next must not be freed after it.
  FreeEntry(slot);
  *slot = next;
  if (FirstIes != nullptr && FirstIesLength != 0 && Port->Vap != nullptr) {
    // The vap joins a mobility domain: the radio learns it from the first mobility-domain element given.
    wlan_set_radio_assoc_flag(Port->Vap->iv_ic, 1);
    const UCHAR* md = FindMobilityDomain(FirstIes, FirstIesLength);
    if (md == nullptr) md = FindMobilityDomain(SecondIes, SecondIes != nullptr ? SecondIesLength : 0);
    if (md != nullptr) ieee80211_parse_mdie(Port->Vap, md);
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {
// Puts the platform's FT reassociation elements into the slot of the AP being joined (the slot the reassociation
// request reads). 0, or the status the reassociation fails with.
NDIS_STATUS ApplyFtReassocElements(PSTATION Station, const UCHAR* Mdie, ULONG MdieLength, const UCHAR* FtIe,
                                   ULONG FtIeLength, const UCHAR* ThirdIe, ULONG ThirdIeLength) {
  static const char kFn[] = "Sta11UpdateFTReAssocBssParams";
  auto* slot = const_cast<STA_BSS_ASSOC_PARAMS*>(
      StaFindBssAssocParams(Station, kFn, [](const STA_BSS_ASSOC_PARAMS&) { return true; }));
  if (slot == nullptr) {
    PARAMS_LOG(1, "[ERROR] WDI %s:%d, pReAssocParamsIEs match not found \n", kFn, __LINE__);
    return NDIS_STATUS_INVALID_DEVICE_STATE;
  }
  if (Mdie == nullptr || MdieLength != kMobilityDomainLength) return NDIS_STATUS_SUCCESS;  // nothing to replace
  if (Mdie[0] != kElemIdMobilityDomain) {
    PARAMS_LOG(1, "[ERROR] WDI %s:%d, MDIE set is invalid \n", kFn, __LINE__);
    return STATUS_INVALID_PARAMETER;
  }
  if (FtIe == nullptr) FtIeLength = 0;
  if (ThirdIe == nullptr) ThirdIeLength = 0;
  // The elements are laid end to end: with lengths 5, 80 and 20, total is 105 and the copies start
  // at offsets 0, 5 and 85. Null pointers had their lengths zeroed above, so total matches the
  // bytes copied.
  const ULONG total = MdieLength + FtIeLength + ThirdIeLength;
  auto* buffer = (PUCHAR)MpAllocateMemory(Station->Port.MiniportAdapterHandle, total, kParamsTag, 16, kFn, __LINE__, 0);
  if (buffer == nullptr) {
    PARAMS_LOG(1, "[ERROR] WDI %s:%d, cannot allocate pFTParamIEs \n", kFn, __LINE__);
    return NDIS_STATUS_RESOURCES;
  }
  RtlCopyMemory(buffer, Mdie, MdieLength);
  if (FtIeLength != 0) RtlCopyMemory(buffer + MdieLength, FtIe, FtIeLength);
  if (ThirdIeLength != 0) RtlCopyMemory(buffer + MdieLength + FtIeLength, ThirdIe, ThirdIeLength);
  // The old block is released once the new one is allocated and filled, so a failed allocation
  // leaves the slot's elements in place.
  FreeBlock(&slot->FtAssocIes, &slot->FtAssocIesLength);
  slot->FtAssocIes = buffer;
  slot->FtAssocIesLength = total;
  if (ieee80211_vap* vap = Station->Port.Vap) {
    wlan_set_radio_assoc_flag(vap->iv_ic, 1);
    ieee80211_parse_mdie(vap, Mdie);
  }
  PARAMS_LOG(1, " WDI %s:%d, Per BSS FT re-assoc IEs are set \n", kFn, __LINE__);
  return NDIS_STATUS_SUCCESS;
}
}  // namespace

// Takes the platform's answer to a request for reassociation elements. On success it stores them
// and starts the reassociation; on an error status, or when storing fails, it may complete the
// pending association as deauthenticated.
NDIS_STATUS Sta11UpdateFTReAssocBssParams(PMP_PORT Port, const UCHAR* Mdie, ULONG MdieLength, const UCHAR* FtIe,
                                          ULONG FtIeLength, const UCHAR* ThirdIe, ULONG ThirdIeLength,
                                          const UCHAR* Bssid, NDIS_STATUS PlatformStatus) {
  static const char kFn[] = "Sta11UpdateFTReAssocBssParams";
  PSTATION station = StaFromPort(Port);
  STA_CONNECT_CONTEXT& ctx = station->ConnectContext;
  {
    StaConnectLock lock(station);
    // An answer counts while a request is outstanding. Testing and clearing the flag under one
    // lock hold turns away a late or repeated answer, which would otherwise start a second
    // association.
    if ((station->FtInfo.FtFlags & STA_FT_FLAG_PARAMS_REQUESTED) == 0) {
      PARAMS_LOG(1, "[ERROR] WDI %s:%d, ReAssocParamsIEs not requested by LE \n", kFn, __LINE__);
      return NDIS_STATUS_INVALID_DEVICE_STATE;
    }
    station->FtInfo.FtFlags &= ~STA_FT_FLAG_PARAMS_REQUESTED;
  }
  MpTimerCancel((PMP_TIMER*)&station->FtParamsTimer);
  if (Bssid != nullptr)
    PARAMS_LOG(2, "%s: target %02X:%02X:%02X:%02X:%02X:%02X\n", kFn, Bssid[0], Bssid[1], Bssid[2], Bssid[3], Bssid[4],
               Bssid[5]);
  NDIS_STATUS status = PlatformStatus;
  // NDIS error codes have the top bit set, so they are negative as signed values: 0xC0000001 fails
  // here, while 0 and positive codes go on to apply the elements.
  if ((LONG)PlatformStatus < 0) {
    PARAMS_LOG(1, "[ERROR] WDI %s:%d, UE failed FTReAssocParams request with error %d, cancel assoc \n", kFn, __LINE__,
               (LONG)PlatformStatus);
  } else {
    status = ApplyFtReassocElements(station, Mdie, MdieLength, FtIe, FtIeLength, ThirdIe, ThirdIeLength);
  }
  if (status == NDIS_STATUS_SUCCESS) {
    ieee80211_scan_entry* entry;
    {
      StaConnectLock lock(station);
      station->FtInfo.FtFlags |= STA_FT_FLAG_PARAMS_RECEIVED;
      entry = ctx.ActiveAP;
    }
    return StaAssociate(station, entry, FALSE);
  }
  PARAMS_LOG(1, "error in FT auth - complete association with error\n");
  ULONG reason = 0;
  bool complete = false;
  {
    StaConnectLock lock(station);
    // Moving the state on under the lock lets one caller claim the completion; a second finds
    // STA_STARTED_ASSOCIATION and completes nothing. In other states the error is just returned.
    if (ctx.AssocState == STA_REMOTELY_DEAUTHENTICATED || ctx.AssocState == STA_RECEIVED_AUTHENTICATE) {
      reason = ctx.DeauthReason;
      ctx.AssocState = STA_STARTED_ASSOCIATION;
      complete = true;
    }
  }
  if (complete) StaAssociateComplete(station, STA_DOT11_ASSOC_DEAUTHENTICATED | reason, STA_WDI_ASSOC_DEAUTH_WHILE_ASSOCIATING, 1);
  return status;
}

VOID StaFreePerBssAssocParams(PSTATION Station) {
  for (STA_BSS_ASSOC_PARAMS& p : Station->BssAssocParams) FreeEntry(&p);
}

VOID StaFreeGlobalAssocParams(PSTATION Station) { StaKeepFrame(Station, &Station->GlobalAssocIes, nullptr, 0); }

NDIS_STATUS Sta11SetSafeMode(PMP_PORT Port, ULONG Enable) {
  if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  // Enable is reduced to 0 or 1 before it reaches the vap, so 5 turns the mode on just as 1 does.
  return wlan_set_param(Port->Vap, kParamSafeMode, Enable != 0) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS Sta11SetSafeModeHT(PMP_PORT Port, ULONG Enable) {
  if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  return wlan_set_param(Port->Vap, kParamSafeModeHT, Enable != 0) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}
