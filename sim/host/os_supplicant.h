// The OS supplicant of the WDI model for one station port: it takes the EAPOL frames the driver indicates through
// the data path's receive indication, runs the supplicant side of the 4-way and group-key handshakes on them
// (sim/air/wpa_handshake), answers through the data path's transmit queue, and plumbs the pairwise, group and
// integrity keys through the WDI add-cipher-keys property, as the platform does.
//
// What the platform leaves open, this one does simply:
// - It is driven: Poll takes what was indicated since the last call. Frames are answered in the order they came.
// - The pairwise key is plumbed once message 4 has left (the transmit completion came back), so that message 4
//   goes out unprotected; group and integrity keys are plumbed as soon as a handshake hands them out.
// - Fast transition (FT-PSK, sim/air/ft_keys): the initial association's 4-way handshake is the FT initial
//   mobility domain association, with the key holders named by the association response's FTE; a roam then uses
//   FT over the air: the supplicant gives the FT authentication elements for the roam task's candidate, answers
//   the driver's FT-association-parameters-needed indication with the reassociation's MDE, FTE (with its MIC) and
//   RSNE through the FT-parameters property, checks the reassociation response's MIC, unwraps its GTK and plumbs
//   the pairwise and group keys. No 4-way handshake follows a fast transition.
// - Keys as records of the add-keys property: the pairwise key names the access point and no key id (CCMP, both
//   directions); a group key names its key id and carries its receive counter (CCMP, receive only); an integrity
//   key its key id and its IPN (BIP, receive only).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/wdi/wdi_messages.h"
#include "sim/air/ft_keys.h"
#include "sim/air/wpa_handshake.h"
#include "sim/host/datapath_platform.h"

namespace vk::host {

class WdiPeer;

struct SupplicantConfig {
  uint16_t port = 0;
  air::Mac own{};    // the station's address
  air::Mac bssid{};  // the access point's
  std::string ssid;
  std::string passphrase;
  uint32_t akm = air::kAkmPsk;
  air::Bytes ap_rsne;   // the access point's RSNE as its beacon carried it (whole element)
  air::Bytes sta_rsne;  // the RSNE of the station's association request (whole element)
  // FT-PSK: the elements of the association response (the MDE and the FTE naming the key holders).
  air::Bytes assoc_response_ies;
};

// The key records the supplicant plumbs; each points into the key it was made from.
WDI_CIPHER_KEY PairwiseKeyRecord(const air::Mac& bssid, const air::Bytes& tk);
WDI_CIPHER_KEY GroupKeyRecord(const air::GroupKey& gtk);
WDI_CIPHER_KEY IntegrityKeyRecord(const air::GroupKey& igtk);

// A fresh 32-octet nonce for a handshake; a status as the event lines write it ("0x0").
std::array<uint8_t, 32> NewNonce();
std::string StatusText(uint32_t status);

// The transmitter and the EAPOL PDU (what follows the LLC/SNAP header) of a received data frame that carries one.
bool EapolOf(const ReceivedFrame& frame, air::Mac* transmitter, air::Bytes* pdu);

// Where the keys go: the record of the WDI add-cipher-keys property; the driver's status.
using KeyPlumbing = std::function<NDIS_STATUS(const WDI_CIPHER_KEYS_PARAMETERS&)>;
// Through the platform's WDI side: OID_WDI_SET_ADD_CIPHER_KEYS on the port.
KeyPlumbing WdiKeyPlumbing(WdiPeer& wdi, uint16_t port);
// For a data path without a port layer behind it (DataPathPlatform's own station ports): each record goes through
// the WDI message library as the add-keys property carries it, and the CCMP key it names is installed in the
// firmware for the access point `bssid` (a group key under its id); an integrity key is taken and not installed.
// `seen` (when given) gets each record's presence word.
KeyPlumbing DataPathKeyPlumbing(DataPathPlatform& dp, uint16_t port, const air::Mac& bssid,
                                std::function<void(const WDI_CIPHER_KEY&)> seen = nullptr);

// The RSNE (whole element) of the association request that the driver's association result carries (the body of
// an ASSOCIATION_RESULT indication, header excluded), which the platform's supplicant repeats in message 2; empty
// when the body does not parse or the request has none.
air::Bytes AssociationRequestRsne(const std::vector<uint8_t>& result_body, bool reassociation = false);
// The RSNE (whole element) of the access point's beacon or probe response that the driver's association result
// carries: what the supplicant holds message 3's RSNE against. Empty when the body does not parse or has none.
air::Bytes AssociationBeaconRsne(const std::vector<uint8_t>& result_body);
// The elements of the (re)association response that the driver's association result carries (after capability,
// status and AID); empty when the body does not parse.
air::Bytes AssociationResponseElements(const std::vector<uint8_t>& result_body);

class OsSupplicant {
 public:
  OsSupplicant(DataPathPlatform& dp, SupplicantConfig config, KeyPlumbing plumbing);

  // Takes the EAPOL frames indicated on the port since the last call: answers each and plumbs the keys it hands
  // out. Answers how many EAPOL frames were taken.
  size_t Poll();

  // The 4-way handshake completed and the pairwise key was plumbed without an error.
  bool connected() const { return connected_; }
  // Group handshakes completed after the 4-way handshake.
  uint32_t group_rekeys() const { return group_rekeys_; }
  // What happened, one line per step ("message 1 answered", "pairwise key plumbed: 0x0", refusals).
  const std::vector<std::string>& events() const { return events_; }
  // The keys the handshakes handed out (empty until then).
  const air::Ptk& ptk() const { return fast_transitions_ != 0 ? ft_ptk_ : handshake_.ptk(); }
  // The replay counter of the last key message accepted (0 before the first): what the platform hands the group-key
  // rekey offload before a sleep.
  uint64_t replay_counter() const { return handshake_.replay_counter().value_or(0); }
  // After a sleep with the rekey offload, the replay counter the driver reports for it: the firmware answered the
  // access point's messages up to it meanwhile.
  void TakeReplayCounter(uint64_t replay) { handshake_.TakeReplayCounter(replay); }

  // Fast transition. The elements of the FT authentication request to `target` (RSNE naming PMKR0Name, MDE, FTE
  // with a fresh SNonce and the R0KH-ID), which the roam task's candidate carries; empty without an FT initial
  // association.
  air::Bytes FtAuthElements(const air::Mac& target);
  // Answers the body of an FT-association-parameters-needed indication: checks the authentication response,
  // derives PMK-R1 and the PTK, and fills `out` (pointing into this supplicant) with the reassociation's MDE, FTE
  // and RSNE. False (with an event line) when the response does not check; `out` then carries a failure status.
  bool AnswerFtParamsNeeded(const std::vector<uint8_t>& indication_body, WDI_FT_PARAMETERS* out);
  // The association result of the reassociation: checks the response's MIC and FTE, unwraps the GTK and plumbs
  // the pairwise and group keys. True when both were plumbed.
  bool CompleteFastTransition(const std::vector<uint8_t>& result_body);
  uint32_t fast_transitions() const { return fast_transitions_; }

 private:
  void Take(const std::vector<uint8_t>& frame);
  bool Transmit(const air::Bytes& pdu);
  NDIS_STATUS Plumb(const char* what, WDI_CIPHER_KEY key);

  DataPathPlatform& dp_;
  SupplicantConfig config_;
  KeyPlumbing plumbing_;
  air::Supplicant handshake_;
  size_t seen_ = 0;  // frames of the platform's receive record already looked at
  bool connected_ = false;
  uint32_t group_rekeys_ = 0;
  // FT: the PMK-R0 of the initial association and its holder, the exchange under way, its elements.
  std::optional<air::PmkR0> pmk_r0_;
  air::Bytes r0kh_id_;
  uint16_t mdid_ = 0;
  air::Mac ft_target_{};
  std::array<uint8_t, 32> ft_snonce_{}, ft_anonce_{};
  air::PmkR1 ft_r1_;
  air::Ptk ft_ptk_;
  air::Bytes ft_mde_, ft_fte_, ft_rsne_;
  uint32_t fast_transitions_ = 0;
  std::vector<std::string> events_;
};

}  // namespace vk::host
