// TKIP as the simulated peers and the simulated firmware's hardware use it, written on its own (the driver's
// ciphers are not linked here): the two phases of the per-packet key mixing, Michael, and the WEP encapsulation
// (RC4 from libcrypto over the body and its CRC-32).
#pragma once

#include <cstdint>
#include <optional>

#include "sim/air/dot11.h"

namespace vk::air {

// The 16-octet RC4 key of the frame with TKIP sequence counter `tsc` (48 bits) sent by `ta` under `tk` (16 octets).
Bytes TkipPacketKey(const uint8_t tk[16], const Mac& ta, uint64_t tsc);
// Michael over `data` with an 8-octet key: the 8-octet MIC.
Bytes Michael(const uint8_t key[8], const uint8_t* data, size_t len);
// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320): the ICV and the FCS.
uint32_t Crc32(const uint8_t* data, size_t len);
// RC4 under `key` over `data` followed by its CRC-32 (little-endian): what WEP and TKIP put after their IV.
Bytes Rc4WithIcv(const Bytes& key, const uint8_t* data, size_t len);

// A TKIP temporal key is 32 octets: the cipher key, then the Michael key of frames the authenticator (the access
// point) sends, then that of frames the supplicant sends. A frame with To DS clear comes from the authenticator.
//
// Encrypt takes an unprotected MPDU carrying a whole MSDU (no FCS) and answers it protected: Protected bit set,
// the IV and extended IV after the MAC header, the body with its Michael MIC and ICV encrypted. A fragment's body
// is encrypted as it is: the sender fragments the MSDU with its MIC (TkipMic) already behind it.
Bytes TkipEncrypt(const Bytes& tk, const uint8_t* mpdu, size_t len, uint64_t tsc, uint8_t key_id);
// The Michael MIC of an unprotected MPDU's MSDU, as its sender computes it before fragmenting.
Bytes TkipMic(const Bytes& tk, const uint8_t* mpdu, size_t len);
struct TkipPlain {
  Bytes mpdu;            // as before protection: Protected bit clear, without IV, MIC and ICV
  uint64_t tsc = 0;
  uint8_t key_id = 0;
  bool mic_ok = false;   // the ICV held; false when the Michael MIC did not (a forgery or an attack on the ICV)
};
// Nullopt when the frame is not a well-formed TKIP frame or its ICV does not verify. A fragment's plaintext is
// answered whole (a piece of the MSDU, the last one with the MIC): Michael covers the reassembled MSDU.
std::optional<TkipPlain> TkipDecrypt(const Bytes& tk, const uint8_t* mpdu, size_t len);

}  // namespace vk::air
