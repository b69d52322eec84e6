// The ciphers and key derivations of WPA2 as the simulated peers (and the host's supplicant and authenticator)
// use them, on the platform's libcrypto: PMK from a passphrase, the pairwise key derivations (SHA-1 PRF and the
// SHA-256 KDF), EAPOL-Key MICs, AES key wrap, CCMP for data and unicast management frames, and BIP for
// group-addressed management frames. Only the simulated world links this; the driver's ciphers are its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/air/dot11.h"

namespace vk::air {

// PBKDF2-HMAC-SHA1, 4096 iterations, 32 octets.
Bytes PmkFromPassphrase(const std::string& passphrase, const std::string& ssid);
// PRF-n of the SHA-1 family: HMAC-SHA1(key, label || 0 || data || i) for i = 0, 1, ... truncated to `bits`.
Bytes PrfSha1(const Bytes& key, const std::string& label, const Bytes& data, size_t bits);
// The SHA-256 KDF: HMAC-SHA256(key, i || label || context || bits) for i = 1, 2, ... (16-bit little-endian
// counters and length), truncated to `bits`.
Bytes KdfSha256(const Bytes& key, const std::string& label, const Bytes& context, size_t bits);

Bytes HmacSha1(const Bytes& key, const uint8_t* data, size_t len);
Bytes AesCmac(const Bytes& key, const uint8_t* data, size_t len);

// AES key wrap (RFC 3394); unwrap answers nullopt when the integrity check fails or the length is wrong.
Bytes AesKeyWrap(const Bytes& kek, const Bytes& plain);
std::optional<Bytes> AesKeyUnwrap(const Bytes& kek, const Bytes& wrapped);

// CCMP-128. Encrypt takes an unprotected MPDU (no FCS) and answers it protected: the Protected bit set, the
// 8-octet CCMP header after the MAC header, the body encrypted and the 8-octet MIC appended. Data and management
// frames both (management frames use the management nonce flag).
Bytes CcmpEncrypt(const Bytes& tk, const uint8_t* mpdu, size_t len, uint64_t pn, uint8_t key_id);
struct CcmpPlain {
  Bytes mpdu;  // the frame as it was before protection (Protected bit clear)
  uint64_t pn = 0;
  uint8_t key_id = 0;
};
// Nullopt when the frame is not a well-formed protected frame or the MIC does not verify.
std::optional<CcmpPlain> CcmpDecrypt(const Bytes& tk, const uint8_t* mpdu, size_t len);
// The key id of a protected frame's CCMP header, without decrypting.
std::optional<uint8_t> CcmpKeyId(const uint8_t* mpdu, size_t len);

// BIP-CMAC-128: appends the management MIC element (key id, IPN, 64-bit MIC) to a group-addressed management
// frame. Verify checks the MMIE at the end of the frame and answers its IPN.
Bytes BipProtect(const Bytes& igtk, uint16_t key_id, uint64_t ipn, const uint8_t* mpdu, size_t len);
struct BipResult {
  uint16_t key_id = 0;
  uint64_t ipn = 0;
};
std::optional<BipResult> BipVerify(const Bytes& igtk, const uint8_t* mpdu, size_t len);

// Random octets from libcrypto.
Bytes RandomBytes(size_t n);

}  // namespace vk::air
