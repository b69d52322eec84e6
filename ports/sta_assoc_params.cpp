// The association parameters a connect or roam hands the station before it joins: the per-BSS elements of the
// platform's candidates, the global association elements, and the vap's safe modes (host-side encryption).
#include "core/tracked_memory.h"
#include "ports/station.h"
#include "umac/core/vap_params.h"

namespace {

constexpr ULONG kParamsTag = VK_TAG('C', 'v', 'n', 'P');
constexpr ULONG kParamSafeMode = 22, kParamSafeModeHT = 23;

void FreeBlock(PUCHAR* Block, ULONG* Length) {
  if (*Block != nullptr) MpFreeMemory(*Block);
  *Block = nullptr;
  *Length = 0;
}

// A copy of the block, or null for an absent one; `Failed` is set when memory ran out.
PUCHAR Copy(PSTATION Station, const UCHAR* Block, ULONG Length, bool* Failed) {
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

void FreeEntry(STA_BSS_ASSOC_PARAMS* Entry) {
  FreeBlock(&Entry->FtAuthIes, &Entry->FtAuthIesLength);
  FreeBlock(&Entry->AssocIes, &Entry->AssocIesLength);
  FreeBlock(&Entry->FtAssocIes, &Entry->FtAssocIesLength);
  Entry->Valid = FALSE;
}

}  // namespace

NDIS_STATUS Sta11AddPerBssAssocParams(PMP_PORT Port, const UCHAR* Bssid, const UCHAR* AssocIes, ULONG AssocIesLength,
                                      const UCHAR* FirstIes, ULONG FirstIesLength, const UCHAR* SecondIes,
                                      ULONG SecondIesLength, BOOLEAN FastTransition) {
  PSTATION station = StaFromPort(Port);
  if (AssocIes == nullptr && FirstIes == nullptr && SecondIes == nullptr) return NDIS_STATUS_SUCCESS;
  STA_BSS_ASSOC_PARAMS* slot = nullptr;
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
  next.FtAuthIes = Copy(station, FirstIes, FirstIesLength, &failed);
  next.FtAuthIesLength = next.FtAuthIes != nullptr ? FirstIesLength : 0;
  next.FtAssocIes = FastTransition ? Copy(station, SecondIes, SecondIesLength, &failed) : nullptr;
  next.FtAssocIesLength = next.FtAssocIes != nullptr ? SecondIesLength : 0;
  if (failed) {
    FreeEntry(&next);
    return NDIS_STATUS_RESOURCES;
  }
  next.Valid = TRUE;
  FreeEntry(slot);
  *slot = next;
  return NDIS_STATUS_SUCCESS;
}

VOID StaFreePerBssAssocParams(PSTATION Station) {
  for (STA_BSS_ASSOC_PARAMS& p : Station->BssAssocParams) FreeEntry(&p);
}

VOID StaFreeGlobalAssocParams(PSTATION Station) { StaKeepFrame(Station, &Station->GlobalAssocIes, nullptr, 0); }

NDIS_STATUS Sta11SetSafeMode(PMP_PORT Port, ULONG Enable) {
  if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  return wlan_set_param(Port->Vap, kParamSafeMode, Enable != 0) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS Sta11SetSafeModeHT(PMP_PORT Port, ULONG Enable) {
  if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  return wlan_set_param(Port->Vap, kParamSafeModeHT, Enable != 0) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}
