/*
 * Encodes and decodes the fast transition elements and derives the FT keys, as functions that
 * share no state. Keys flow from DerivePmkR0 through DerivePmkR1 to DeriveFtPtk, and both ends
 * must pass the same octets in the same order or their keys differ. FtMic works on finished
 * elements, so FteElement has to run before it. The group key body made by GtkSubelement travels
 * in Fte::gtk and is opened again by OpenGtkSubelement.
 */
#include "sim/air/ft_keys.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "sim/air/wpa_crypto.h"

namespace vk::air {

namespace {

constexpr uint8_t kSubR1khId = 1, kSubGtk = 2, kSubR0khId = 3;
// MIC control, MIC, ANonce and SNonce make 82 octets, so the first subelement starts at offset 82.
constexpr size_t kFteFixed = 2 + 16 + 32 + 32;
constexpr size_t kMicOffset = 2;  // inside the element's body

Name128 Sha256Truncated(const Bytes& data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  Name128 n;
  std::copy(digest, digest + n.size(), n.begin());
  return n;
}

// Leaves out the terminating null, so a hash over "FT-R0N" takes in six octets.
Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

}  // namespace

Bytes MdeElement(uint16_t mdid) {
  Bytes e;
  // Low octet first, as ParseMde reads it: 0x1234 goes out as 34 12.
  AppendElement(&e, kEidMobilityDomain, {static_cast<uint8_t>(mdid), static_cast<uint8_t>(mdid >> 8), 0});
  return e;
}

std::optional<uint16_t> ParseMde(const uint8_t* body, size_t len) {
  if (len != 3) return std::nullopt;
  return Le16(body);
}

std::optional<Fte> ParseFte(const uint8_t* body, size_t len) {
  if (len < kFteFixed) return std::nullopt;
  Fte f;
  f.element_count = body[1];
  std::copy(body + 2, body + 18, f.mic.begin());
  std::copy(body + 18, body + 50, f.anonce.begin());
  std::copy(body + 50, body + 82, f.snonce.begin());
  for (size_t i = kFteFixed; i < len;) {
    // The first test proves that the length octet exists before the second reads it. With 8 octets
    // left, a subelement may carry at most 6.
    if (len - i < 2 || len - i - 2 < body[i + 1]) return std::nullopt;
    const uint8_t id = body[i], n = body[i + 1];
    const uint8_t* v = body + i + 2;
    if (id == kSubR1khId) {
      if (n != 6) return std::nullopt;
      Mac m;
      std::copy(v, v + 6, m.begin());
      f.r1kh_id = m;
    } else if (id == kSubR0khId) {
      if (n < 1 || n > 48) return std::nullopt;
      f.r0kh_id.assign(v, v + n);
    } else if (id == kSubGtk) {
      // 11 octets of key info, key length and RSC, then 24 for a wrapped 16-octet key, since AES
      // key wrap adds 8.
      if (n < 11 + 24) return std::nullopt;
      f.gtk.assign(v, v + n);
    }
    // Reached for unknown ids too, which are skipped by their length. A repeated id replaces the
    // earlier value.
    i += 2u + n;
  }
  return f;
}

Bytes FteElement(const Fte& f) {
  // MIC control (reserved byte, element count), MIC, ANonce, SNonce.
  Bytes b(2 + f.mic.size() + f.anonce.size() + f.snonce.size());
  // b[0], the reserved octet, keeps the zero that the vector was built with.
  b[1] = f.element_count;
  std::memcpy(b.data() + 2, f.mic.data(), f.mic.size());
  std::memcpy(b.data() + 2 + f.mic.size(), f.anonce.data(), f.anonce.size());
  std::memcpy(b.data() + 2 + f.mic.size() + f.anonce.size(), f.snonce.data(), f.snonce.size());
  if (f.r1kh_id) AppendElement(&b, kSubR1khId, Bytes(f.r1kh_id->begin(), f.r1kh_id->end()));
  if (!f.gtk.empty()) AppendElement(&b, kSubGtk, f.gtk);
  if (!f.r0kh_id.empty()) AppendElement(&b, kSubR0khId, f.r0kh_id);
  Bytes e;
  AppendElement(&e, kEidFastTransition, b);
  return e;
}

PmkR0 DerivePmkR0(const Bytes& xxkey, const std::string& ssid, uint16_t mdid, const Bytes& r0kh_id,
                  const Mac& s0kh_id) {
  // The SSID and the R0KH-ID each follow a length octet, so octets can't shift from one field to
  // the other and still give the same context.
  Bytes context(1 + ssid.size());
  context[0] = static_cast<uint8_t>(ssid.size());
  if (!ssid.empty()) std::memcpy(context.data() + 1, ssid.data(), ssid.size());
  AppendLe16(&context, mdid);
  context.push_back(static_cast<uint8_t>(r0kh_id.size()));
  context.insert(context.end(), r0kh_id.begin(), r0kh_id.end());
  context.insert(context.end(), s0kh_id.begin(), s0kh_id.end());
  // 384 bits give 48 octets: the first 32 are the key, and the last 16 only salt the hash that
  // makes the name.
  const Bytes data = KdfSha256(xxkey, "FT-R0", context, 384);
  PmkR0 r0;
  r0.key.assign(data.begin(), data.begin() + 32);
  r0.name = Sha256Truncated(Cat({Text("FT-R0N"), std::span<const uint8_t>(data.data() + 32, 16)}));
  return r0;
}

PmkR1 DerivePmkR1(const PmkR0& r0, const Mac& r1kh_id, const Mac& s1kh_id) {
  PmkR1 r1;
  r1.key = KdfSha256(r0.key, "FT-R1", Cat({r1kh_id, s1kh_id}), 256);
  // Built from the PMK-R0 name and not its key, so the name can be worked out without key
  // material.
  r1.name = Sha256Truncated(Cat({Text("FT-R1N"), r0.name, r1kh_id, s1kh_id}));
  return r1;
}

Ptk DeriveFtPtk(const Bytes& pmk_r1, const Nonce& anonce, const Nonce& snonce, const Mac& bssid, const Mac& sta) {
  // SNonce goes in before ANonce, the reverse of the parameter order. The 48 octets are cut into
  // three 16-octet keys.
  const Bytes k = KdfSha256(pmk_r1, "FT-PTK", Cat({snonce, anonce, bssid, sta}), 384);
  return Ptk{Bytes(k.begin(), k.begin() + 16), Bytes(k.begin() + 16, k.begin() + 32), Bytes(k.begin() + 32, k.end())};
}

Bytes RsneWithPmkid(const Bytes& rsne_element, const Name128& pmkid) {
  // ParseRsne takes the body, so the id and length octets are stepped over. An element without
  // them gives an empty result, as does one that fails to parse.
  if (rsne_element.size() < 2) return {};
  auto r = ParseRsne(rsne_element.data() + 2, rsne_element.size() - 2);
  if (!r) return {};
  r->pmkids = {pmkid};
  return RsneElement(*r);
}

std::vector<Name128> PmkidsOf(const Bytes& rsne_element) {
  if (rsne_element.size() < 2) return {};
  auto r = ParseRsne(rsne_element.data() + 2, rsne_element.size() - 2);
  return r ? r->pmkids : std::vector<Name128>{};
}

Name128 FtMic(const Bytes& kck, const Mac& sta, const Mac& ap, uint8_t seq, const Bytes& rsne, const Bytes& mde,
              const Bytes& fte) {
  Bytes zeroed = fte;
  // The MIC sits at octets 4 to 19 of the whole element: 2 of header, 2 of MIC control, then 16.
  // Clearing them in a copy gives the same result whether or not the caller has filled in the MIC.
  if (zeroed.size() >= 2 + kMicOffset + 16) std::fill(zeroed.begin() + 2 + kMicOffset, zeroed.begin() + 2 + kMicOffset + 16, 0);
  const uint8_t s[1] = {seq};
  const Bytes data = Cat({sta, ap, s, rsne, mde, zeroed});
  const Bytes m = AesCmac(kck, data.data(), data.size());
  Name128 mic;
  std::copy(m.begin(), m.begin() + 16, mic.begin());
  return mic;
}

Bytes GtkSubelement(const GroupKey& gtk, const Bytes& kek) {
  Bytes b;
  AppendLe16(&b, static_cast<uint16_t>(gtk.key_id & 3));
  b.push_back(static_cast<uint8_t>(gtk.key.size()));
  // The RSC is a 48-bit counter in an 8-octet field, low octet first with the top two zero:
  // 0x010203 becomes 03 02 01 00 00 00 00 00.
  for (int i = 0; i < 8; i++) b.push_back(i < 6 ? static_cast<uint8_t>(gtk.rsc >> (8 * i)) : 0);
  const Bytes wrapped = AesKeyWrap(kek, gtk.key);
  b.insert(b.end(), wrapped.begin(), wrapped.end());
  return b;
}

std::optional<GroupKey> OpenGtkSubelement(const Bytes& body, const Bytes& kek) {
  if (body.size() < 11 + 24) return std::nullopt;
  const size_t key_length = body[2];
  auto key = AesKeyUnwrap(kek, Bytes(body.begin() + 11, body.end()));
  // Only 16-octet keys are accepted. Unwrapped data longer than that is cut to the stated length
  // below.
  if (!key || key_length != 16 || key->size() < key_length) return std::nullopt;
  GroupKey g;
  g.key_id = static_cast<uint8_t>(Le16(body.data()) & 3);
  g.key.assign(key->begin(), key->begin() + key_length);
  // Reads from body[8] down to body[3], undoing the low-octet-first order of GtkSubelement.
  for (int i = 5; i >= 0; i--) g.rsc = (g.rsc << 8) | body[3 + i];
  return g;
}

}  // namespace vk::air
