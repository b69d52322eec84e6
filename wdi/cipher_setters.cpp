// The set handler's cipher setters: the key-mapping key, the multicast cipher list and the WAPI settings, each
// checking the caller's buffer before the port layer sees it.
#include <cstring>

#include "core/log.h"
#include "ports/port_security.h"
#include "umac/core/rsn.h"
#include "ports/nic_power.h"
#include "wdi/oid_handlers.h"

namespace {

// Checks the length of a raw set buffer before reading its fields, then hands the port layer
// either a pointer into that buffer or a key rebuilt from it. The two list setters share a 12-byte
// header, whose count is tested against the room behind it. WAPI requests branch on the OID into a
// mode switch or a fixed-size key record, repacked as a WDI_CIPHER_KEY. A buffer that is too short
// gets NDIS_STATUS_BUFFER_OVERFLOW; Read and Needed carry byte counts back.
#define CIPHER_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

constexpr NDIS_STATUS kNicTurnedOff = (NDIS_STATUS)0xC0232002L;
constexpr UCHAR kObjectTypeDefault = 0x80;
constexpr ULONG kArrayHeaderSize = 12;  // NDIS object header, count, total count
constexpr ULONG kWapiAlgorithm = 0x80000003u;
constexpr ULONG kWapiInfoSize = 17, kWapiModeSize = 4, kWapiKeySize = 557, kWapiKeyMax = 16;
constexpr ULONG kWapiModeUnicastSetup = 11, kWapiModeMulticastSetup = 7;

struct ObjectHeader {
  UCHAR Type;
  UCHAR Revision;
  USHORT Size;
};

// Copies the bytes instead of casting the pointer, because the WAPI key record holds words at
// offsets 21 and 281, which are not multiples of 4.
ULONG ReadU32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

// Needs 4 readable bytes; both callers have already required 16. Size is the header's own claim
// and is not compared with the caller's Length here.
bool HeaderValid(const UCHAR* Buffer) {
  ObjectHeader h;
  std::memcpy(&h, Buffer, sizeof(h));
  return h.Type == kObjectTypeDefault && h.Revision != 0 && h.Size >= 16;
}

NDIS_STATUS TooShort(PULONG Needed, ULONG Size) {
  *Needed = Size;
  return NDIS_STATUS_BUFFER_OVERFLOW;
}

// WAPI mode 0 turns ciphers off; 1 and 2 set WAPI up on the vap for unicast and multicast.
NDIS_STATUS SetWapiMode(PMP_PORT Port, ULONG Mode) {
  // Off is passed as a one-entry list holding algorithm 0, not as an empty list.
  static const ULONG kNone = 0;
  switch (Mode) {
    case 0:
      Port11SetEnabledUnicastCipherAlgorithm(Port, &kNone, 1);
      Port11SetEnabledMulticastCipherAlgorithm(Port, &kNone, 1);
      break;
    case 1:
      if (Port->Vap != nullptr) wlan_setup_wapi(Port->Vap, kWapiModeUnicastSetup);
      break;
    case 2:
      if (Port->Vap != nullptr) wlan_setup_wapi(Port->Vap, kWapiModeMulticastSetup);
      break;
    default: break;
  }
  return NDIS_STATUS_SUCCESS;
}

// Record must hold kWapiKeySize bytes, which the caller checks. The last byte read is at offset
// 300 (285 + 16 - 1), well inside the 557. Read is written only when the port layer accepts the
// key.
NDIS_STATUS SetWapiKey(PMP_PORT Port, const UCHAR* Record, PULONG Read) {
  const ULONG kind = ReadU32(Record);
  const UCHAR index = Record[8];
  const ULONG firstLength = ReadU32(Record + 21), secondLength = ReadU32(Record + 281);
  // The lengths only gate the record: the copies below take the full 16 bytes of each part
  // whatever the lengths say, so the material is 32 bytes in every case.
  if (index >= 2 || firstLength > kWapiKeyMax || secondLength > kWapiKeyMax) return NDIS_STATUS_INVALID_DATA;
  UCHAR material[2 * kWapiKeyMax];
  std::memcpy(material, Record + 25, kWapiKeyMax);
  std::memcpy(material + kWapiKeyMax, Record + 285, kWapiKeyMax);
  WDI_CIPHER_KEY key{};
  // Unicast keys name their peer, multicast keys their index; a record of another kind installs neither mark.
  key.Present = WDI_CIPHER_KEY_PRESENT_PLAIN | (kind == 0   ? WDI_CIPHER_KEY_PRESENT_PEER
                                                : kind == 1 ? WDI_CIPHER_KEY_PRESENT_KEY_ID
                                                            : 0u);
  key.CipherAlgorithm = kWapiAlgorithm;
  key.KeyId = index;
  key.KeyMaterial = material;
  key.KeyMaterialLength = sizeof(material);
  if (kind == 0) {
    key.KeyType = 1;
    std::memcpy(key.PeerMacAddress, Record + 9, 6);
    Port->Adapter->WapiUnicastKeyIndex = index;
  }
  NDIS_STATUS status = Port11WdiSetCipherKey(Port, &key, FALSE);
  // The key material is wiped on success and failure alike. A plain clear of an array about to go
  // out of scope could be optimized away.
  RtlSecureZeroMemory(material, sizeof(material));
  if (status == NDIS_STATUS_SUCCESS) *Read = kWapiKeySize;
  return status;
}

}  // namespace

// The count at offset 4 is in bytes here, while the multicast list below counts entries.
// Everything behind the header goes to the port layer as one block.
NDIS_STATUS MpSetCipherKeyMappingKey(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  *Read = 0;
  *Needed = kArrayHeaderSize;
  if (Length < 16) return NDIS_STATUS_BUFFER_OVERFLOW;
  if (Port->Vap == nullptr) {
    CIPHER_LOG(1, "%s: Port=%u ********* VAP is not exist **********\n", "MpSetCipherKeyMappingKey",
               Port->PortNumber);
    return NDIS_STATUS_INVALID_DEVICE_STATE;
  }
  const auto* buffer = static_cast<const UCHAR*>(Buffer);
  const ULONG bytes = ReadU32(buffer + 4);
  // Computed wide: a byte count near 4 GB must not wrap the needed count.
  const ULONGLONG needed = (ULONGLONG)bytes + kArrayHeaderSize;
  *Needed = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)needed;
  if (!HeaderValid(buffer)) return NDIS_STATUS_INVALID_DATA;
  // Length is at least 16 here, so the subtraction cannot wrap. With Length 40 a count of 28 just
  // fits; 29 is refused and Needed says 41.
  if (bytes > Length - kArrayHeaderSize) return NDIS_STATUS_BUFFER_OVERFLOW;
  NDIS_STATUS status = Port11SetCipherKeyMappingKey(Port, buffer + kArrayHeaderSize, bytes);
  *Read = *Needed;
  return status;
}

NDIS_STATUS MpSetEnabledMulticastCipherAlgorithm(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read,
                                                 PULONG Needed) {
  if (Port11GetState(Port) != MP_PORT_STATE_INIT) return NDIS_STATUS_INVALID_DEVICE_STATE;
  if (MpAdapterTestStatus(Port->Adapter, MP_ADAPTER_RADIO_OFF)) return kNicTurnedOff;
  // One entry (16 bytes) is enough to pass, but the size asked for is that of two: 12 + 2 * 4 =
  // 20.
  if (Length < 16) return TooShort(Needed, 20);
  const auto* buffer = static_cast<const UCHAR*>(Buffer);
  const ULONG entries = ReadU32(buffer + 4), total = ReadU32(buffer + 8);
  if (!HeaderValid(buffer) || entries == 0) return NDIS_STATUS_INVALID_DATA;
  // The 3 stands for the header's three words: 2 entries need (2 + 3) * 4 = 20 bytes. The sum is
  // 64-bit, so a huge entry count is capped below and does not wrap.
  const ULONGLONG needed = ((ULONGLONG)entries + 3) * 4;
  *Needed = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)needed;
  // Dividing the room avoids multiplying an unchecked count. Length 23 leaves 11 bytes, hence room
  // for 2 entries; the 3 odd bytes are ignored.
  if ((Length - kArrayHeaderSize) / 4 < entries) return NDIS_STATUS_BUFFER_OVERFLOW;
  *Read = *Needed;
  return PortSetCipherAlgorithmPair(Port, reinterpret_cast<const ULONG*>(buffer + kArrayHeaderSize), entries, total);
}

// The sizes are minimums: a longer buffer passes, and Read still reports only the record's own
// size.
NDIS_STATUS MpSetWapiParameter(PMP_PORT Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  if (Port->Adapter->wapiEnable == 0) return NDIS_STATUS_NOT_SUPPORTED;
  const auto* buffer = static_cast<const UCHAR*>(Buffer);
  switch (Oid) {
    case 0xFF300005:
      if (Length < kWapiInfoSize) return TooShort(Needed, kWapiInfoSize);
      *Read = kWapiInfoSize;
      return NDIS_STATUS_SUCCESS;
    case 0xFF300003:
      if (Length < kWapiModeSize) return TooShort(Needed, kWapiModeSize);
      *Read = kWapiModeSize;
      return SetWapiMode(Port, ReadU32(buffer));
    case 0xFF30000A:
      if (Length < kWapiKeySize) return TooShort(Needed, kWapiKeySize);
      return SetWapiKey(Port, buffer, Read);
    default: return NDIS_STATUS_NOT_SUPPORTED;
  }
}
