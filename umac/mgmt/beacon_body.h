// The body that beacons and probe responses of an access-point or IBSS vap share (fixed fields, then the vap's
// elements in one order), the tests that decide which elements it carries, and where the beacon's changing parts
// landed.
#pragma once

#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_app_ie.h"

// Positions inside a built body (null: not written). The insertion points are where the beacon update opens room
// for channel-switch elements.
struct mgmt_body_parts {
  UCHAR* caps = nullptr;
  UCHAR* tim = nullptr;          // the TIM (access point) or IBSS parameter set of a beacon
  UCHAR* tim_trailer = nullptr;  // behind it
  UCHAR* chanswitch = nullptr;   // insertion point of a Channel Switch Announcement
  UCHAR* pwrcnstr = nullptr;
  UCHAR* erp = nullptr;
  UCHAR* ecsa = nullptr;         // insertion point of an Extended Channel Switch Announcement
  UCHAR* htcap = nullptr;
  UCHAR* htinfo = nullptr;
  UCHAR* obss_scan = nullptr;
  UCHAR* extcap = nullptr;
  UCHAR* vhtcap = nullptr;
  UCHAR* vhtop = nullptr;
  UCHAR* vhttxpwr = nullptr;
  UCHAR* cswrap = nullptr;       // insertion point of a Channel Switch Wrapper
  UCHAR* wme = nullptr;
  UCHAR* htinfo_vendor = nullptr;
  UCHAR* vendor_caps = nullptr;  // the maker's capability elements
};

// Writes the body of a beacon (subtype 0x80) or probe response (0x50) of the node's vap from the timestamp up to
// the maker's capability elements; the application elements are the caller's. Returns the end.
UCHAR* ieee80211_mgmt_body_build(ieee80211_node* ni, ULONG subtype, UCHAR* frm, mgmt_body_parts* parts);
// The capability information the vap's beacons and probe responses carry.
USHORT ieee80211_mgmt_capinfo(ieee80211_vap* vap, ULONG subtype);
// The Power Constraint value: the BSS channel's regulatory maximum above the radio's limit, 3 when not above.
UCHAR ieee80211_mgmt_pwrcnstr(ieee80211_vap* vap);
// HT rates may be offered: the phy mode is not legacy, the ciphers allow it, an IBSS only with the radio's IBSS HT.
bool ieee80211_node_ht_allowed(ieee80211_vap* vap);
// The BSS channel carries HT (VHT) marks and the vap may offer it.
bool ieee80211_beacon_ht_applies(ieee80211_vap* vap);
bool ieee80211_beacon_vht_applies(ieee80211_vap* vap);
// Channel-switch elements, Power Constraint and spectrum management are on (radio 802.11h flag and the vap's).
int ieee80211_beacon_doth(ieee80211_vap* vap);

