// Port security: authentication and cipher settings, keys, and the association-result and MIC-failure
// indications.
#include "ports/port_security.h"

#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "umac/core/debug_print.h"
#include "umac/core/key_api.h"
#include "umac/core/rsn.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "wdi/adapter_indications.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"

namespace {

#define SEC_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

constexpr NDIS_STATUS kInvalidData = NDIS_STATUS_INVALID_DATA;      // 0xC0010015
constexpr NDIS_STATUS kInvalidLength = NDIS_STATUS_INVALID_LENGTH;  // 0xC0010014
// This is the size of the fixed arrays in SetMulticastCiphers and Port11SetMulticastCipherList, so
// a count has to be checked against it before either array is filled.
constexpr ULONG kMaxMulticastCiphers = 6;
constexpr ULONG kStationBssIndependent = 2;
// The RSN parameters of the 802.11 core this file sets.
constexpr ULONG kRsnUcastKeyLength = 0, kRsnMcastKeyLength = 1, kRsnMgmtCipher = 2, kRsnKeyMgmt = 3, kRsnCaps = 4;
// Key-management bits.
constexpr ULONG kKeyMgmt8021X = 0x1, kKeyMgmtPsk = 0x2, kKeyMgmtFt8021X = 0x20, kKeyMgmtFtPsk = 0x40,
                kKeyMgmt8021XSha256 = 0x80, kKeyMgmtPskSha256 = 0x100, kKeyMgmtCckm = 0x400;

bool IsStation(PMP_PORT Port) { return Port->PortType == EXTSTA_PORT; }
// The ports that hand out keys themselves. For them a unicast cipher is also set as the multicast
// cipher, and the default key index follows an installed group key.
bool IsApLike(PMP_PORT Port) {
  return Port->PortType == EXTAP_PORT || Port->PortType == WFDGO_PORT || Port->PortType == EXTAP2_PORT;
}
// The port type is tested first, so the station's BSS type is read on a station port and on no
// other.
bool IsIbss(PMP_PORT Port) { return IsStation(Port) && Sta11GetBssType(Port) == kStationBssIndependent; }
// These are the values PortMapCipherAlgorithm folds into one WEP index; keep the two in step.
bool IsWepFamily(ULONG Algorithm) {
  return Algorithm == DOT11_CIPHER_ALGO_WEP40 || Algorithm == DOT11_CIPHER_ALGO_WEP104 ||
         Algorithm == DOT11_CIPHER_ALGO_WEP;
}
PNIC NicOf(PMP_PORT Port) { return Port->Adapter != nullptr ? (PNIC)Port->Adapter->pNic : nullptr; }

// The names serve log text. A match is exact, not by range: 0x80000001 lies between the IHV start
// and end rows and still has no name.
struct CipherName {
  ULONG Algorithm;
  PCSTR Name;
};
// First match wins: the second use-group row is never reached.
const CipherName kCipherNames[] = {
    {0x00000000, "DOT11_CIPHER_ALGO_NONE"},          {0x00000001, "DOT11_CIPHER_ALGO_WEP40"},
    {0x00000002, "DOT11_CIPHER_ALGO_TKIP"},          {0x00000004, "DOT11_CIPHER_ALGO_CCMP"},
    {0x00000005, "DOT11_CIPHER_ALGO_WEP104"},        {0x00000100, "DOT11_CIPHER_ALGO_WPA_USE_GROUP"},
    {0x00000100, "DOT11_CIPHER_ALGO_RSN_USE_GROUP"}, {0x00000101, "DOT11_CIPHER_ALGO_WEP"},
    {0x80000000, "DOT11_CIPHER_ALGO_IHV_START"},     {0x80000003, "WAPI_CIPHER_ALGO_SMS4"},
    {0xFFFFFFFF, "DOT11_CIPHER_ALGO_IHV_END"},
};

// Builds the value byte by byte, low byte first, because a key list gives no alignment: an entry
// with a 13-byte key leaves the next one at an odd offset. Bytes 04 00 00 00 give 4.
ULONG ReadU32(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24); }
USHORT ReadU16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }

// The default WEP key also serves as the access point's pairwise key: a station vap installs a copy of the key
// slot for its BSS peer. In the default-key path the slot must hold the WEP transmit key; in the group-key path the
// vap's key-handling mark may suppress the copy.
void WepStationRule(PMP_PORT Port, ULONG KeyIndex, bool DefaultKeyPath) {
  ieee80211_vap* vap = Port->Vap;
  // The rule concerns a station vap alone, and the index limit protects the access to
  // iv_default_keys below.
  if (vap == nullptr || vap->iv_opmode != IEEE80211_M_STA || KeyIndex >= IEEE80211_WEP_NKID) return;
  // This takes a reference on the BSS node, so each path after the null check has to reach the
  // ieee80211_free_node at the end.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return;
  ieee80211_key* slot = &vap->iv_default_keys[KeyIndex];
  // A BSS node that carries the vap's own address is no separate peer to key, and an invalid slot
  // holds nothing to copy.
  bool install = !RtlEqualMemory(bss->ni_macaddr, vap->iv_myaddr, IEEE80211_ADDR_LEN) && slot->wk_valid != 0;
  if (install && DefaultKeyPath)
    install = slot->wk_cipher != nullptr && slot->wk_cipher->cip_cipher == IEEE80211_CIPHER_WEP &&
              (slot->wk_flags & KEY_FLAG_TX) != 0;
  if (install && !DefaultKeyPath) install = (vap->iv_key_handling & IEEE80211_KEYH_NO_WEP_PEER_COPY) == 0;
  if (install && vap->iv_key_set != nullptr) {
    // A separate copy is made because its flags and its use differ from the slot's: the default
    // slot of the vap has to stay as it is.
    auto* copy = (ieee80211_key*)MpAllocateMemory(Port->MiniportAdapterHandle, sizeof(ieee80211_key), MP_PORT_TAG, 16,
                                                  "WepStationRule", __LINE__, 0);
    if (copy != nullptr) {
      RtlCopyMemory(copy, slot, sizeof(*copy));
      // The copy becomes a transmit key for one peer: the group flag goes, and the transmit flag
      // ends up set whatever the slot had.
      copy->wk_flags = (USHORT)((copy->wk_flags & ~(KEY_FLAG_TX | KEY_FLAG_GROUP)) | KEY_FLAG_TX);
      // The copy is freed right after this call, so iv_key_set must not hold on to the pointer.
      vap->iv_key_set(vap, copy, bss->ni_macaddr);
      MpFreeMemory(copy);
    }
  }
  ieee80211_free_node(bss);
}

// Sets the mapped ciphers as the multicast ciphers: one through PortSetEncryption, several together.
NDIS_STATUS SetMulticastCiphers(PMP_PORT Port, const ULONG* Algorithms, ULONG Count) {
  // The single cipher goes through PortSetEncryption, which also writes the multicast key length
  // for WEP; the list path below writes the cipher set alone.
  if (Count == 1) return PortSetEncryption(Port, FALSE, Algorithms[0]);
  // All values are mapped before the vap is touched, so one unknown algorithm in the list leaves
  // the vap's multicast ciphers as they were.
  ULONG ids[kMaxMulticastCiphers];
  for (ULONG i = 0; i < Count; i++) {
    NDIS_STATUS s = PortMapCipherAlgorithm(Algorithms[i], &ids[i]);
    if (s != NDIS_STATUS_SUCCESS) {
      SEC_LOG(1, "[ERROR] WDI %s:%d \n", "Port11SetEnabledMulticastCipherAlgorithm", __LINE__);
      return s;
    }
  }
  return (NDIS_STATUS)wlan_set_mcast_ciphers(Port->Vap, ids, Count);
}

}  // namespace

// ----- Cipher values ------------------------------------------------------------------------------------------------

NDIS_STATUS PortMapCipherAlgorithm(ULONG Algorithm, PULONG CipherIndex) {
  // The mapping loses the WEP key size, since three values give one index; PortSetEncryption
  // therefore stores the size as a separate RSN parameter. For an unknown value *CipherIndex is
  // not written, so callers have to check the status first.
  switch (Algorithm) {
    case DOT11_CIPHER_ALGO_NONE: *CipherIndex = IEEE80211_CIPHER_NONE; return NDIS_STATUS_SUCCESS;
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
    case DOT11_CIPHER_ALGO_WEP: *CipherIndex = IEEE80211_CIPHER_WEP; return NDIS_STATUS_SUCCESS;
    case DOT11_CIPHER_ALGO_TKIP: *CipherIndex = IEEE80211_CIPHER_TKIP; return NDIS_STATUS_SUCCESS;
    case DOT11_CIPHER_ALGO_CCMP: *CipherIndex = IEEE80211_CIPHER_AES_CCM; return NDIS_STATUS_SUCCESS;
    case DOT11_CIPHER_ALGO_BIP: *CipherIndex = IEEE80211_CIPHER_AES_CMAC; return NDIS_STATUS_SUCCESS;
    case WAPI_CIPHER_ALGO_SMS4: *CipherIndex = IEEE80211_CIPHER_WAPI; return NDIS_STATUS_SUCCESS;
    default: return kInvalidData;
  }
}

// Returns null for a value without a row, so a caller that logs the result has to put its own text
// in place, as PortSetEncryption does.
PCSTR PortCipherAlgorithmName(ULONG Algorithm) {
  for (const CipherName& n : kCipherNames)
    if (n.Algorithm == Algorithm) return n.Name;
  return nullptr;
}

// Turns the hardware's capability into a status. BIP is judged by the CCMP capability, as both are
// built on AES. DOT11_CIPHER_ALGO_NONE reaches the default case and is refused, so it can't be
// used for a key.
NDIS_STATUS PortIsCipherSupported(PMP_PORT Port, ULONG Algorithm) {
  PNIC nic = NicOf(Port);
  BOOLEAN ok = FALSE;
  switch (Algorithm) {
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
    case DOT11_CIPHER_ALGO_WEP: ok = Hw11WEPSupported(nic); break;
    case DOT11_CIPHER_ALGO_TKIP: ok = Hw11TKIPSupported(nic); break;
    case DOT11_CIPHER_ALGO_CCMP:
    case DOT11_CIPHER_ALGO_BIP:
    case DOT11_CIPHER_ALGO_IHV_CCMP: ok = Hw11CCMPSupported(nic); break;
    case WAPI_CIPHER_ALGO_SMS4: ok = Hw11IhvCipherSupported(nic); break;
    default: break;
  }
  return ok ? NDIS_STATUS_SUCCESS : kInvalidData;
}

// ----- Authentication and ciphers -------------------------------------------------------------------------------------

NDIS_STATUS Port11SetEnabledAuthenticationAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count) {
  // Exactly one algorithm is taken. The switch below picks the core's auth mode and key-management
  // bits and decides whether the hardware and BSS type allow them; the vap is written after that.
  if (Count != 1) return kInvalidLength;
  const bool ft = IsStation(Port) && Sta11IsFtEnabled(Port);
  if (ft) SEC_LOG(1, "%s: FT Enabled by OS \n", "Port11SetEnabledAuthenticationAlgorithm");
  PNIC nic = NicOf(Port);
  const bool ibss = IsIbss(Port);
  const bool ccmp = Hw11CCMPSupported(nic) != FALSE, tkip = Hw11TKIPSupported(nic) != FALSE;
  // The common condition of the WPA, RSNA and CCKM cases: not an independent BSS, and at least one
  // of CCMP and TKIP in the hardware.
  const bool rsnCipher = !ibss && (ccmp || tkip);
  ULONG mode = 0, keyMgmt = 0;
  bool allowed = false;
  switch (Algorithms[0]) {
    case DOT11_AUTH_ALGO_80211_OPEN: mode = IEEE80211_AUTH_OPEN; allowed = true; break;
    case DOT11_AUTH_ALGO_80211_SHARED_KEY:
      mode = IEEE80211_AUTH_SHARED;
      allowed = Hw11WEPSupported(nic) && !ibss;
      break;
    case DOT11_AUTH_ALGO_WPA: mode = IEEE80211_AUTH_WPA; keyMgmt = kKeyMgmt8021X; allowed = rsnCipher; break;
    case DOT11_AUTH_ALGO_WPA_PSK: mode = IEEE80211_AUTH_WPA; keyMgmt = kKeyMgmtPsk; allowed = rsnCipher; break;
    case DOT11_AUTH_ALGO_RSNA:
      mode = IEEE80211_AUTH_RSNA;
      keyMgmt = kKeyMgmt8021X;
      allowed = rsnCipher;
      // Fast transition replaces the plain 802.1X bit instead of joining it (0x1 becomes 0x20), so
      // the SHA-256 step further down, which tests for 0x1, does not apply to it.
      if (allowed && ft) {
        keyMgmt = kKeyMgmtFt8021X;
        SEC_LOG(1, "%s: FT - key mgmt set to WPA_ASE_FT_IEEE8021X\n", "Port11SetEnabledAuthenticationAlgorithm");
      }
      break;
    case DOT11_AUTH_ALGO_RSNA_PSK:
      mode = IEEE80211_AUTH_RSNA;
      keyMgmt = kKeyMgmtPsk;
      // Of the algorithms with key management, this one is open to an independent BSS, but with
      // CCMP: hardware that has TKIP alone is refused there and accepted in an infrastructure BSS.
      allowed = ccmp || (tkip && !ibss);
      if (allowed && ft) {
        keyMgmt = kKeyMgmtFtPsk;
        SEC_LOG(1, "%s: FT - key mgmt set to WPA_ASE_FT_PSK\n", "Port11SetEnabledAuthenticationAlgorithm");
      }
      break;
    case DOT11_AUTH_ALGO_CCKM: mode = IEEE80211_AUTH_CCKM; keyMgmt = kKeyMgmtCckm; allowed = rsnCipher; break;
    case DOT11_AUTH_ALGO_WAPI:
      mode = IEEE80211_AUTH_WAPI;
      keyMgmt = 3;
      allowed = Hw11IhvCipherSupported(nic) && !ibss;
      break;
    case DOT11_AUTH_ALGO_RSNA_SHA256:
      mode = IEEE80211_AUTH_RSNA;
      keyMgmt = kKeyMgmt8021XSha256;
      allowed = rsnCipher;
      break;
    case DOT11_AUTH_ALGO_RSNA_PSK_SHA256:
      mode = IEEE80211_AUTH_RSNA;
      keyMgmt = kKeyMgmtPskSha256;
      allowed = rsnCipher;
      break;
    default: break;
  }
  // A refusal comes before the first write, so the vap keeps its previous authentication settings.
  if (!allowed) return kInvalidData;
  ieee80211_vap* vap = Port->Vap;
  // This status is what the caller gets in the end; the result of the later key-management write
  // is not passed on.
  const NDIS_STATUS status = (NDIS_STATUS)wlan_set_authmodes(vap, &mode, 1);
  // From NDIS 6.30 an infrastructure station offers the SHA-256 variant beside the plain one: 0x2
  // becomes 0x102 for a pre-shared key, and 0x1 becomes 0x81 for 802.1X.
  if (NdisGetVersion() >= MP_NDIS_VERSION_630 && IsStation(Port) && !ibss) {
    if (keyMgmt & kKeyMgmtPsk) keyMgmt |= kKeyMgmtPskSha256;
    if (keyMgmt & kKeyMgmt8021X) keyMgmt |= kKeyMgmt8021XSha256;
  }
  if (mode == IEEE80211_AUTH_WAPI && vap->iv_wapi_mode) {
    SEC_LOG(1,
            "%s: ingore to set key mangement method for WAPI because it should be configured by "
            "OID_CVN_WLAN_WAPIMODE.\n",
            "Port11SetEnabledAuthenticationAlgorithm");
    return status;
  }
  SEC_LOG(2, "%s: set keymgtClass=%d\n", "Port11SetEnabledAuthenticationAlgorithm", (int)keyMgmt);
  // Open and shared-key authentication arrive here with 0, so the parameter is written for them
  // too and does not keep the bits of an earlier WPA or RSNA setting.
  wlan_set_rsn_cipher_param(vap, kRsnKeyMgmt, (USHORT)keyMgmt);
  return status;
}

// Maps one DOT11 cipher to the core's index and makes it the vap's sole unicast or multicast
// cipher. An unknown value returns before the vap is touched.
NDIS_STATUS PortSetEncryption(PMP_PORT Port, BOOLEAN Unicast, ULONG Algorithm) {
  PCSTR name = PortCipherAlgorithmName(Algorithm);
  SEC_LOG(2, "%s: %s %s\n", "PortSetEncryption", Unicast ? "Unicast" : "Multicast", name != nullptr ? name : "");
  ULONG index = 0;
  NDIS_STATUS status = PortMapCipherAlgorithm(Algorithm, &index);
  if (status != NDIS_STATUS_SUCCESS) return status;
  ieee80211_vap* vap = Port->Vap;
  status = Unicast ? (NDIS_STATUS)wlan_set_ucast_ciphers(vap, &index, 1)
                   : (NDIS_STATUS)wlan_set_mcast_ciphers(vap, &index, 1);
  // The index no longer tells the WEP sizes apart, so the key length goes with it: 5 bytes for
  // WEP40, 13 for WEP104, and 0 for plain WEP, where the size is left open until a key arrives.
  if (index == IEEE80211_CIPHER_WEP) {
    const USHORT length = Algorithm == DOT11_CIPHER_ALGO_WEP40 ? 5 : Algorithm == DOT11_CIPHER_ALGO_WEP104 ? 13 : 0;
    wlan_set_rsn_cipher_param(vap, Unicast ? kRsnUcastKeyLength : kRsnMcastKeyLength, length);
  }
  return status;
}

NDIS_STATUS Port11SetEnabledUnicastCipherAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count) {
  if (Count != 1) {
    SEC_LOG(1, "[ERROR] WDI %s:%d \n", "Port11SetEnabledUnicastCipherAlgorithm", __LINE__);
    return kInvalidLength;
  }
  NDIS_STATUS status = PortSetEncryption(Port, TRUE, Algorithms[0]);
  // An accepted cipher clears the station's keys-pending mark, which a key deletion sets.
  if (status == NDIS_STATUS_SUCCESS && IsStation(Port)) Sta11SetKeysPending(Port, FALSE);
  // An access point or group owner uses the same cipher for group traffic. If this second step
  // fails, the caller sees the failure although the unicast cipher is already changed.
  if (status == NDIS_STATUS_SUCCESS && IsApLike(Port)) status = PortSetEncryption(Port, FALSE, Algorithms[0]);
  return status;
}

NDIS_STATUS Port11SetEnabledMulticastCipherAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count) {
  // Keeps the count within the array that SetMulticastCiphers fills. A count of 0 passes and
  // reaches the core as an empty list.
  if (Count > kMaxMulticastCiphers) {
    SEC_LOG(1, "[ERROR] WDI %s:%d \n", "Port11SetEnabledMulticastCipherAlgorithm", __LINE__);
    return kInvalidLength;
  }
  NDIS_STATUS status = SetMulticastCiphers(Port, Algorithms, Count);
  if (status == NDIS_STATUS_SUCCESS && IsStation(Port)) Sta11SetKeysPending(Port, FALSE);
  return status;
}

// The NDIS multicast cipher list of the OID: the entries read become the enabled multicast ciphers (the list's total
// count says only how many the caller had).
NDIS_STATUS PortSetCipherAlgorithmPair(PMP_PORT Port, const ULONG* Algorithms, ULONG Entries, ULONG) {
  return Port11SetEnabledMulticastCipherAlgorithm(Port, Algorithms, Entries);
}

NDIS_STATUS Port11SetMulticastCipherList(PMP_PORT Port, const VOID* CipherList, PULONG BytesRead) {
  const auto* list = (const UCHAR*)CipherList;
  // The entry count stands at offset 4 and the algorithms start at 12. No length comes with the
  // list, so the caller must have made sure that 12 + 4 x entries bytes are readable. Two entries
  // report (2 + 3) x 4 = 20 bytes read; too many entries report just the 12 bytes of the fixed
  // part.
  const ULONG entries = ReadU32(list + 4);
  if (entries > kMaxMulticastCiphers) {
    *BytesRead = 12;
    return kInvalidLength;
  }
  *BytesRead = (entries + 3) * 4;
  ULONG algorithms[kMaxMulticastCiphers];
  for (ULONG i = 0; i < entries; i++) algorithms[i] = ReadU32(list + 12 + 4 * i);
  return Port11SetEnabledMulticastCipherAlgorithm(Port, algorithms, entries);
}

// ----- Keys ----------------------------------------------------------------------------------------------------------

NDIS_STATUS Port11SetCipherDefaultKeyID(PMP_PORT Port, ULONG KeyId) {
  SEC_LOG(2, "%s:keyID %d\n", "Port11SetCipherDefaultKeyID", (int)KeyId);
  // The limit is the size of the hardware's default-key table, checked before the vap's default
  // key index changes.
  if (KeyId >= Hw11GetDefaultKeyTableSize(NicOf(Port))) return kInvalidData;
  wlan_set_default_keyid(Port->Vap, KeyId);
  // On a station with a valid WEP transmit key in this slot, the same key is also installed for
  // the BSS peer; on other vaps the call returns at once.
  WepStationRule(Port, KeyId, true);
  return NDIS_STATUS_SUCCESS;
}

// Builds one key request for the core from the platform's fields. For TKIP, KeyLength counts the
// cipher key alone, and KeyData must hold 16 more bytes of MIC keys behind it. A KeyIndex of
// PORT_PAIRWISE_KEY_INDEX marks a pairwise key.
NDIS_STATUS PortSetCipherKey(PMP_PORT Port, const UCHAR* PeerAddress, ULONG KeyIndex, ULONG Direction, BOOLEAN IsStatic,
                             ULONG Algorithm, const UCHAR* SequenceCounter, ULONG KeyLength, const UCHAR* KeyData) {
  char mac[18];
  SEC_LOG(2, "%s:algoId %d cipher %d dir %d keyID %d, len %d mac %s\n", "PortSetCipherKey", (int)Algorithm,
          (int)Algorithm, (int)Direction, (int)KeyIndex, (int)KeyLength, ieee80211_mac_text(PeerAddress, mac));
  const ULONG version = NdisGetVersion();
  SEC_LOG(2, "************ ndisVersion=%x \n", (unsigned)version);
  // This WEP value names no size, so the length itself has to be one of the two WEP key sizes.
  if (Algorithm == DOT11_CIPHER_ALGO_WEP && KeyLength != 5 && KeyLength != 13) return kInvalidData;
  wlan_key_request req;
  RtlZeroMemory(&req, sizeof(req));
  const bool counted =
      Algorithm == DOT11_CIPHER_ALGO_TKIP || Algorithm == DOT11_CIPHER_ALGO_CCMP || Algorithm == DOT11_CIPHER_ALGO_BIP;
  // The counter is six bytes, low byte first, and the loop runs from the last to the first: 01 02
  // 00 00 00 00 gives 0x0201. Without a counter the request keeps 0.
  if (counted && SequenceCounter != nullptr)
    for (int i = 5; i >= 0; i--) req.wkr_rsc = (req.wkr_rsc << 8) | SequenceCounter[i];
  // The receive MIC key comes first behind the key: a 16-byte key puts it at offset 16 and the
  // transmit MIC key at 24.
  if (Algorithm == DOT11_CIPHER_ALGO_TKIP) {
    req.wkr_txmic_offset = KeyLength + 8;
    req.wkr_rxmic_offset = KeyLength;
  } else if (Algorithm == WAPI_CIPHER_ALGO_SMS4) {
    SEC_LOG(2, "%s WAPI_CIPHER_ALGO_SMS4 keyLength:%d\n", "PortSetCipherKey", (int)KeyLength);
    // The length passed in is replaced by 16, and the MIC order is the reverse of TKIP's: transmit
    // at 16, receive at 24.
    KeyLength = 16;
    req.wkr_txmic_offset = 16;
    req.wkr_rxmic_offset = 24;
  }
  ULONG cipher = 0;
  NDIS_STATUS status = PortMapCipherAlgorithm(Algorithm, &cipher);
  if (status != NDIS_STATUS_SUCCESS) return status;
  req.wkr_cipher = cipher;
  // A direction of 1 is receive and 3 is both; every other value, 0 included, becomes transmit.
  req.wkr_direction = Direction == 1 ? WLAN_KEY_DIR_RX : Direction == 3 ? WLAN_KEY_DIR_BOTH : WLAN_KEY_DIR_TX;
  req.wkr_flags = IsStatic ? WLAN_KEY_FLAG_PERSIST : 0;
  req.wkr_keylen = KeyLength;
  req.wkr_keydata = KeyData;
  // The pairwise marker is no slot number, so the request carries 0 for it. The unchanged KeyIndex
  // still goes to wlan_set_key as its own argument, which keeps a pairwise key distinct from a
  // group key at index 0.
  req.wkr_keyix = KeyIndex != PORT_PAIRWISE_KEY_INDEX ? (UCHAR)KeyIndex : 0;
  // A station names its access point by an all-zero address, and before NDIS 6.30 by one that differs from the
  // BSS peer's only in its first byte.
  UCHAR peer[6] = {};
  // Works on a local copy, since the address may be replaced below and the caller's bytes must not
  // change. A null address counts as all zero.
  if (PeerAddress != nullptr) RtlCopyMemory(peer, PeerAddress, 6);
  ieee80211_vap* vap = Port->Vap;
  if (vap->iv_opmode == IEEE80211_M_STA) {
    // Without a BSS node the address stays as given. With one, the reference is dropped as soon as
    // the address is copied.
    if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
      const UCHAR zero[6] = {};
      const bool allZero = RtlEqualMemory(peer, zero, 6) != 0;
      const bool sameTail = RtlEqualMemory(peer + 1, bss->ni_macaddr + 1, 5) != 0;
      if (allZero || (version < MP_NDIS_VERSION_630 && sameTail)) RtlCopyMemory(peer, bss->ni_macaddr, 6);
      ieee80211_free_node(bss);
    }
  }
  // The request points at the local address and at the caller's key bytes, so it is good for the
  // length of this call and no longer.
  req.wkr_macaddr = peer;
  return (NDIS_STATUS)wlan_set_key(vap, KeyIndex, &req);
}

// The address goes to the core as it came: the replacement by the BSS peer's address that
// PortSetCipherKey makes for a station is not made here.
NDIS_STATUS PortDeleteCipherKey(PMP_PORT Port, ULONG KeyIndex, const UCHAR* PeerAddress) {
  char mac[18];
  SEC_LOG(2, "%s:keyID %d, mac %s\n", "PortDeleteCipherKey", (int)KeyIndex, ieee80211_mac_text(PeerAddress, mac));
  return (NDIS_STATUS)wlan_del_key(Port->Vap, KeyIndex, PeerAddress);
}

// Walks a packed list of variable-size entries and applies each as it is reached. There is no
// rollback: when an entry fails, the entries before it stay installed or deleted.
NDIS_STATUS Port11SetCipherKeyMappingKey(PMP_PORT Port, const UCHAR* Keys, ULONG Length) {
  if (Length == 0) return kInvalidData;
  ieee80211_vap* vap = Port->Vap;
  // With either safe-mode parameter set, the whole list is refused before an entry is read.
  if (wlan_get_param(vap, IEEE80211_SAFE_MODE) != 0 || wlan_get_param(vap, IEEE80211_SAFE_MODE_HT) != 0)
    return NDIS_STATUS_INVALID_DEVICE_STATE;
  ULONG offset = 0;
  // The size check in the loop keeps offset at or below Length, so this unsigned subtraction can't
  // wrap.
  while (Length - offset >= PORT_KEY_MAPPING_HEADER) {
    // An entry begins with the peer address, then has the algorithm at 8, the direction at 12, the
    // remove and static marks at 16 and 17 and the key length at 18; the key body follows the
    // header.
    const UCHAR* e = Keys + offset;
    const ULONG algorithm = ReadU32(e + 8), direction = ReadU32(e + 12);
    const BOOLEAN remove = e[16], isStatic = e[17];
    const ULONG keyLength = ReadU16(e + 18);
    const ULONG size = PORT_KEY_MAPPING_HEADER + keyLength;
    if (size > Length - offset) return kInvalidData;
    // This check also applies to an entry that removes a key, unlike a deletion through
    // Port11WdiSetCipherKey.
    NDIS_STATUS status = PortIsCipherSupported(Port, algorithm);
    if (status != NDIS_STATUS_SUCCESS) {
      SEC_LOG(1, "%s: [ERROR] Invalid Algorithm id %d \n", "Port11SetCipherKeyMappingKey", (int)algorithm);
      return status;
    }
    const UCHAR* body = e + PORT_KEY_MAPPING_HEADER;
    const UCHAR* counter = nullptr;
    // For ciphers without a special layout, such as WEP, the whole body is the key and there is no
    // packet number.
    const UCHAR* data = body;
    ULONG dataLength = keyLength;
    if (algorithm == DOT11_CIPHER_ALGO_TKIP) {
      // Packet number, TKIP key length at 8, MIC key length at 12 (16), the key and its MIC keys from 16.
      if (keyLength < 16 || ReadU32(body + 12) != 16) break;
      counter = body;
      dataLength = ReadU32(body + 8);
      if (16 + dataLength + 16 > keyLength) return kInvalidData;
      // The MIC keys lie straight behind the key, as PortSetCipherKey expects. With a 16-byte key
      // the body is 16 + 16 + 16 = 48 bytes, and the length passed on is 16.
      data = body + 16;
    } else if (algorithm == DOT11_CIPHER_ALGO_CCMP || algorithm == DOT11_CIPHER_ALGO_BIP) {
      // Packet number, key length at 8, the key from 12.
      if (keyLength < 12) return kInvalidData;
      counter = body;
      dataLength = ReadU32(body + 8);
      if (12 + dataLength > keyLength) return kInvalidData;
      // A 16-byte key makes this body 12 + 16 = 28 bytes.
      data = body + 12;
    }
    if (!remove) {
      // Each entry of this list is a pairwise key; its first six bytes are the peer address.
      status = PortSetCipherKey(Port, e, PORT_PAIRWISE_KEY_INDEX, direction, isStatic, algorithm, counter, dataLength,
                                data);
      if (status == NDIS_STATUS_SUCCESS && IsStation(Port)) Sta11SetKeysPending(Port, FALSE);
    } else {
      status = PortDeleteCipherKey(Port, PORT_PAIRWISE_KEY_INDEX, e);
      if (status == NDIS_STATUS_SUCCESS && IsStation(Port)) Sta11SetKeysPending(Port, TRUE);
    }
    offset += size;
  }
  // Leftover bytes too short for a header also end here as invalid data, after the complete
  // entries have been applied.
  return offset == Length ? NDIS_STATUS_SUCCESS : kInvalidData;
}

// Hands out pointers into the caller's Key without copying, so Key has to outlive their use. Both
// lengths are 0 on failure. The MIC outputs are filled for TKIP alone, and callers recognise that
// case by a non-zero MicLength.
NDIS_STATUS PortWdiGetCipherKeyData(PMP_PORT, const WDI_CIPHER_KEY* Key, ULONG Algorithm, const UCHAR** KeyData,
                                    PULONG KeyLength, const UCHAR** MicData, PULONG MicLength) {
  *KeyLength = 0;
  *MicLength = 0;
  switch (Algorithm) {
    case DOT11_CIPHER_ALGO_TKIP:
      // The MIC part has to be 16 bytes, since PortSetCipherKey places two 8-byte keys behind the
      // cipher key.
      if ((Key->Present & WDI_CIPHER_KEY_PRESENT_TKIP) == 0 || Key->TkipKey.MicKeysLength != 16) return kInvalidData;
      *KeyData = Key->TkipKey.Key;
      *KeyLength = Key->TkipKey.KeyLength;
      *MicData = Key->TkipKey.MicKeys;
      *MicLength = Key->TkipKey.MicKeysLength;
      return NDIS_STATUS_SUCCESS;
    case DOT11_CIPHER_ALGO_CCMP:
      if ((Key->Present & WDI_CIPHER_KEY_PRESENT_CCMP) == 0) return kInvalidData;
      *KeyData = Key->CcmpKey;
      *KeyLength = Key->CcmpKeyLength;
      return NDIS_STATUS_SUCCESS;
    case DOT11_CIPHER_ALGO_BIP:
      if ((Key->Present & WDI_CIPHER_KEY_PRESENT_BIP) == 0) return kInvalidData;
      *KeyData = Key->BipKey;
      *KeyLength = Key->BipKeyLength;
      return NDIS_STATUS_SUCCESS;
    // WEP and WAPI keys come this way, as plain key material.
    default:
      if ((Key->Present & WDI_CIPHER_KEY_PRESENT_PLAIN) == 0) return kInvalidData;
      *KeyData = Key->KeyMaterial;
      *KeyLength = Key->KeyMaterialLength;
      return NDIS_STATUS_SUCCESS;
  }
}

// A peer address makes the key a pairwise or per-peer key; a key index without a peer makes it a
// group key. After the key is set or deleted, group keys also take the default-key steps at the
// end.
NDIS_STATUS Port11WdiSetCipherKey(PMP_PORT Port, const WDI_CIPHER_KEY* Key, BOOLEAN Delete) {
  const bool hasPeer = (Key->Present & WDI_CIPHER_KEY_PRESENT_PEER) != 0;
  const ULONG keyIndex = (Key->Present & WDI_CIPHER_KEY_PRESENT_KEY_ID) ? Key->KeyId : PORT_PAIRWISE_KEY_INDEX;
  UCHAR peer[6] = {};
  if (hasPeer) {
    RtlCopyMemory(peer, Key->PeerMacAddress, 6);
  } else if (keyIndex == PORT_PAIRWISE_KEY_INDEX || Key->KeyType == 1) {
    SEC_LOG(1, "[ERROR] WDI Both cipherKey and peerMacAddress are missing %s:%d \n", "Port11WdiSetCipherKey",
            __LINE__);
    return kInvalidData;
  }
  // From here on, no peer implies a real key index. The address then stays all zero, which
  // PortSetCipherKey replaces by the BSS peer's address on a station.
  const bool groupKey = !hasPeer;
  const ULONG algorithm = Key->CipherAlgorithm;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // A deletion needs neither the cipher check nor key data, so a key can be removed without its
  // material.
  if (!Delete) {
    status = PortIsCipherSupported(Port, algorithm);
    if (status != NDIS_STATUS_SUCCESS) {
      SEC_LOG(1, "%s: [ERROR] WDI Invalid Algorithm id %d \n", "Port11WdiSetCipherKey", (int)algorithm);
      return status;
    }
    // A message without a sequence count gives a null counter, and the key then starts from 0.
    const UCHAR* counter = (Key->Present & WDI_CIPHER_KEY_PRESENT_RSC) ? Key->ReceiveSequenceCount : nullptr;
    const UCHAR* keyData = nullptr;
    const UCHAR* micData = nullptr;
    ULONG keyLength = 0, micLength = 0;
    status = PortWdiGetCipherKeyData(Port, Key, algorithm, &keyData, &keyLength, &micData, &micLength);
    if (status != NDIS_STATUS_SUCCESS) {
      SEC_LOG(1, "[ERROR][WDI] %s: Failed to get key data\n", "Port11WdiSetCipherKey");
      return status;
    }
    // Stays null for ciphers without MIC keys. The message holds the TKIP key and its MIC keys
    // apart while the core wants one run of bytes: 16 + 16 gives 32, with the MIC keys from offset
    // 16.
    PUCHAR combined = nullptr;
    if (micLength != 0) {
      // The MIC keys follow the key itself.
      combined = (PUCHAR)MpAllocateMemory(Port->MiniportAdapterHandle, keyLength + micLength, MP_PORT_TAG, 16,
                                          "Port11WdiSetCipherKey", __LINE__, 0);
      if (combined == nullptr) return NDIS_STATUS_RESOURCES;
      RtlCopyMemory(combined, keyData, keyLength);
      RtlCopyMemory(combined + keyLength, micData, micLength);
      keyData = combined;
    }
    status = PortSetCipherKey(Port, peer, keyIndex, Key->Direction, Key->IsStatic, algorithm, counter, keyLength,
                              keyData);
    if (status == NDIS_STATUS_SUCCESS) {
      if (IsStation(Port)) {
        Sta11FtNotifyKeyInstalled(Port, groupKey && keyIndex != PORT_PAIRWISE_KEY_INDEX,
                                  algorithm == DOT11_CIPHER_ALGO_TKIP || algorithm == DOT11_CIPHER_ALGO_CCMP);
        Sta11SetKeysPending(Port, FALSE);
      }
    } else {
      SEC_LOG(1, "[ERROR] %s: Failed to PortSetCipherKey 0x%x\n", "Port11WdiSetCipherKey", (unsigned)status);
    }
    // Freed after success and failure alike, and not before PortSetCipherKey is done, because
    // keyData points into it.
    if (combined != nullptr) MpFreeMemory(combined);
  } else {
    status = PortDeleteCipherKey(Port, keyIndex, peer);
    if (status == NDIS_STATUS_SUCCESS && IsStation(Port)) Sta11SetKeysPending(Port, TRUE);
  }
  // Group keys with a key index: the default key follows.
  if (groupKey && keyIndex != PORT_PAIRWISE_KEY_INDEX) {
    // An added CCMP or TKIP group key at index 0 becomes the default on whatever port type. One at
    // index 2 does so on an access point or group owner, through Port11SetCipherDefaultKeyID; a
    // station's default index stays as it was.
    if (!Delete && keyIndex == 0) {
      if (!IsWepFamily(algorithm) && algorithm != WAPI_CIPHER_ALGO_SMS4) wlan_set_default_keyid(Port->Vap, 0);
    } else if (IsApLike(Port)) {
      Port11SetCipherDefaultKeyID(Port, keyIndex);
    }
    // Uses the group-key form of the rule, where the vap's key-handling mark can stop the copy to
    // the BSS peer.
    if (IsWepFamily(algorithm)) WepStationRule(Port, keyIndex, false);
  }
  return status;
}

// ----- Other settings ------------------------------------------------------------------------------------------------

NDIS_STATUS Port11SetExcludeUnencrypted(PMP_PORT Port, BOOLEAN Exclude) {
  // The value written further down is 0 whenever the radio's ic_nodrop_unencrypted is set,
  // whatever the caller asked for; otherwise it is Exclude reduced to 0 or 1.
  ieee80211_vap* vap = Port->Vap;
  // A port loses its vap on suspend or a failed op-mode change; a connect arriving then is refused further on.
  if (vap == nullptr) return NDIS_STATUS_DEVICE_FAILED;
  // A vap still waiting for its vdev (a deferred soft AP) has the port's defaults queued for it: the exclusion joins
  // that queue behind them, so the vdev ends with this value rather than the older default.
  wlan_set_param_ex(vap, IEEE80211_FEATURE_DROP_UNENC, vap->iv_ic->ic_nodrop_unencrypted ? 0u : (ULONG)(Exclude != 0));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11SetMgmtFrameProtectionLater(PMP_PORT Port, ULONG MfpValue) {
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr) return NDIS_STATUS_DEVICE_FAILED;
  // The setting exists for a station port; the vap is checked first, so a port without one reports
  // a device failure whatever its type.
  if (!IsStation(Port)) return NDIS_STATUS_NOT_SUPPORTED;
  SEC_LOG(2, "%s:MFP Mgmt Frame Protection Value = %d\n", "Port11SetMgmtFrameProtectionLater", (int)MfpValue);
  // Reads the current RSN capabilities so that the bits outside management-frame protection
  // survive.
  ULONG caps = wlan_get_rsn_cipher_param(vap, kRsnCaps);
  // A value of 0 clears bits 6 and 7, so 0xCC becomes 0x0C; 1 sets bit 7, so 0x0C becomes 0x8C.
  // Any other value gives 0, which the check further down treats as nothing to write.
  if (MfpValue == 0)
    caps &= 0xFF3F;
  else if (MfpValue == 1)
    caps |= 0x80;
  else
    caps = 0;
  SEC_LOG(2, "MFP rsnCaps = %d\n", (int)caps);
  // Starts at 0 so that the comparison below reads a defined value even if the core returns no
  // mode.
  ULONG modes[1] = {0};
  wlan_get_authmodes(vap, modes, 1);
  if (modes[0] == IEEE80211_AUTH_CCKM)
    caps = 0;
  else
    SEC_LOG(2, "%s:MFP Port=%d, wlan_get_auth_modes: %d\n", "Port11SetMgmtFrameProtectionLater", (int)Port->PortNumber,
            (int)modes[0]);
  SEC_LOG(2, "%s: Port=%d, wlan_get_auth_modes: %d\n", "Port11SetMgmtFrameProtectionLater", (int)Port->PortNumber,
          (int)modes[0]);
  // CCKM ends here too, because its capabilities were set to 0 above: success, with no RSN
  // parameter written.
  if (caps == 0) return NDIS_STATUS_SUCCESS;
  NTSTATUS s = wlan_set_rsn_cipher_param(vap, kRsnCaps, (USHORT)caps);
  // Written after the capabilities and just when that write succeeded; either failure is reported
  // as a general failure.
  if (s == STATUS_SUCCESS) s = wlan_set_rsn_cipher_param(vap, kRsnMgmtCipher, 0x80);
  if (s != STATUS_SUCCESS) {
    SEC_LOG(1, "%s: Port=%u, wlan_set_rsn_cipher_param(IEEE80211_FEATURE_AMPDU) returns error=%d\n",
            "Port11SetMgmtFrameProtectionLater", (unsigned)Port->PortNumber, (int)s);
    return NDIS_STATUS_FAILURE;
  }
  // The radio-wide parameter is turned on just when bit 7 is among the capabilities written.
  if (caps & 0x80) wlan_set_pdev_crypto_param(vap, 1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11SetPrivacyExemptionList(PMP_PORT Port, const UCHAR* List, ULONG Count) {
  const NDIS_STATUS status = (NDIS_STATUS)wlan_set_privacy_exemption_list(Port->Vap, List, Count);
  // The core reports a list that is too long as an overflow; the caller expects a length error for
  // it.
  return status == NDIS_STATUS_BUFFER_OVERFLOW ? kInvalidLength : status;
}

// Works back from the vap's first auth mode to the DOT11 value. The core has one mode each for WPA
// and RSNA, so the key-management bits decide between the pre-shared-key and the 802.1X form. No
// mode at all counts as open.
ULONG PortGetDot11AuthAlgorithm(PMP_PORT Port) {
  ieee80211_vap* vap = Port->Vap;
  ULONG modes[1] = {0};
  if (wlan_get_authmodes(vap, modes, 1) <= 0) return DOT11_AUTH_ALGO_80211_OPEN;
  const ULONG keyMgmt = wlan_get_rsn_cipher_param(vap, kRsnKeyMgmt);
  switch (modes[0]) {
    case IEEE80211_AUTH_SHARED: return DOT11_AUTH_ALGO_80211_SHARED_KEY;
    // The test is for a bit, not for equality, because the setter may have added the SHA-256 bit:
    // 0x102 is still the pre-shared-key form.
    case IEEE80211_AUTH_WPA: return (keyMgmt & kKeyMgmtPsk) ? DOT11_AUTH_ALGO_WPA_PSK : DOT11_AUTH_ALGO_WPA;
    case IEEE80211_AUTH_RSNA:
      return (keyMgmt & (kKeyMgmtPsk | kKeyMgmtFtPsk)) ? DOT11_AUTH_ALGO_RSNA_PSK : DOT11_AUTH_ALGO_RSNA;
    case IEEE80211_AUTH_CCKM: return DOT11_AUTH_ALGO_CCKM;
    case IEEE80211_AUTH_WAPI: return DOT11_AUTH_ALGO_WAPI;
    default: return DOT11_AUTH_ALGO_80211_OPEN;
  }
}

ULONG PortGetDot11UnicastCipher(PMP_PORT Port) {
  ieee80211_vap* vap = Port->Vap;
  ULONG ciphers[IEEE80211_CIPHER_MAX];
  // Returns 0 when the vap has no unicast cipher. With several, the first one stands for the port.
  if (wlan_get_ucast_ciphers(vap, ciphers, IEEE80211_CIPHER_MAX) <= 0) return 0;
  return Sta11CoreCipherToDot11(Port, ciphers[0], wlan_get_rsn_cipher_param(vap, kRsnMcastKeyLength));
}

// ----- Indications ---------------------------------------------------------------------------------------------------

VOID Port11IndicateAssociationResult(PMP_PORT Port, NDIS_STATUS Status, BOOLEAN IsRoam) {
  // Uses the attempt record embedded in the port; a caller that keeps its own record calls
  // Port11IndicateAttemptResult directly.
  Port11IndicateAttemptResult(Port, &Port->AssocAttempt, Status, IsRoam);
}

VOID Port11IndicateAttemptResult(PMP_PORT Port, PMP_PORT_ASSOC_ATTEMPT attempt, NDIS_STATUS Status, BOOLEAN IsRoam) {
  // Each attempt reports one result: a second call with the same record returns here, as does a
  // null record. The mark is not cleared in this function, so a record has to be reset before it
  // can carry another attempt.
  if (attempt == nullptr || attempt->ResultIndicated) return;
  attempt->ResultIndicated = TRUE;
  // A connect that ended without a connection leaves the port nothing to disconnect, before the platform hears of it.
  if (!IsRoam && Status != NDIS_STATUS_SUCCESS) InterlockedExchange((volatile LONG*)&Port->ConnectionState, 1);
  // The message is the header alone; its status carries the outcome, and the attempt's RequestId
  // goes with it to the platform.
  attempt->Header.Status = Status;
  attempt->Header.PortId = (USHORT)Port->PortNumber;
  WdiIndicateStatus(Port->Adapter,
                    IsRoam ? (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE
                           : (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE,
                    attempt->RequestId, &attempt->Header, sizeof(attempt->Header));
}

VOID Port11WdiIndicateMicFail(PMP_PORT Port, const UCHAR* FrameHeader, ULONG KeyId, BOOLEAN IsDefaultKey) {
  WDI_TKIP_MIC_FAILURE_PARAMETERS params;
  RtlZeroMemory(&params, sizeof(params));
  params.KeyId = KeyId;
  // In an 802.11 header the transmitter address follows 2 bytes of frame control, 2 of duration
  // and the 6-byte receiver address, hence offset 10. The caller must supply at least 16 bytes of
  // header.
  RtlCopyMemory(params.PeerMacAddress, FrameHeader + 10, 6);
  params.DefaultKey = IsDefaultKey ? 1 : 0;
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // Asks for room for the message header in front of the generated parameters. On success the
  // buffer belongs to this function and has to go back through the same allocator.
  if (WdiGenerateMessage(WDI_MSG_INDICATION_TKIP_MIC_FAILURE, &params, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator,
                         &length, &buffer) != NDIS_STATUS_SUCCESS) {
    SEC_LOG(1, "%s: failed to generate indication buffer\n", "Port11WdiIndicateMicFail");
    return;
  }
  SEC_LOG(1, "%s: Port=%d KeyId=%lu IsDefaultKey=%d\n", "Port11WdiIndicateMicFail", (int)Port->PortNumber,
          (unsigned long)KeyId, (int)IsDefaultKey);
  // The header room at the start of the buffer is filled in here, before the message is indicated.
  auto* header = reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer);
  header->Status = NDIS_STATUS_SUCCESS;
  header->PortId = (USHORT)Port->PortNumber;
  // A port without WDI state still gets its indication out, with a null request id.
  PMP_PORT_WDI_STATE state = MpWdiPortState(Port);
  WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE,
                    state != nullptr ? state->RequestId : nullptr, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  SEC_LOG(2, "<== %s \n", "Port11WdiIndicateMicFail");
}
