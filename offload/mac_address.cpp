// MAC address sources: the provisioning record, the MAC address file and the registry, their precedence over the
// firmware's address, the five interface addresses and the random-MAC mask.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/provisioning.h"
#include "offload/ol_firmware.h"
#include "offload/ol_log.h"

// Settles which MAC address the station runs under and derives the other interface addresses from
// it. Get_MacAddress_From_RegPath leaves its result in gMacAddr and ol_cvn_get_dpp_macaddr leaves
// its own in slot 0 of mac_list, so both have to run before __ol_cvn_wmi_ready_event, which
// compares the sources. That handler then has ol_cvn_create_mac_slots fill the rest of the list,
// folds the differences between the slots into g_RandomMacMask and sets the ready event. An
// all-zero gMacAddr means that the file gave no address.
UCHAR gMacAddr[6] = {};
// Bits are added here at each ready event and stay set across later ones, except 0x02 of the first
// byte, which is cleared every time the mask is updated.
UCHAR g_RandomMacMask[6] = {0xFD, 0xFF, 0x00, 0xFF, 0x00, 0x00};

namespace {

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

constexpr ULONG kDppRecordBytes = 24;

BOOLEAN IsHex(UCHAR c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character IsHex accepted. Digits sort below letters, and | 0x20 folds upper case: 'F'
// is 0x46, becomes 0x66 and yields 15.
ULONG HexValue(UCHAR c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Resetting mac_count to 1 drops slots derived from an earlier address, so that
// ol_cvn_create_mac_slots builds them anew from this one.
VOID UseAddress(ol_cvn_softc* scn, const UCHAR mac[6]) {
  std::memcpy(scn->radio.ic_myaddr, mac, 6);
  std::memcpy(scn->hw_addr, mac, 6);
  std::memcpy(scn->mac_list[0], mac, 6);
  scn->mac_count = 1;
  scn->host_mac_override = 1;
}

}  // namespace

// Bit 0 of the first byte marks a group address, which no station may own. With local set, bit 1
// (locally administered) is required too: 02:11:22:33:44:55 passes either way, 00:11:22:33:44:55
// only with local FALSE.
BOOLEAN ol_mac_usable(const UCHAR mac[6], BOOLEAN local) {
  static const UCHAR zero[6] = {}, ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (std::memcmp(mac, zero, 6) == 0 || std::memcmp(mac, ones, 6) == 0 || (mac[0] & 1)) return FALSE;
  return !local || (mac[0] & 2);
}

// Takes digit pairs with or without separators and stops at the sixth byte or at the first foreign
// character. On failure mac may already hold the leading bytes, so callers should pass a scratch
// buffer.
BOOLEAN ol_parse_mac_text(const UCHAR* text, ULONG length, UCHAR mac[6]) {
  ULONG bytes = 0, digits = 0, acc = 0;
  for (ULONG i = 0; i < length && bytes < 6; i++) {
    UCHAR c = text[i];
    if (IsHex(c)) {
      acc = acc << 4 | HexValue(c);
      digits++;
    } else if (c == ':' || c == '-' || c == '.') {
      // A separator after a single digit completes the byte, so "2:" gives 0x02; with no digit
      // pending it is skipped.
      if (digits == 1) digits = 2;
    } else {
      break;
    }
    // The last character has no separator after it, so a lone final digit is completed here.
    if (i + 1 == length && digits == 1) digits = 2;
    if (digits == 2) {
      mac[bytes++] = (UCHAR)acc;
      digits = 0;
      acc = 0;
    }
  }
  return bytes == 6;
}

// size is the buffer's capacity on entry and the number of bytes read on success; a failure leaves
// it unchanged. The minimum of 9 covers three leading bytes and one six-byte address.
ULONG ol_readMultiMacAddress(ol_cvn_softc* scn, PUCHAR record, PULONG size) {
  PVOID device = scn->nbuf_pool != nullptr ? scn->nbuf_pool->wdf_device : nullptr;
  ULONG item = 0;
  if (GetDPPItemSize_KMDF(device, &item, u"VLKR", u"WLAN.PROVISION") != DPP_SUCCESS || item < 9) {
    OL_LOG("ol_readMultiMacAddress: GetDPPItemSize_KMDF Failed!\n");
    return 0xFFFFFFFFu;
  }
  // Never beyond the caller's buffer: a larger record is read up to its size.
  ULONG take = item < *size ? item : *size;
  if (GetDPP_KMDF(device, record, take, u"VLKR", u"WLAN.PROVISION") != DPP_SUCCESS) {
    OL_LOG("ol_readMultiMacAddress: GetDPP_KMDF Failed!\n");
    return 0xFFFFFFFFu;
  }
  *size = take;
  return 0;
}

NTSTATUS ol_cvn_get_dpp_macaddr(ol_cvn_softc* scn) {
  UCHAR record[kDppRecordBytes] = {};
  ULONG size = sizeof(record);
  if (ol_readMultiMacAddress(scn, record, &size) != 0) {
    OL_LOG("Reading Mac Addr from DPP fails\n");
    return STATUS_UNSUCCESSFUL;
  }
  // The address occupies bytes 3 to 8. A globally administered one is accepted here, unlike from
  // the file or the registry.
  const UCHAR* first = record + 3;
  if (!ol_mac_usable(first, FALSE) || record[2] == 0) {
    OL_LOG("First Mac Addr in DPP is invalid\n");
    return STATUS_UNSUCCESSFUL;
  }
  // Reached only with a valid record, so a failed read leaves the list as it was.
  std::memset(scn->mac_list, 0, sizeof(scn->mac_list));
  std::memcpy(scn->mac_list[0], first, 6);
  scn->mac_count = 1;
  for (ULONG i = 0; i < scn->mac_count; i++) OL_LOG("DPP MAC Addr %d = " MAC_FMT "\n", i, MAC_ARGS(scn->mac_list[i]));
  return STATUS_SUCCESS;
}

VOID Get_MacAddress_From_RegPath(ol_cvn_softc* scn) {
  OL_LOG("Enter Get_MacAddress_From_RegPath queue workitem\n");
  std::u16string wide(scn->MacLocationPathName, scn->MacLocationPathName + strnlen(scn->MacLocationPathName, OL_PATH_CHARS));
  // The lengths are in bytes: 20 characters give 40, and 42 with the terminator. The string points
  // into wide, which has to outlive the read.
  UNICODE_STRING path = {(USHORT)(wide.size() * 2), (USHORT)(wide.size() * 2 + 2), (PWSTR)wide.c_str()};
  PUCHAR buffer = nullptr;
  ULONG length = 0;
  NTSTATUS s = ol_dpp_read_mac_file(scn, &path, &buffer, &length);
  if (s != STATUS_SUCCESS) {
    std::memset(gMacAddr, 0, sizeof(gMacAddr));
  } else if (length < 12 || length > 17) {
    // Six bare digit pairs make 12 characters, and five separators bring them to 17.
    OL_LOG("Get_MacAddress_From_RegPath macaddress file has wrong file length %d\n", length);
  } else if (buffer == nullptr) {
    OL_LOG("Get_MacAddress_From_RegPath macfile_buffer_pointer no buffer\n");
  } else {
    // Parsing into a local keeps a half-parsed address out of the global.
    UCHAR mac[6] = {};
    if (ol_parse_mac_text(buffer, length, mac)) {
      OL_LOG("Get_MacAddress_From_RegPath change string to mac address success\n");
      std::memcpy(gMacAddr, mac, 6);
    } else {
      OL_LOG("Get_MacAddress_From_RegPath change string to mac address failed\n");
      std::memset(gMacAddr, 0, sizeof(gMacAddr));
    }
  }
  // The buffer is released here whatever the outcome, including a rejected length.
  if (buffer != nullptr) MpFreeMemory(buffer);
  OL_LOG("Quit Get_MacAddress_From_RegPath Mac Addr in global gMacAddr: %02x %02x %02x %02x %02x %02x\n",
         MAC_ARGS(gMacAddr));
}

// Needs a valid ic_myaddr. The slots differ in the first byte alone: its upper nibble counts up
// from that of slot 0 and the local bit is set. A first byte of 0x00 gives 0x02, 0x12, 0x22 and
// 0x32 for the next slots.
VOID ol_cvn_create_mac_slots(ol_cvn_softc* scn) {
  if (scn->mac_count == 0) {
    std::memcpy(scn->mac_list[0], scn->radio.ic_myaddr, 6);
    scn->mac_count = 1;
  }
  if (scn->mac_count >= OL_MAC_LIST_COUNT) return;
  UCHAR first = scn->mac_list[0][0];
  ULONG h = first >> 4, k = 0;
  while (scn->mac_count < OL_MAC_LIST_COUNT) {
    UCHAR candidate = 0;
    for (;;) {
      candidate = (UCHAR)((first & 0x0D) | (((h + k) & 15) << 4) | 0x02);
      BOOLEAN taken = FALSE;
      for (ULONG i = 0; i < scn->mac_count; i++) taken |= scn->mac_list[i][0] == candidate;
      // k carries over to the next slot, which finds the value just used taken and moves on. The
      // nibble wraps after 16 values, so the limit of 63 bounds the search.
      if (!taken || k >= 63) break;
      k++;
    }
    UCHAR* slot = scn->mac_list[scn->mac_count];
    std::memcpy(slot, scn->radio.ic_myaddr, 6);
    slot[0] = candidate;
    OL_LOG("Create New MAC slot %d: " MAC_FMT "\n", scn->mac_count, MAC_ARGS(slot));
    scn->mac_count++;
  }
}

VOID __ol_cvn_wmi_ready_event(ol_cvn_softc* scn) {
  const char* fn = "__ol_cvn_wmi_ready_event";
  auto* g4 = (MpConfigGroup4*)ol_cvn_config_group(scn, MP_REG_GROUP_NIC);
  const UCHAR* reg = g4 != nullptr ? (const UCHAR*)g4->NetworkAddress : nullptr;
  if (ol_mac_usable(gMacAddr, TRUE)) {
    UseAddress(scn, gMacAddr);
    OL_LOG("Use Mac Address in macaddress.txt: " MAC_FMT "\n", MAC_ARGS(gMacAddr));
  } else if (reg != nullptr && ol_mac_usable(reg, TRUE)) {
    UseAddress(scn, reg);
    OL_LOG("Use Mac Address in Registry table: " MAC_FMT "\n", MAC_ARGS(reg));
  } else {
    static const UCHAR zero[6] = {};
    OL_LOG("Mac Addr in macaddress.txt is invalid: " MAC_FMT "\n", MAC_ARGS(gMacAddr));
    OL_LOG("Mac Addr in registry table is invalid: " MAC_FMT "\n", MAC_ARGS(reg != nullptr ? reg : zero));
    // A count of 1 means slot 0 was loaded but no slots were derived yet. UseAddress is not
    // called, as it would copy slot 0 onto itself.
    if (scn->mac_count == 1) {
      std::memcpy(scn->radio.ic_myaddr, scn->mac_list[0], 6);
      std::memcpy(scn->hw_addr, scn->mac_list[0], 6);
      scn->host_mac_override = 1;
    } else if (g4 != nullptr && g4->MacAddress[0] != 0) {
      // At most 20 characters are copied, which keeps the last byte as terminator.
      CHAR text[21] = {};
      std::memcpy(text, g4->MacAddress, strnlen((const CHAR*)g4->MacAddress, 20));
      // Fields that sscanf does not reach stay 0; text with no hex digits therefore gives the zero
      // address, which is refused below.
      unsigned int f[6] = {};
      std::sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
      UCHAR mac[6];
      for (int i = 0; i < 6; i++) mac[i] = (UCHAR)f[i];
      OL_LOG("%s: change mac address to " MAC_FMT "\n", fn, MAC_ARGS(mac));
      if (ol_mac_usable(mac, FALSE)) UseAddress(scn, mac);
    }
  }
  // No source gave an individual address (the firmware's was a group or zero address and nothing replaced it):
  // an earlier round's address stays; without one the bring-up fails rather than run under such an address.
  if (!ol_mac_usable(scn->radio.ic_myaddr, FALSE)) {
    if (scn->mac_count != 0 && ol_mac_usable(scn->mac_list[0], FALSE)) {
      std::memcpy(scn->radio.ic_myaddr, scn->mac_list[0], 6);
      std::memcpy(scn->hw_addr, scn->mac_list[0], 6);
    } else {
      OL_LOG("%s: no usable station address\n", fn);
      // An error status already recorded is kept. The event is set on failure too, so that a
      // waiter wakes and can read the status.
      if (scn->wmi_ready_status == 0) scn->wmi_ready_status = 1;
      if (scn->sc_osdev != nullptr) NdisSetEvent(&scn->sc_osdev->wmi_ready_event);
      return;
    }
  }
  // The slots copy their last five bytes from ic_myaddr, so the address has to be final by now.
  ol_cvn_create_mac_slots(scn);
  if (scn->mac_count > 1) {
    // Collects each bit in which some slot differs from slot 0. First bytes 00, 02, 12, 22 and 32
    // give 0x32; the initial 0xFD then becomes 0xFF, and 0xFD again once the local bit is cleared.
    UCHAR changed[6] = {};
    for (ULONG e = 1; e < scn->mac_count; e++) {
      for (int i = 0; i < 6; i++) changed[i] |= scn->mac_list[e][i] ^ scn->mac_list[0][i];
    }
    for (int i = 0; i < 6; i++) g_RandomMacMask[i] |= changed[i];
    g_RandomMacMask[0] &= (UCHAR)~0x02;
    OL_LOG("Generate g_RandomMacMask: " MAC_FMT ", ChangedMacMask: " MAC_FMT "\n", MAC_ARGS(g_RandomMacMask),
           MAC_ARGS(changed));
  }
  if (scn->sc_osdev != nullptr) NdisSetEvent(&scn->sc_osdev->wmi_ready_event);
  OL_LOG("%s: wmi is ready!\n", fn);
}
