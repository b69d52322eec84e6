// Received P2P frames of the protocol module: the indication handed to the port layer (event kind 1), the sorting
// of received frames and the validators of the group-formation frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_prot.h"

// Types 1 and 2: the negotiation request and response.
struct p2p_rx_ind_frame {
  uint8_t src_addr[6];
  uint8_t dialog_token;
  rx_context* context;
  const uint8_t* ie;  // the frame body after the dialog token
  uint32_t ie_len;
};
// Type 3: the confirmation.
struct p2p_rx_ind_conf {
  uint8_t src_addr[6];
  uint8_t dialog_token;
  uint8_t status;
  const uint8_t* ie;
  uint32_t ie_len;
};
// Types 4 to 7: provision discovery and invitation (responses carry no context).
struct p2p_rx_ind_req {
  uint8_t src_addr[6];
  uint8_t bssid[6];
  uint8_t dialog_token;
  rx_context* context;
  const uint8_t* ie;
  uint32_t ie_len;
};
// Type 8: any other action frame, from its category octet.
struct p2p_rx_ind_gen {
  uint8_t src_addr[6];
  uint8_t bssid[6];
  const uint8_t* body;
  uint32_t body_len;
  ieee80211_channel* chan;
};

// The indication lives only during the callback, with its context and copies; the callback copies what it keeps.
struct p2p_rx_frame_indication {
  uint32_t kind;  // 1
  uint32_t frame_type;
  union {
    p2p_rx_ind_frame frame;
    p2p_rx_ind_conf conf;
    p2p_rx_ind_req req;
    p2p_rx_ind_gen gen;
  } u;
};

// A received frame of the device vap: 1 when the discovery machine is to hear of it (a response it may be waiting
// for, or a frame that completed the desired peers), else 0. Writes the response's P2P subtype into the event.
int proc_rx_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev);
int proc_rx_action_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev);
int proc_rx_public_action_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* body, size_t len,
                                uint8_t* subtype);
int proc_rx_p2p_public_action_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                                    const uint8_t* body, size_t len, uint8_t* subtype);
void proc_rx_gen_action_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* body, size_t len);

// Validators: 1 valid, 0 not (the frame is still indicated, with its context marked not valid).
int validate_p2p_go_neg_req(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* body,
                            const uint8_t* sa, size_t len);
int validate_p2p_go_neg_resp(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* body,
                             const uint8_t* sa, size_t len);
int validate_p2p_go_neg_conf(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* body,
                             const uint8_t* sa, size_t len);
int validate_p2p_invit_req(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* body,
                           const uint8_t* sa, size_t len);
int validate_p2p_prov_disc_req(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* body,
                               const uint8_t* sa, size_t len);
