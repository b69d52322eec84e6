// Fast BSS transition (FT-PSK, AKM 00-0F-AC:4) as the simulated peers and the host's supplicant run it: the
// mobility domain and fast-transition elements, the FT key hierarchy (PMK-R0, PMK-R1 and the PTK through the
// SHA-256 KDF, with their names), the MIC that protects the FT reassociation exchange and the GTK subelement that
// carries the group key to a station that roamed. Like wpa_handshake, this holds no transport.
//
// Where the standard leaves choices, both roles take the simplest a real party would:
// - XXKey is the PSK (the PMK from the passphrase); the R0 key holder of a mobility domain is the access point the
//   station first associated with, named by its R0KH-ID; every access point is its own R1 key holder with its
//   BSSID as R1KH-ID, and derives PMK-R0 locally from the PSK for any R0KH-ID of its domain.
// - The MIC covers the RSNE, MDE and FTE (element count 3); no RIC.
// - The GTK subelement carries a 16-octet GTK wrapped under the KEK (no padding needed).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/air/dot11.h"
#include "sim/air/wpa_handshake.h"

namespace vk::air {

inline constexpr uint8_t kEidFastTransition = 55;
inline constexpr uint16_t kAuthAlgorithmFt = 2;
// FT status codes of authentication and reassociation responses.
inline constexpr uint16_t kStatusInvalidPmkid = 53;
inline constexpr uint16_t kStatusInvalidMde = 54;
inline constexpr uint16_t kStatusInvalidFte = 55;

using Name128 = std::array<uint8_t, 16>;
using Nonce = std::array<uint8_t, 32>;

// The mobility domain element (whole), the domain id in the element's byte order and FT over the air only.
Bytes MdeElement(uint16_t mdid);
// The domain id of a mobility domain element's body; nullopt when the body is not three octets.
std::optional<uint16_t> ParseMde(const uint8_t* body, size_t len);

struct Fte {
  uint8_t element_count = 0;
  Name128 mic{};
  Nonce anonce{};
  Nonce snonce{};
  std::optional<Mac> r1kh_id;
  Bytes r0kh_id;      // 1 to 48 octets when present
  Bytes gtk;          // the GTK subelement's body (key info, key length, RSC, wrapped key), empty when absent
};
// The element's body; nullopt when the fixed part is short or a subelement overruns it or is malformed.
std::optional<Fte> ParseFte(const uint8_t* body, size_t len);
// The whole element.
Bytes FteElement(const Fte& f);

struct PmkR0 {
  Bytes key;  // 32 octets
  Name128 name{};
};
struct PmkR1 {
  Bytes key;  // 32 octets
  Name128 name{};
};
PmkR0 DerivePmkR0(const Bytes& xxkey, const std::string& ssid, uint16_t mdid, const Bytes& r0kh_id, const Mac& s0kh_id);
PmkR1 DerivePmkR1(const PmkR0& r0, const Mac& r1kh_id, const Mac& s1kh_id);
Ptk DeriveFtPtk(const Bytes& pmk_r1, const Nonce& anonce, const Nonce& snonce, const Mac& bssid, const Mac& sta);

// The RSNE (whole element) with its PMKID list replaced by `pmkid`.
Bytes RsneWithPmkid(const Bytes& rsne_element, const Name128& pmkid);
// The PMKIDs of an RSNE (whole element); empty when it does not parse or has none.
std::vector<Name128> PmkidsOf(const Bytes& rsne_element);

// The MIC of an FT reassociation request (seq 5) or response (seq 6) over the whole RSNE, MDE and FTE; the FTE's
// MIC field is taken as zero.
Name128 FtMic(const Bytes& kck, const Mac& sta, const Mac& ap, uint8_t seq, const Bytes& rsne, const Bytes& mde,
              const Bytes& fte);
// The GTK subelement's body for `gtk` under the KEK, and back (nullopt when it does not unwrap or is malformed).
Bytes GtkSubelement(const GroupKey& gtk, const Bytes& kek);
std::optional<GroupKey> OpenGtkSubelement(const Bytes& body, const Bytes& kek);

}  // namespace vk::air
