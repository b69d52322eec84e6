/*
 * Derives WPA keys and protects frames with them, on top of libcrypto. A passphrase becomes the
 * PMK, the PRF or KDF stretches a key to the length asked for, and key wrap carries key data under
 * a KEK. CCMP seals data and management frames, while BIP appends a MIC element and leaves the
 * body readable. The functions share no state: packet numbers come from the caller, and the
 * decrypting and verifying side returns the received number without judging whether it is fresh.
 * Library setup failures throw, whereas input that fails authentication gives nullopt.
 */
#include "sim/air/wpa_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace vk::air {

namespace {

// Lets the context be released on every way out, including when Fail throws.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("libcrypto: ") + what); }

Bytes Hmac(const EVP_MD* md, const Bytes& key, const uint8_t* data, size_t len) {
  // The buffer takes the largest digest and is then cut to the real one: 20 octets for SHA-1, 32
  // for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), data, len, out.data(), &n)) Fail("HMAC");
  out.resize(n);
  return out;
}

constexpr size_t kCcmpHeader = 8;
constexpr size_t kCcmpMic = 8;

// The CCM nonce and the additional authenticated data of an MPDU header.
void CcmpNonceAndAad(const FrameView& f, const uint8_t* mpdu, uint64_t pn, uint8_t nonce[13], Bytes* aad) {
  // The first nonce octet is the TID for data and 0x10 for management frames, which keeps the two
  // kinds apart when transmitter and packet number are equal.
  uint8_t flags = f.type == kMgmt ? 0x10 : f.tid();
  nonce[0] = flags;
  for (int i = 0; i < 6; i++) nonce[1 + i] = f.a2[i];
  // The packet number goes in most significant octet first, the reverse of the CCMP header: 0x0102
  // ends the nonce with 01 02.
  for (int i = 0; i < 6; i++) nonce[7 + i] = static_cast<uint8_t>(pn >> (8 * (5 - i)));
  // These bits may change when a frame is sent again, so they are left out of the authenticated
  // data; otherwise the tag of a retransmission would not verify.
  uint16_t fc = f.fc & ~(kFcRetry | kFcPowerMgmt | kFcMoreData);
  if (f.type == kData) fc &= ~0x0070;  // the subtype's low three bits
  // The sender calls this with the bit still clear and the receiver with it set; forcing it gives
  // both the same authenticated data.
  fc |= kFcProtected;
  if (f.qos) fc &= ~0x8000;  // order bit
  aad->clear();
  AppendLe16(aad, fc);
  // Starts at octet 4 to leave out the duration field, which is not authenticated.
  aad->insert(aad->end(), mpdu + 4, mpdu + 22);          // A1, A2, A3
  AppendLe16(aad, f.seq_ctrl & 0x000F);                   // fragment number only
  if (f.has_a4) aad->insert(aad->end(), mpdu + 24, mpdu + 30);
  if (f.qos) AppendLe16(aad, f.qos_ctrl & 0x000F);
}

bool Ccm(bool encrypt, const Bytes& tk, const uint8_t nonce[13], const Bytes& aad, const uint8_t* in, size_t len,
         uint8_t* out, uint8_t tag[kCcmpMic]) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // CCM needs this order: nonce and tag lengths before the key and nonce, then the total body
  // length, then the authenticated data. When encrypting, the null tag pointer sets only the
  // length; when decrypting, the expected tag must be given here, before any data.
  if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_TAG, kCcmpMic, encrypt ? nullptr : tag) ||
      !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, tk.data(), nonce, encrypt) ||
      !EVP_CipherUpdate(ctx.get(), nullptr, &n, nullptr, static_cast<int>(len)) ||
      !EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()))) {
    Fail("CCM setup");
  }
  // An empty body still runs the update so the tag covers the header.
  uint8_t dummy = 0;
  // The whole body must go through in one call, because CCM checks the tag within this update when
  // decrypting; that is why no final step follows in that direction.
  if (EVP_CipherUpdate(ctx.get(), len ? out : &dummy, &n, len ? in : &dummy, static_cast<int>(len)) <= 0) {
    return false;  // decryption: the tag did not verify
  }
  if (encrypt) {
    if (!EVP_CipherFinal_ex(ctx.get(), out + n, &n) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_GET_TAG, kCcmpMic, tag)) {
      Fail("CCM final");
    }
  }
  return true;
}

Bytes BipAad(const uint8_t* mpdu) {
  Bytes aad;
  // The same changeable bits are masked as for CCMP. Duration and sequence control are left out as
  // well, so the result is 20 octets: frame control and three addresses.
  AppendLe16(&aad, Le16(mpdu) & ~(kFcRetry | kFcPowerMgmt | kFcMoreData));
  aad.insert(aad.end(), mpdu + 4, mpdu + 22);
  return aad;
}

}  // namespace

Bytes PmkFromPassphrase(const std::string& passphrase, const std::string& ssid) {
  Bytes pmk(32);
  // The SSID is the salt, so one passphrase gives different keys on differently named networks.
  // The derivation runs 4096 iterations and yields 32 octets.
  if (!PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                              reinterpret_cast<const unsigned char*>(ssid.data()), static_cast<int>(ssid.size()),
                              4096, 32, pmk.data())) {
    Fail("PBKDF2");
  }
  return pmk;
}

Bytes PrfSha1(const Bytes& key, const std::string& label, const Bytes& data, size_t bits) {
  Bytes out;
  Bytes msg(label.begin(), label.end());
  msg.push_back(0);
  msg.insert(msg.end(), data.begin(), data.end());
  // Reserves the last octet for the round counter, which the loop overwrites in place. The counter
  // starts at 0 here, but at 1 in KdfSha256.
  msg.push_back(0);
  for (uint8_t i = 0; out.size() * 8 < bits; i++) {
    msg.back() = i;
    Bytes h = Hmac(EVP_sha1(), key, msg.data(), msg.size());
    out.insert(out.end(), h.begin(), h.end());
  }
  // Whole digests are produced and the surplus is cut: 384 bits take three rounds, 60 octets, of
  // which 48 are kept. bits should be a multiple of 8, as the division drops a remainder.
  out.resize(bits / 8);
  return out;
}

Bytes KdfSha256(const Bytes& key, const std::string& label, const Bytes& context, size_t bits) {
  Bytes out;
  for (uint16_t i = 1; out.size() * 8 < bits; i++) {
    Bytes msg;
    AppendLe16(&msg, i);
    msg.insert(msg.end(), label.begin(), label.end());
    msg.insert(msg.end(), context.begin(), context.end());
    // The requested length is part of the hashed message, so a shorter output is not a prefix of a
    // longer one. Both sides must ask for the same number of bits.
    AppendLe16(&msg, static_cast<uint16_t>(bits));
    Bytes h = Hmac(EVP_sha256(), key, msg.data(), msg.size());
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(bits / 8);
  return out;
}

Bytes HmacSha1(const Bytes& key, const uint8_t* data, size_t len) { return Hmac(EVP_sha1(), key, data, len); }

Bytes AesCmac(const Bytes& key, const uint8_t* data, size_t len) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  Bytes out(16);
  size_t n = 0;
  // The chain stops at the first failure, and a null context from a failed fetch is caught by its
  // first test. Both objects are freed before Fail can throw, since no smart pointer holds them.
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) && EVP_MAC_update(ctx, data, len) &&
            EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) Fail("CMAC");
  return out;
}

// The output is 8 octets longer than the input, for the integrity block: 16 octets become 24. The
// input must be a multiple of 8 and at least 16 octets, so the caller pads; libcrypto refuses
// other sizes and this throws.
Bytes AesKeyWrap(const Bytes& kek, const Bytes& plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + 8);
  int n = 0, m = 0;
  if (!ctx) Fail("key wrap");
  // libcrypto refuses the wrap ciphers through the EVP interface unless this flag is set before
  // the init.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (!EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_wrap(), nullptr, kek.data(), nullptr) ||
      !EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) ||
      !EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m)) {
    Fail("key wrap");
  }
  out.resize(n + m);
  return out;
}

std::optional<Bytes> AesKeyUnwrap(const Bytes& kek, const Bytes& wrapped) {
  // The smallest wrapped input is two 8-octet blocks plus the integrity block, 24 octets.
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(wrapped.size());
  int n = 0, m = 0;
  if (!ctx) Fail("key unwrap");
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (!EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_wrap(), nullptr, kek.data(), nullptr)) Fail("key unwrap");
  // A failure here means the integrity check did not hold, from a wrong KEK or altered data. That
  // is an answer for the caller, not an exception.
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, wrapped.data(), static_cast<int>(wrapped.size())) <= 0 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) <= 0) {
    return std::nullopt;
  }
  out.resize(n + m);
  return out;
}

// The caller must never repeat a packet number under the same key, because nonce reuse breaks CCM.
// The result is 16 octets longer than the input: 8 of header and 8 of MIC.
Bytes CcmpEncrypt(const Bytes& tk, const uint8_t* mpdu, size_t len, uint64_t pn, uint8_t key_id) {
  auto f = ParseFrame(mpdu, len);
  if (!f || f->type == kCtrl) throw std::invalid_argument("CCMP: not a data or management frame");
  uint8_t nonce[13];
  Bytes aad;
  CcmpNonceAndAad(*f, mpdu, pn, nonce, &aad);
  Bytes out(mpdu, mpdu + f->header_len);
  uint16_t fc = Le16(mpdu) | kFcProtected;
  out[0] = static_cast<uint8_t>(fc);
  out[1] = static_cast<uint8_t>(fc >> 8);
  // The low two packet number octets come first, then a zero, the key octet and the other four.
  // Bit 0x20 marks the extended IV, so key 1 gives 0x60.
  const uint8_t hdr[kCcmpHeader] = {static_cast<uint8_t>(pn), static_cast<uint8_t>(pn >> 8), 0,
                                    static_cast<uint8_t>(0x20 | (key_id << 6)), static_cast<uint8_t>(pn >> 16),
                                    static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 32),
                                    static_cast<uint8_t>(pn >> 40)};
  out.insert(out.end(), hdr, hdr + kCcmpHeader);
  size_t at = out.size();
  // The buffer gets its full size before pointers into it are taken, since growing it later could
  // move it.
  out.resize(at + f->body_len + kCcmpMic);
  Ccm(true, tk, nonce, aad, f->body, f->body_len, out.data() + at, out.data() + at + f->body_len);
  return out;
}

// Reads the key index without needing a key, so a caller can choose the key first. CcmpDecrypt
// also relies on its length check.
std::optional<uint8_t> CcmpKeyId(const uint8_t* mpdu, size_t len) {
  auto f = ParseFrame(mpdu, len);
  if (!f || !f->is_protected() || f->body_len < kCcmpHeader + kCcmpMic || !(f->body[3] & 0x20)) return std::nullopt;
  return f->body[3] >> 6;
}

std::optional<CcmpPlain> CcmpDecrypt(const Bytes& tk, const uint8_t* mpdu, size_t len) {
  auto f = ParseFrame(mpdu, len);
  if (!f || f->type == kCtrl || !CcmpKeyId(mpdu, len)) return std::nullopt;
  const uint8_t* h = f->body;
  CcmpPlain p;
  p.key_id = h[3] >> 6;
  p.pn = static_cast<uint64_t>(h[0]) | static_cast<uint64_t>(h[1]) << 8 | static_cast<uint64_t>(h[4]) << 16 |
         static_cast<uint64_t>(h[5]) << 24 | static_cast<uint64_t>(h[6]) << 32 | static_cast<uint64_t>(h[7]) << 40;
  uint8_t nonce[13];
  Bytes aad;
  CcmpNonceAndAad(*f, mpdu, p.pn, nonce, &aad);
  // Cannot wrap around: CcmpKeyId has already required room for both header and MIC.
  size_t clen = f->body_len - kCcmpHeader - kCcmpMic;
  uint8_t tag[kCcmpMic];
  std::copy(h + kCcmpHeader + clen, h + kCcmpHeader + clen + kCcmpMic, tag);
  p.mpdu.assign(f->header_len + clen, 0);
  std::copy(mpdu, mpdu + f->header_len, p.mpdu.begin());
  p.mpdu[1] &= ~(kFcProtected >> 8);
  // The plaintext is written straight into the result; when the tag does not verify, that result
  // is dropped and nothing of it reaches the caller.
  if (!Ccm(false, tk, nonce, aad, h + kCcmpHeader, clen, p.mpdu.data() + f->header_len, tag)) return std::nullopt;
  return p;
}

Bytes BipProtect(const Bytes& igtk, uint16_t key_id, uint64_t ipn, const uint8_t* mpdu, size_t len) {
  Bytes out(mpdu, mpdu + len);
  out.push_back(kEidMmie);
  out.push_back(16);
  AppendLe16(&out, key_id);
  for (int i = 0; i < 6; i++) out.push_back(static_cast<uint8_t>(ipn >> (8 * i)));
  // The MIC field has to be zero while the CMAC is computed over the body and the element. The
  // element is 18 octets: 2 of id and length, 2 of key id, 6 of IPN and 8 of MIC.
  out.resize(out.size() + 8, 0);
  Bytes msg = BipAad(out.data());
  msg.insert(msg.end(), out.begin() + 24, out.end());
  Bytes mic = AesCmac(igtk, msg.data(), msg.size());
  // Only the first 8 of the 16 CMAC octets are sent.
  std::copy(mic.begin(), mic.begin() + 8, out.end() - 8);
  return out;
}

std::optional<BipResult> BipVerify(const Bytes& igtk, const uint8_t* mpdu, size_t len) {
  // 24 octets of header plus the 18-octet element, which must be the last thing in the frame.
  // Anything under 42 octets would make the pointer below reach into the header or before the
  // frame.
  if (len < 24 + 18) return std::nullopt;
  const uint8_t* mmie = mpdu + len - 18;
  if (mmie[0] != kEidMmie || mmie[1] != 16) return std::nullopt;
  BipResult r;
  r.key_id = Le16(mmie + 2);
  // The IPN is stored low octet first, so it is read from its last octet downwards.
  for (int i = 5; i >= 0; i--) r.ipn = (r.ipn << 8) | mmie[4 + i];
  Bytes msg = BipAad(mpdu);
  msg.insert(msg.end(), mpdu + 24, mpdu + len - 8);
  // Puts zeros where the received MIC was, to rebuild exactly the message BipProtect
  // authenticated.
  msg.resize(msg.size() + 8, 0);
  Bytes mic = AesCmac(igtk, msg.data(), msg.size());
  if (!std::equal(mic.begin(), mic.begin() + 8, mpdu + len - 8)) return std::nullopt;
  return r;
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) Fail("RAND_bytes");
  return b;
}

}  // namespace vk::air
