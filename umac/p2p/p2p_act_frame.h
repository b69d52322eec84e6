// The port layer's action-frame request (`tx_param`): one zeroed allocation of these fields followed by its element
// buffer. The port layer owns it and holds it queued until its completion; a reply carries the request context of
// the received frame it answers, which the module frees with the request (`wlan_p2p_prot_free_req_context`).
#pragma once

#include <cstdint>

struct ieee80211_p2p_prot;
struct rx_context;

// Action-frame types (the same numbers name received frames).
enum p2p_act_frame_type {
  P2P_ACT_FRAME_GO_NEG_REQ = 1,
  P2P_ACT_FRAME_GO_NEG_RESP = 2,
  P2P_ACT_FRAME_GO_NEG_CONF = 3,
  P2P_ACT_FRAME_PROV_DISC_REQ = 4,
  P2P_ACT_FRAME_PROV_DISC_RESP = 5,
  P2P_ACT_FRAME_INVITE_REQ = 6,
  P2P_ACT_FRAME_INVITE_RESP = 7,
  P2P_ACT_FRAME_GEN_ACTION_REQ = 8,
  P2P_ACT_FRAME_GEN_ACTION_RESP = 9,
};

struct p2p_group_id {
  uint8_t dev_addr[6];
  uint32_t ssid_len;
  uint8_t ssid[32];
};

// What the module writes back into a reply it sent (GO Negotiation Response and Confirmation, Invitation
// Response): the answered request's Operating Channel attribute body (country, class, channel) and its validity.
struct p2p_act_reply_result {
  uint32_t op_chan_present;
  uint8_t op_chan_attr[5];
  uint32_t req_valid;
};

// The reply parts, fields in order. Each holds the context of the request it answers (null when the port layer had
// none to give).
struct p2p_act_go_neg_resp {
  uint8_t peer_addr[6];
  uint8_t dialog_token;
  rx_context* req_context;
  uint32_t send_timeout;
  uint8_t status;
  uint8_t intent;  // GO intent << 1 | tie breaker
  uint8_t go_config_timeout;
  uint8_t client_config_timeout;
  uint8_t intended_if_addr[6];
  uint8_t group_capab;
  p2p_group_id group_id;
  uint32_t group_id_present;
  const uint8_t* ie;
  uint32_t ie_len;
  p2p_act_reply_result result;
};
struct p2p_act_go_neg_conf {
  uint8_t peer_addr[6];
  uint8_t dialog_token;
  rx_context* req_context;
  uint32_t send_timeout;
  uint8_t status;
  uint8_t group_capab;
  p2p_group_id group_id;
  uint32_t group_id_present;
  uint32_t op_chan_present;
  uint8_t op_chan_first;
  uint32_t use_remote_listen_chan;
  uint8_t remote_listen_chan;
  const uint8_t* ie;
  uint32_t ie_len;
  p2p_act_reply_result result;
};
struct p2p_act_invite_resp {
  uint8_t peer_addr[6];
  uint8_t dialog_token;
  rx_context* req_context;
  uint32_t send_timeout;
  uint8_t status;
  uint8_t go_config_timeout;
  uint8_t client_config_timeout;
  uint8_t group_bssid[6];
  uint32_t group_bssid_present;
  uint8_t op_reg_class;
  uint8_t op_chan;
  uint32_t op_chan_present;
  const uint8_t* ie;
  uint32_t ie_len;
  p2p_act_reply_result result;
};
// The provision discovery response holds its context after its group capability and service-attributes flag.
struct p2p_act_prov_disc_resp {
  uint8_t peer_addr[6];
  uint8_t dialog_token;
  uint8_t group_capab;
  uint8_t service_attrs_present;
  rx_context* req_context;
  uint32_t send_timeout;
  const uint8_t* ie;
  uint32_t ie_len;
};

// The request: its common head and the part of its type. The request types' parts (1, 4, 6, 8, 9) and the target
// device's attributes that precede them belong to the transmit path, which adds them here.
struct p2p_act_frame_req {
  uint32_t frame_type;
  ieee80211_p2p_prot* prot;
  uint32_t post_ack_dwell_ms;
  union {
    p2p_act_go_neg_resp go_neg_resp;
    p2p_act_go_neg_conf go_neg_conf;
    p2p_act_invite_resp invite_resp;
    p2p_act_prov_disc_resp prov_disc_resp;
  } u;
};
