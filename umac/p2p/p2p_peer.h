// Desired peers of a discovery, peer lookups in the vap's scan table and the peer frequency cache.
#pragma once

#include <cstdint>

#include "umac/mgmt/scan_entry_p2p.h"
#include "umac/p2p/p2p_disc.h"

// What a received probe response or beacon says for the desired-peer test.
struct p2p_rx_frame_desc {
  const uint8_t* ta;
  uint32_t rx_freq;
};

// The peer information of a scan entry, as the scan table gives it.
typedef ieee80211_scan_p2p_info p2p_scan_p2p_info;

// An SSID record: a 32-bit length and the SSID.
struct p2p_ssid_record {
  uint32_t len;
  uint8_t ssid[32];
};

enum p2p_find_mode { P2P_FIND_BY_DEVICE = 1, P2P_FIND_BY_GROUP = 2, P2P_FIND_ANY = 3 };

void p2p_desired_peer_init(ieee80211_p2p_prot* prot);
void set_device_filters(ieee80211_p2p_prot* prot);
int update_dev_filters(ieee80211_p2p_prot* prot, const p2p_rx_frame_desc* frame);
int check_for_desired_peers(ieee80211_p2p_prot* prot, const p2p_rx_frame_desc* frame);
void clear_desired_peer(ieee80211_p2p_prot* prot);

int find_p2p_peer(ieee80211_p2p_prot* prot, const uint8_t* dev_addr, uint32_t mode, const p2p_ssid_record* ssid,
                  ieee80211_scan_entry** entry_out, p2p_scan_p2p_info* info_out);
int find_p2p_device_listen_freq(ieee80211_p2p_prot* prot, const uint8_t* dev_addr, uint32_t* freq);
int find_p2p_GO_listen_freq(ieee80211_p2p_prot* prot, const uint8_t* dev_addr, const p2p_ssid_record* ssid,
                            uint32_t* freq);

int p2p_prot_find_p2p_cache(ieee80211_p2p_prot* prot, const uint8_t* addr, const uint8_t* ssid, uint8_t ssid_len,
                            uint32_t* freq, uint32_t* age_ms);
void p2p_prot_update_p2p_cache(ieee80211_p2p_prot* prot, const uint8_t* addr, const uint8_t* ssid, uint8_t ssid_len,
                               uint32_t freq);
