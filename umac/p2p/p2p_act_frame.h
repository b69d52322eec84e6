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

// The service attributes of a provision discovery request or response (the operating system's values).
struct p2p_act_service_attrs {
  uint8_t status;
  uint8_t intended_if_addr[6];
  uint8_t conn_capab;
  uint32_t feature_capab;
  uint32_t adv_id;
  uint8_t service_mac[6];
  uint32_t session_id;
  uint8_t session_mac[6];
  uint16_t go_config_timeout;
  uint16_t client_config_timeout;
  uint8_t persistent;
  uint8_t follow_on;
};

// The request parts, fields in order.
struct p2p_act_go_neg_req {
  uint8_t dialog_token;
  uint8_t peer_addr[6];
  uint32_t send_timeout;
  uint8_t intent;  // GO intent << 1 | tie breaker
  uint8_t go_config_timeout;
  uint8_t client_config_timeout;
  uint8_t intended_if_addr[6];
  uint8_t group_capab;
  const uint8_t* ie;
  uint32_t ie_len;
};
struct p2p_act_prov_disc_req {
  uint8_t dialog_token;
  uint8_t peer_addr[6];
  uint8_t group_capab;
  uint8_t service_attrs_present;
  uint32_t send_timeout;
  p2p_group_id group_id;
  uint32_t group_id_present;
  const uint8_t* ie;
  uint32_t ie_len;
  p2p_act_service_attrs service;
  p2p_group_id persistent_group_id;
  uint16_t session_info_len;  // the last octets of the elements
  const uint8_t* session_info;
};
struct p2p_act_invite_req {
  uint8_t dialog_token;
  uint8_t peer_addr[6];
  uint32_t send_timeout;
  uint8_t go_config_timeout;
  uint8_t client_config_timeout;
  uint8_t invitation_flags;  // bit 0: invoke a persistent group
  uint8_t group_bssid[6];
  uint32_t group_bssid_present;
  uint8_t op_reg_class;
  uint8_t op_chan;
  uint32_t op_chan_present;
  p2p_group_id group_id;
  const uint8_t* ie;
  uint32_t ie_len;
};
// A generic (GAS) action request or response: the body as the platform gave it.
struct p2p_act_gen_action {
  uint8_t peer_addr[6];
  uint32_t send_timeout;
  uint32_t dwell_time;
  uint32_t freq;  // MHz
  const uint8_t* payload;
  uint32_t payload_len;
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
  p2p_act_service_attrs service;
  p2p_group_id group_id;
  uint32_t group_id_present;
  p2p_group_id persistent_group_id;
  uint16_t session_info_len;  // the last octets of the elements
  const uint8_t* session_info;
  uint32_t suppress_intended_addr;  // leave the Intended P2P Interface Address out of our own persistent group's
};

// The target device as the port layer's task describes it (request types 1, 4 and 6). The engine reads only the
// channel on which it sends the request (the peer's listen channel); the rest travels with the copy.
struct p2p_act_target_dev {
  uint8_t addr[6];
  const uint8_t* attr_a;
  uint32_t attr_a_len;
  const uint8_t* attr_b;
  uint32_t attr_b_len;
  uint32_t values[3];
  uint32_t listen_chan;
  uint32_t value32;
  uint64_t value64;
  uint32_t value32b;
};

// The request: its common head and the part of its type.
struct p2p_act_frame_req {
  uint32_t frame_type;
  ieee80211_p2p_prot* prot;
  uint32_t post_ack_dwell_ms;  // after the frame the engine stays on its channel this long
  p2p_act_target_dev target;   // request types 1, 4 and 6
  union {
    p2p_act_go_neg_req go_neg_req;
    p2p_act_prov_disc_req prov_disc_req;
    p2p_act_invite_req invite_req;
    p2p_act_gen_action gen_action;
    p2p_act_go_neg_resp go_neg_resp;
    p2p_act_go_neg_conf go_neg_conf;
    p2p_act_invite_resp invite_resp;
    p2p_act_prov_disc_resp prov_disc_resp;
  } u;
};
