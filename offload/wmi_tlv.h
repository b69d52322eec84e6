// TLV parameters of WMI messages: the encoding, the static attribute tables that fix each message's TLV order and
// sizes, the check of a command before it is sent, the check of a received event that pads short TLVs and
// re-lays arrays of structures to the host's sizes, and the WMI ABI version rule.
#pragma once

#include "platform/kernel/kernel.h"

struct ol_cvn_softc;

// ----- TLV header: bits 0-15 length of what follows the header word, bits 16-31 tag -----------------------------
#define WMITLV_TAG_ARRAY_UINT32 16u       // 4-byte elements without headers
#define WMITLV_TAG_ARRAY_BYTE 17u         // bytes; a fixed-size byte array is padded to a multiple of 4
#define WMITLV_TAG_ARRAY_STRUC 18u        // structure TLVs, each with its own header (counted in the size)
#define WMITLV_TAG_ARRAY_FIXED_STRUC 19u  // structures without per-element headers
#define WMITLV_TAG_FIRST_STRUC 32u
#define WMITLV_TAG_IS_ARRAY(tag) ((tag) >= 16u && (tag) <= 31u)

#define WMITLV_HDR_SIZE 4u
#define WMITLV_GET_TLVLEN(hdr) ((ULONG)(hdr) & 0xFFFFu)
#define WMITLV_GET_TLVTAG(hdr) (((ULONG)(hdr) >> 16) & 0xFFFFu)
#define WMITLV_SET_HDR(tag, len) ((((ULONG)(tag)) << 16) | ((ULONG)(len) & 0xFFFFu))

// ----- Attribute tables ------------------------------------------------------------------------------------------
// A row: a header word (bits 0-23 id, 24-31 number of TLVs n), then one attribute word per TLV in message order:
// bits 0-11 tag, 12-20 structure (element) size, 21-29 array size (WMITLV_SIZE_VAR unless a fixed array),
// bit 30 variable-length array.
#define WMITLV_SIZE_VAR 0x1FEu
#define WMITLV_ROW(id, n) (((ULONG)(id) & 0xFFFFFFu) | ((ULONG)(n) << 24))
#define WMITLV_ATTR(tag, size, array_size, variable) \
  ((ULONG)(tag) | ((ULONG)(size) << 12) | ((ULONG)(array_size) << 21) | ((ULONG)(variable) << 30))

#define WMITLV_CMD_TABLE_WORDS 554u
#define WMITLV_EVT_TABLE_WORDS 273u
extern const ULONG wmitlv_cmd_attributes[WMITLV_CMD_TABLE_WORDS];
extern const ULONG wmitlv_evt_attributes[WMITLV_EVT_TABLE_WORDS];

typedef struct wmitlv_attributes {
  ULONG tag_order;
  ULONG tag_id;
  ULONG tag_struct_size;
  ULONG tag_varied_size;
  ULONG tag_array_size;
  ULONG cmd_num_tlv;
} wmitlv_attributes;

// One entry per TLV of the message's row, in row order; entries after the last TLV present stay zero.
typedef struct wmitlv_param_entry {
  PVOID data;       // structure: its header word; array: its first element; null for an empty variable array
  ULONG count;      // elements of an array (its array size when fixed); 1 for a structure, 0 when it has no body
  ULONG allocated;  // 1 when data is a copy made by the check
} wmitlv_param_entry;

#define WMITLV_ORDER_COUNT_ONLY 0xFFFFFFFFu

// 0 found (the row's TLV count in cmd_num_tlv and, unless order asks only for it, the TLV's attributes), 1 not.
ULONG wmitlv_get_attributes(ULONG is_cmd, ULONG id, ULONG order, wmitlv_attributes* out);
// Check of a command's TLV block before it is sent: 0 valid, 0xFFFFFFFF invalid.
ULONG wmitlv_check_tlv_params(PVOID ctx, const UCHAR* buf, ULONG len, ULONG is_cmd, ULONG id);
ULONG wmitlv_check_command_tlv_params(PVOID ctx, const UCHAR* buf, ULONG len, ULONG id);
// Check of a received TLV block: builds the parameter block (padding short TLVs and re-laying arrays of
// structures). Every TLV must lie inside the `len` bytes. 0 valid; 0xFFFFFFFF invalid with *out null and nothing
// left allocated.
ULONG wmitlv_check_and_pad_tlvs(ol_cvn_softc* scn, UCHAR* buf, ULONG len, ULONG is_cmd, ULONG id,
                                wmitlv_param_entry** out);
ULONG wmitlv_check_and_pad_event_tlvs(ol_cvn_softc* scn, UCHAR* buf, ULONG len, ULONG id,
                                      wmitlv_param_entry** out);
// Frees the copies the check made and the parameter block; clears the pointer.
VOID wmitlv_free_allocated_tlvs(ULONG is_cmd, ULONG id, wmitlv_param_entry** block);
VOID wmitlv_free_allocated_event_tlvs(ULONG id, wmitlv_param_entry** block);

// ----- ABI version -----------------------------------------------------------------------------------------------
typedef struct wmi_abi_version {
  ULONG abi_version_0;  // bits 0-23 minor, 24-31 major
  ULONG abi_version_1;  // build
  ULONG abi_version_ns_0;
  ULONG abi_version_ns_1;
  ULONG abi_version_ns_2;
  ULONG abi_version_ns_3;
} wmi_abi_version;

typedef struct wmi_whitelist_version_info {
  ULONG major;
  ULONG minor;
  ULONG namespace_0;
  ULONG namespace_1;
  ULONG namespace_2;
  ULONG namespace_3;
} wmi_whitelist_version_info;

#define WMI_VER_GET_MAJOR(v) ((ULONG)(v) >> 24)
#define WMI_VER_GET_MINOR(v) ((ULONG)(v) & 0xFFFFFFu)
#define WMI_ABI_VERSION_MAJOR 1u
#define WMI_ABI_VERSION_MINOR 0u
#define WMI_ABI_VERSION_BUILD 139u
#define WMI_ABI_VERSION_NS_0 0x5F435256u  // "VRC_" in memory order
#define WMI_ABI_VERSION_NS_1 0x00004C4Du  // "ML", 0, 0
#define WMI_ABI_VERSION_NS_2 0u
#define WMI_ABI_VERSION_NS_3 0u

// The host's version and the one downgrade entry it passes.
extern const wmi_abi_version wmi_host_abi_version;
extern const wmi_whitelist_version_info wmi_host_version_whitelist[1];

BOOLEAN wmi_abi_versions_match(const wmi_abi_version* a, const wmi_abi_version* b);
ULONG wmi_versions_can_downgrade(int count, const wmi_whitelist_version_info* list, const wmi_abi_version* host,
                                 const wmi_abi_version* fw, wmi_abi_version* out);
ULONG wmi_cmp_and_set_abi_version(int count, const wmi_whitelist_version_info* list, const wmi_abi_version* host,
                                  const wmi_abi_version* fw, wmi_abi_version* out);
