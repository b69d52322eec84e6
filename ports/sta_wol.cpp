// The station's wake patterns: the platform's Ethernet-form patterns turned into 802.11 frame patterns for the
// firmware, the slots that keep the platform's form for removal and for naming the pattern that woke the host, and
// the magic-packet and EAPOL request-identity requests.
#include "ports/sta_wol.h"

#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/nic_power.h"
#include "umac/core/crypto.h"
#include "umac/core/radio.h"

namespace {

// Adding a bitmap pattern runs from the request through conversion and the NIC to a slot in the
// station; removal finds the slot by ID, converts its kept pattern again and asks the NIC to drop
// the result. Both paths therefore rely on the conversion giving the same bytes for the same
// input. Magic-packet and EAPOL requests have one slot apiece and skip the conversion. A separate
// pair of functions goes the other way and turns an 802.11 frame into the Ethernet form.
#define WOL_LOG(...) MpLogPrint(1, "MP", nullptr, __VA_ARGS__)

constexpr ULONG kWorkSize = 2 * IEEE80211_WOL_DOT11_MAX;
constexpr ULONG kMagicState = 5;  // the NIC's wake state for magic packets
constexpr NDIS_STATUS kSlotsFull = (NDIS_STATUS)0xC0232003L;
constexpr NDIS_STATUS kTooLong = (NDIS_STATUS)0xC0010016L;

PNIC NicOf(PMP_PORT Port) { return (PNIC)Port->Adapter->pNic; }

STA_WOL_PATTERN* SlotOf(PSTATION Station, ULONG Id) {
  // InUse is tested along with the ID, since a cleared slot holds ID 0 and would otherwise answer
  // for it.
  for (STA_WOL_PATTERN& s : Station->WolPatterns)
    if (s.InUse && s.PatternId == Id) return &s;
  return nullptr;
}

bool HasFreeSlot(PSTATION Station) {
  for (const STA_WOL_PATTERN& s : Station->WolPatterns)
    if (!s.InUse) return true;
  return false;
}

// Converts a stored or given pattern into the work buffer (pattern, then mask) and hands it to the NIC.
ULONG AddConverted(PMP_PORT Port, ULONG Id, const UCHAR* Pattern, ULONG Length, const UCHAR* Mask, ULONG HeaderLength,
                   PUCHAR Work) {
  // A failed conversion returns all ones, so callers need only compare with 0 to catch it as well
  // as a refusal by the NIC.
  ULONG out = 0;
  if (ieee80211_convert_dix_to_dot11(Port->Vap, Pattern, Length, Mask, Work, Work + IEEE80211_WOL_DOT11_MAX,
                                     HeaderLength, &out) != 0) {
    return 0xFFFFFFFFu;
  }
  return Hw11AddWolPattern(NicOf(Port), Id, Work, Work + IEEE80211_WOL_DOT11_MAX, out);
}

// The NIC gets the bytes and the mask but no ID, which is why the slot keeps the platform's
// pattern for a second conversion.
ULONG RemoveConverted(PMP_PORT Port, const STA_WOL_PATTERN& Slot, ULONG HeaderLength, PUCHAR Work) {
  ULONG out = 0;
  if (ieee80211_convert_dix_to_dot11(Port->Vap, Slot.Pattern, Slot.PatternLength, Slot.Mask, Work,
                                     Work + IEEE80211_WOL_DOT11_MAX, HeaderLength, &out) != 0) {
    return 0xFFFFFFFFu;
  }
  return Hw11RemoveWolPattern(NicOf(Port), Work, Work + IEEE80211_WOL_DOT11_MAX);
}

}  // namespace

int ieee80211_convert_dix_to_dot11(ieee80211_vap*, const UCHAR* Pattern, ULONG Length, const UCHAR* BitMask,
                                   PUCHAR OutPattern, PUCHAR OutMask, ULONG, PULONG OutLength) {
  // The 14-byte Ethernet header becomes 24 bytes of 802.11 header and 8 of LLC/SNAP, so the length
  // grows by 18: 42 bytes in, 60 out. A pattern over STA_WOL_PATTERN_MAX returns -1 with both
  // outputs zeroed.
  std::memset(OutPattern, 0, IEEE80211_WOL_DOT11_MAX);
  std::memset(OutMask, 0, IEEE80211_WOL_DOT11_MAX);
  *OutLength = 0;
  if (Length > STA_WOL_PATTERN_MAX) {
    WOL_LOG("Wow :: Error : Cannot convert DIX to 802.11 pattern. Exceeding the pattern size \n");
    return -1;
  }
  UCHAR pattern[STA_WOL_PATTERN_MAX] = {}, mask[STA_WOL_PATTERN_MAX] = {};
  for (ULONG i = 0; i < Length; i++) {
    // The mask has one bit per pattern byte, lowest bit first: byte 12 is bit 4 of mask byte 1.
    // Bytes left out stay zero in pattern and mask, and a null mask leaves out all of them.
    if (BitMask != nullptr && (BitMask[i / 8] >> (i % 8)) & 1u) {
      pattern[i] = Pattern[i];
      mask[i] = 1;
    }
  }
  *OutLength = Length + 18;
  // 0x08 is the first frame-control byte of a plain data frame, and it is marked for comparison
  // whatever the caller's mask says.
  OutPattern[0] = 0x08;
  OutMask[0] = 1;
  auto move = [&](ULONG from, ULONG to) {
    if (from < Length) {
      OutPattern[to] = pattern[from];
      OutMask[to] = mask[from];
    }
  };
  for (ULONG i = 0; i < 6; i++) move(i, 4 + i);
  // Every EtherType, IPv4 included, sits where a data frame from the access point carries it: the source address
  // as address 3, the EtherType behind the 6-byte LLC/SNAP prefix (left unmasked), the payload after it.
  for (ULONG i = 6; i < 12; i++) move(i, 16 + (i - 6));
  move(12, 30);
  move(13, 31);
  for (ULONG i = 14; i < Length && 32 + (i - 14) < IEEE80211_WOL_DOT11_MAX; i++) move(i, 32 + (i - 14));
  // Up to here 1 only marks a byte as wanted; the finished mask covers all eight bits of it, hence
  // 0xFF.
  for (ULONG i = 0; i < IEEE80211_WOL_DOT11_MAX; i++)
    if (OutMask[i] == 1) OutMask[i] = 0xFF;
  return 0;
}

// Success is 1 and failure 0 here, unlike ieee80211_convert_dix_to_dot11, which returns 0 and -1.
// On failure OutLength is 0.
int ieee80211_convert_dot11_to_dix(PUCHAR Out, ULONG OutSize, const UCHAR* Frame, ULONG Length, PULONG OutLength) {
  constexpr ULONG kHeader = 24, kDixHeader = 14, kMinimum = 32;
  if (Out != nullptr) std::memset(Out, 0, OutSize);
  *OutLength = 0;
  if (Out == nullptr || Frame == nullptr || Length < kMinimum) {
    WOL_LOG("ieee80211_convert_dot11_to_dix failed to convert the dot11 to dix packet. Source length =%d is too short.\n",
            Length);
    return 0;
  }
  // A set top bit in the first byte marks a QoS data frame, whose header is 2 bytes longer. The
  // length test above already covers the two LLC bytes read next, which lie at offset 27 at most.
  const ULONG qos = (Frame[0] & 0x80u) ? 2 : 0;
  if (Frame[kHeader + qos] != 0xAA || Frame[kHeader + qos + 1] != 0xAA) {
    WOL_LOG("ieee80211_convert_dot11_to_dix failed to convert the dot11 to dix packet. The SNAP header is invalid.\n");
    return 0;
  }
  if (Length < kMinimum + qos) {
    WOL_LOG("ieee80211_convert_dot11_to_dix failed to convert the dot11 to dix packet. Source length =%d is too short.\n",
            Length);
    return 0;
  }
  // A QoS frame of 100 bytes has 100 - 32 - 2 = 66 bytes of payload and gives 80 bytes of output.
  // A result larger than OutSize is refused, not cut.
  const ULONG payload = Length - kMinimum - qos;
  if (kDixHeader + payload > OutSize) return 0;
  std::memcpy(Out, Frame + 4, 6);                 // destination: address 1
  std::memcpy(Out + 6, Frame + 16, 6);            // source: address 3
  std::memcpy(Out + 12, Frame + 30 + qos, 2);     // the EtherType behind LLC/SNAP
  std::memcpy(Out + kDixHeader, Frame + kMinimum + qos, payload);
  *OutLength = kDixHeader + payload;
  return 1;
}

int Sta11ConvertCvntoOsPattern(PUCHAR Out, ULONG OutSize, const UCHAR* Frame, ULONG Length, PULONG OutLength) {
  *OutLength = 0;
  if (Length > STA_WOL_PATTERN_MAX) {
    WOL_LOG("%s: Source pattern length : %d is greater than the Max pattern size : %d.\n", "Sta11ConvertCvntoOsPattern",
            Length, STA_WOL_PATTERN_MAX);
    return 0;
  }
  return ieee80211_convert_dot11_to_dix(Out, OutSize, Frame, Length, OutLength);
}

// Only the bitmap slots are searched; the magic and EAPOL IDs are not seen here.
BOOLEAN StaIsWolPatternIdStored(PMP_PORT Port, ULONG Id) { return SlotOf(StaFromPort(Port), Id) != nullptr; }

VOID StaGetWolKeyHeaderLengths(ieee80211_vap* Vap, PULONG First, PULONG Second) {
  *First = *Second = 0;
  ieee80211_radio* ic = Vap != nullptr ? Vap->iv_ic : nullptr;
  if (ic == nullptr) return;
  struct Pick {
    ieee80211_vap* found = nullptr;
    ULONG first = 0, second = 0;
  } pick;
  wlan_iterate_vap_list(
      ic,
      [](void* arg, ieee80211_vap* v) {
        auto* p = static_cast<Pick*>(arg);
        // The callback returns nothing that could stop the walk, so the found pointer makes it
        // keep the first station VAP with privacy on and pass over the rest. With none, both
        // lengths stay 0.
        if (p->found != nullptr || v->iv_opmode != IEEE80211_M_STA ||
            (ieee80211_vap_word(&v->iv_flags) & IEEE80211_F_PRIVACY) == 0)
          return;
        p->found = v;
        wlan_get_default_key_lengths(v, &p->first, &p->second);
      },
      &pick);
  *First = pick.first;
  *Second = pick.second;
}

// Bitmap records bring their own ID and the Id argument is not used to store them; magic and EAPOL
// requests use Id and may pass a null Record.
NTSTATUS Sta11WdiStoreWolPattern(PMP_PORT Port, const WDI_WOL_PATTERN* Record, ULONG Id, ULONG Type) {
  if (!StaIsStationPort(Port)) return STATUS_INVALID_DEVICE_STATE;
  PSTATION sta = StaFromPort(Port);
  WOL_LOG("%s: Storing WOL pattern of type %d \n", "Sta11WdiStoreWolPattern", Type);
  switch (Type) {
    case STA_WOL_TYPE_BITMAP: {
      if (Record == nullptr) {
        WOL_LOG("%s: invalid parameters\n", "Sta11WdiStoreWolPattern");
        return STATUS_INVALID_PARAMETER;
      }
      if (SlotOf(sta, Record->PatternId) != nullptr) {
        WOL_LOG("%s: Port=%d Pattern ID=%d is not unique.\n", "Sta11WdiStoreWolPattern", Port->PortNumber,
                Record->PatternId);
        return STATUS_INVALID_PARAMETER;
      }
      for (STA_WOL_PATTERN& s : sta->WolPatterns) {
        if (s.InUse) continue;
        s.InUse = 1;
        s.PatternId = Record->PatternId;
        s.PatternLength = Record->PatternLength < STA_WOL_PATTERN_MAX ? Record->PatternLength : STA_WOL_PATTERN_MAX;
        s.MaskLength = Record->MaskLength < STA_WOL_PATTERN_MAX ? Record->MaskLength : STA_WOL_PATTERN_MAX;
        std::memcpy(s.Pattern, Record->Pattern, s.PatternLength);
        std::memcpy(s.Mask, Record->Mask, s.MaskLength);
        return STATUS_SUCCESS;
      }
      WOL_LOG("%s: Port=%d Pattern slots are full\n", "Sta11WdiStoreWolPattern", Port->PortNumber);
      return kSlotsFull;
    }
    case STA_WOL_TYPE_MAGIC:
    case STA_WOL_TYPE_EAPOL: {
      STA_WOL_SPECIAL_PATTERN& s = Type == STA_WOL_TYPE_MAGIC ? sta->WolMagicPattern : sta->WolEapolPattern;
      if (s.InUse) {
        WOL_LOG(Type == STA_WOL_TYPE_MAGIC ? "Magic Pattern already in use Id = %u new Id = %u "
                                           : "EapolReqIdPacket Pattern already in use Id = %u new Id = %u ",
                s.PatternId, Id);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      s.InUse = 1;
      s.PatternId = Id;
      return STATUS_SUCCESS;
    }
    default:
      WOL_LOG("Not Supported Wowl Pattern type = %d", Type);
      return STATUS_NOT_SUPPORTED;
  }
}

// Magic, EAPOL and bitmap requests are handled in that order and the first failure ends the work;
// what was added before it stays.
NTSTATUS Sta11WdiWolAddPattern(PMP_PORT Port, const WDI_WOL_PATTERN_PARAMETERS* Params) {
  if (!StaIsStationPort(Port)) return STATUS_INVALID_DEVICE_STATE;
  PSTATION sta = StaFromPort(Port);
  auto* work = (PUCHAR)MpAllocateMemory(Port->Adapter->MiniportAdapterHandle, kWorkSize, MP_PORT_TAG, 16, __func__,
                                        __LINE__, 0);
  if (work == nullptr) {
    WOL_LOG("%s: Port=%d, fail to allocate memory.\n", "Sta11WdiWolAddPattern", Port->PortNumber);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG first = 0, second = 0;
  StaGetWolKeyHeaderLengths(Port->Vap, &first, &second);
  NTSTATUS status = STATUS_SUCCESS;
  if (Params->Present & WDI_WOL_MAGIC_PRESENT) {
    Hw11SetWolPatternState(NicOf(Port), Port->CurrentMacAddress, kMagicState);
    status = Sta11WdiStoreWolPattern(Port, nullptr, Params->MagicPatternId, STA_WOL_TYPE_MAGIC);
  }
  if (status == STATUS_SUCCESS && (Params->Present & WDI_WOL_EAPOL_PRESENT)) {
    status = Sta11WdiStoreWolPattern(Port, nullptr, Params->EapolPatternId, STA_WOL_TYPE_EAPOL);
  }
  for (ULONG i = 0; status == STATUS_SUCCESS && (Params->Present & WDI_WOL_BITMAP_PRESENT) && i < Params->PatternCount;
       i++) {
    const WDI_WOL_PATTERN& p = Params->Patterns[i];
    // The converter reads one mask bit per pattern byte without knowing the mask's length, so 42
    // pattern bytes need at least 6 mask bytes. Both lengths are bounded first, which keeps the
    // multiplication from overflowing.
    if (p.PatternLength > STA_WOL_PATTERN_MAX || p.MaskLength > STA_WOL_PATTERN_MAX ||
        p.MaskLength * 8 < p.PatternLength) {
      WOL_LOG("%s: Port=%d MaskSize=%d or PatternSize=%d Greater than the supported length =  %d.\n",
              "Sta11WdiWolAddPattern", Port->PortNumber, p.MaskLength, p.PatternLength, STA_WOL_PATTERN_MAX);
      status = kTooLong;
      break;
    }
    // A known ID is skipped as already done; passing it on would make Sta11WdiStoreWolPattern fail
    // and end the loop.
    if (StaIsWolPatternIdStored(Port, p.PatternId)) continue;
    // A pattern the station cannot keep must not reach the firmware: it could never be named or removed again.
    if (!HasFreeSlot(sta)) {
      WOL_LOG("%s: Port=%d Pattern slots are full\n", "Sta11WdiStoreWolPattern", Port->PortNumber);
      status = kSlotsFull;
      break;
    }
    // The pattern goes to the NIC a second time only if the two header lengths differ, and it is
    // stored only after the NIC has taken it.
    if (AddConverted(Port, p.PatternId, p.Pattern, p.PatternLength, p.Mask, first, work) != 0 ||
        (first != second && AddConverted(Port, p.PatternId, p.Pattern, p.PatternLength, p.Mask, second, work) != 0)) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    status = Sta11WdiStoreWolPattern(Port, &p, p.PatternId, STA_WOL_TYPE_BITMAP);
  }
  MpFreeMemory(work);
  if (status != STATUS_SUCCESS)
    WOL_LOG("%s: Port=%d returns error=0x%x.\n", "Sta11WdiWolAddPattern", Port->PortNumber, status);
  return status;
}

NTSTATUS Sta11WolRemPattern(PMP_PORT Port, ULONG Id) {
  if (!StaIsStationPort(Port)) return STATUS_INVALID_DEVICE_STATE;
  PSTATION sta = StaFromPort(Port);
  WOL_LOG("%s: Port=%d Pattern Id=0x%x.\n", "Sta11WolRemPattern", Port->PortNumber, Id);
  // The special patterns are looked up first, so an ID they share with a bitmap slot frees the
  // special one.
  for (STA_WOL_SPECIAL_PATTERN* s : {&sta->WolMagicPattern, &sta->WolEapolPattern}) {
    if (s->InUse && s->PatternId == Id) {
      s->InUse = 0;
      return STATUS_SUCCESS;
    }
  }
  STA_WOL_PATTERN* slot = SlotOf(sta, Id);
  if (slot == nullptr) {
    WOL_LOG("%s: Port=%d Pattern ID=%d is not found.\n", "Sta11WolRemPattern", Port->PortNumber, Id);
    return STATUS_INVALID_PARAMETER;
  }
  auto* work = (PUCHAR)MpAllocateMemory(Port->Adapter->MiniportAdapterHandle, kWorkSize, MP_PORT_TAG, 16, __func__,
                                        __LINE__, 0);
  if (work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG first = 0, second = 0;
  StaGetWolKeyHeaderLengths(Port->Vap, &first, &second);
  // The slot is kept until the NIC has dropped the pattern, so a failed removal can be asked for
  // again.
  if (RemoveConverted(Port, *slot, first, work) != 0) {
    MpFreeMemory(work);
    return STATUS_UNSUCCESSFUL;
  }
  // Failure for the second header length is only logged, and the slot is freed all the same.
  if (first != second && RemoveConverted(Port, *slot, second, work) != 0) {
    WOL_LOG("%s: Port=%d Pattern Id=0x%x. fail to delete in the Extra case\n", "Sta11WolRemPattern",
            Port->PortNumber, Id);
  }
  MpFreeMemory(work);
  std::memset(slot, 0, sizeof(*slot));
  return STATUS_SUCCESS;
}
