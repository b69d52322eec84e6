// What every part of 802.11 management shares: the 802.11 core's records it reads and writes (the radio, vap and
// node state lives in umac/core/radio.h, vap.h, node.h), the frame buffer it builds and receives frames in, the
// security constants it shares with the element code, and its diagnostic printer.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "umac/core/aes.h"
#include "umac/core/crypto.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/mgmt/mgmt_buffer.h"

// ----- Security parameters: the core's ieee80211_rsnparms (rsn_param2 carries the group management cipher's key
// length); cipher ids IEEE80211_CIPHER_* and authentication modes IEEE80211_AUTH_* are the core's too.
#define MGMT_KEYMGMT_8021X 0x1
#define MGMT_KEYMGMT_PSK 0x2
#define MGMT_KEYMGMT_FT_8021X 0x20
#define MGMT_KEYMGMT_FT_PSK 0x40
#define MGMT_KEYMGMT_8021X_SHA256 0x80
#define MGMT_KEYMGMT_PSK_SHA256 0x100
#define MGMT_KEYMGMT_CCKM 0x400

#define MGMT_RSNCAP_MFP_REQUIRED 0x40
#define MGMT_RSNCAP_MFP_CAPABLE 0x80

// ----- Diagnostics: the core's vap printer (category gated by the vap's debug mask, caller as prefix).
void mgmt_note_at(ieee80211_vap* vap, ULONG category, const char* caller, const char* fmt, ...);
#define mgmt_note(vap, category, ...) mgmt_note_at((vap), (category), __func__, __VA_ARGS__)
