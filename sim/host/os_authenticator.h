// The OS authenticator of the WDI model for one access-point port: when the platform has accepted a station's
// association it starts the 4-way handshake with it over the data path (sim/air/wpa_handshake, the same code the
// simulated access points run), answers the station's EAPOL frames the driver indicates, and plumbs the station's
// pairwise key and the network's group key through the WDI add-cipher-keys property, as the platform does.
//
// What the platform leaves open, this one does simply:
// - It is driven: Poll takes what was indicated since the last call, in the order it came.
// - The group key (CCMP, transmit only, key id 1) is plumbed once, before the first handshake starts, so that the
//   station's first group frame can already be sent protected.
// - A station's pairwise key is plumbed once message 4 came in (both directions, naming the station).
// - With management frame protection agreed, message 3 carries an integrity group key too (key id 4); it is not
//   plumbed.
// - Message 1 is sent again, with the next replay counter, when no message 2 came 1 s after it; after three tries
//   the station is given up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/wpa_handshake.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_supplicant.h"

namespace vk::host {

struct AuthenticatorConfig {
  uint16_t port = 0;
  air::Mac bssid{};  // the access point's address
  std::string ssid;
  std::string passphrase;
  uint32_t akm = air::kAkmPsk;
  air::Bytes ap_rsne;  // the RSNE the access point advertises (whole element)
};

class OsAuthenticator {
 public:
  // `now_ms` reads the platform's clock (the simulated one in tests).
  OsAuthenticator(DataPathPlatform& dp, AuthenticatorConfig config, KeyPlumbing plumbing,
                  std::function<uint64_t()> now_ms);

  // The platform accepted the station; `request_ies` are the elements of its (re)association request, whose RSNE
  // the handshake checks. Plumbs the group key the first time, then sends message 1. False (and nothing sent)
  // when the request carried no RSNE or the group key was refused.
  bool StationAccepted(const air::Mac& station, const uint8_t* request_ies, size_t length);
  // The station left: its handshake is forgotten.
  void StationLeft(const air::Mac& station);

  // Takes the EAPOL frames indicated on the port since the last call and answers them; sends message 1 again
  // where it is due. Answers how many EAPOL frames were taken.
  size_t Poll();

  // The station's 4-way handshake completed and its pairwise key was plumbed without an error.
  bool Authorized(const air::Mac& station) const;
  const air::GroupKey& gtk() const { return gtk_; }
  // What happened, one line per step ("02:00:00:00:5a:01 message 2 taken", "pairwise key plumbed: 0x0", ...).
  const std::vector<std::string>& events() const { return events_; }

 private:
  struct Peer {
    std::unique_ptr<air::Authenticator> handshake;
    uint64_t sent_ms = 0;
    int tries = 0;
    bool authorized = false;
  };
  void Take(const air::Mac& station, Peer& peer, const air::Bytes& pdu);
  bool Transmit(const air::Mac& station, const air::Bytes& pdu);
  void Note(const air::Mac& station, const std::string& what);

  DataPathPlatform& dp_;
  AuthenticatorConfig config_;
  KeyPlumbing plumbing_;
  std::function<uint64_t()> now_ms_;
  air::Bytes pmk_;
  air::GroupKey gtk_, igtk_;
  bool gtk_plumbed_ = false;
  std::map<air::Mac, Peer> peers_;
  size_t seen_ = 0;
  std::vector<std::string> events_;
};

}  // namespace vk::host
