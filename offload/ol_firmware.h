// Firmware files and the download into the target: the file reader, board data from the provisioning partition,
// the image container and segment lists, the download order, the target set-up before it, the register patch
// file and the readers of target memory, and the MAC address sources.
#pragma once

#include "diag/dbglog.h"  // the firmware message database, freed at teardown
#include "offload/ol_softc.h"

// ----- Files and the image container ----------------------------------------------------------------------------
#define OL_FILE_TYPE_OTP 0u
#define OL_FILE_TYPE_FIRMWARE 1u
#define OL_FILE_TYPE_PATCH 2u
#define OL_FILE_TYPE_BOARD_DATA 3u

#define OL_DRIVERS_DIR "\\SystemRoot\\System32\\drivers\\"
#define OL_OTP_SKIPPED 0x3FFFFFF3u
#define OL_IMAGE_ADDRESS 0x1234u  // where OTP and firmware images are written and executed

// Reads a whole file (through a work item when `use_work_item`); the caller frees *buffer with MpFreeMemory.
NTSTATUS ol_read_bin_file(BOOLEAN use_work_item, ol_cvn_softc* scn, PCUNICODE_STRING path, PUCHAR* buffer,
                          PULONG length);
NTSTATUS ol_read_bin_file_dir(ol_cvn_softc* scn, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length);
NTSTATUS Read_dbfile(NDIS_HANDLE miniport, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length);
NTSTATUS ol_transfer_DPP_boarddata(ol_cvn_softc* scn, PUCHAR* buffer, PULONG length);
NTSTATUS ol_dpp_information_get_board(ol_cvn_softc* scn, PUCHAR* buffer, PULONG length);
// 0, OL_OTP_SKIPPED, 0xC000009A (no OTP for this target), all ones, or a file status.
ULONG ol_transfer_bin_file(ol_cvn_softc* scn, ULONG file_type, ULONG address, BOOLEAN compressed);
// 0 or all ones.
ULONG ol_cvn_fast_download(ULONG file_type, struct hif_device* hif, ULONG address, const UCHAR* image, ULONG length,
                           ol_cvn_softc* scn);
// 0, 2 (no memory), all ones (verify failed) or the write status.
ULONG ol_cvn_diag_write_verify(struct hif_device* hif, ULONG address, const UCHAR* data, ULONG length,
                               ol_cvn_softc* scn);
ULONG ol_cvn_diag_write_window(struct hif_device* hif, ULONG address, const UCHAR* data, ULONG length,
                               ol_cvn_softc* scn);
VOID ol_cvn_clear_fast_download(ol_cvn_softc* scn);
// The code-swap file's records copied back to back into the region: 0 with the bytes copied in *copied, or all ones
// at the first record whose length is 0 or does not fit the file or the region (logged).
ULONG ol_code_swap_fill(const UCHAR* file, ULONG size, PUCHAR region, ULONG region_length, ULONG* copied);

// The image container's walk and the segment lists, as pure functions over the file's bytes.
#define OL_CONTAINER_HEADER_MIN 49u  // a container of 48 bytes or less is refused
#define OL_CONTAINER_TAG_BYTES 32u
#define OL_CONTAINER_END 1u          // the chain of tags ended without another of the wanted type
typedef struct ol_container_tag {
  ULONG offset;       // of the tag in the file
  ULONG bin_id;
  ULONG image_type;
  ULONG next_offset;  // 0: last
  ULONG data_offset;
  ULONG data_length;
  ULONG flags;
  ULONG walked;       // tags visited so far: a chain that turns back on itself ends past size / 32 of them
} ol_container_tag;
#define OL_TAG_FLAG_SIGNED 0x80000000u
#define OL_TAG_FLAG_EXECUTE 0x3u
#define OL_SIGN_HEADER_BYTES 32u
// The first tag of `wanted_type`, following the next-tag offsets from the header's first tag; 0, or all ones
// (size, magic, tag-offset or data-range error anywhere in the chain, or a chain without an end, logged).
ULONG ol_container_find(const UCHAR* file, ULONG size, ULONG wanted_type, ol_container_tag* tag);
// The next tag of `wanted_type` after `tag` (which it replaces): 0, OL_CONTAINER_END when the chain ends without
// one, or all ones for a tag-offset or data-range error (logged).
ULONG ol_container_next(const UCHAR* file, ULONG size, ULONG wanted_type, ol_container_tag* tag);
// What a tag's data (or a whole file that is no container) sends to the target: for signed data the 32-byte sign
// header, the payload that follows it and the trailer after the payload; otherwise only the payload.
typedef struct ol_image_part {
  const UCHAR* sign_header;  // null when unsigned
  const UCHAR* payload;
  ULONG payload_length;
  const UCHAR* trailer;
  ULONG trailer_length;
} ol_image_part;
// 0, or all ones when the data lies outside the file or its sign header does not describe it (logged).
ULONG ol_image_part_of(const UCHAR* file, ULONG size, const ol_container_tag* tag, ol_image_part* part);
// Walks the segment lists ("SGMT") of an image: `record` for each data record, `start` for a start-address
// record; 0, or all ones for a list whose word after the magic is not 0, a record outside the image, or a failed
// callback.
typedef ULONG (*ol_segment_record_fn)(PVOID context, ULONG address, const UCHAR* data, ULONG length);
typedef VOID (*ol_segment_start_fn)(PVOID context, ULONG address);
ULONG ol_segments_walk(const UCHAR* image, ULONG length, ol_segment_record_fn record, ol_segment_start_fn start,
                       PVOID context);
// Board-data size of a target type (0: none).
ULONG ol_board_data_size(ULONG target_type);

// ----- Download sequence --------------------------------------------------------------------------------------------
// 0 or all ones.
ULONG ol_cvn_download_firmware(ol_cvn_softc* scn);
VOID patch_PLL_switch(ol_cvn_softc* scn);
ULONG ol_setup_firmware_code_swap(ol_cvn_softc* scn);
ULONG ol_cvn_free_code_swap(ol_cvn_softc* scn);
// 0, 14 (file too large), all ones or an error status.
ULONG ol_cvn_download_ctl_bin(ol_cvn_softc* scn, const char* name);

// ----- Target set-up, register patch file and target memory readers ---------------------------------------------
// 0 or a negative status.
LONG ol_cvn_target_setup(ol_cvn_softc* scn, USHORT device_id);
VOID ol_cvn_read_target_reg_table(ol_cvn_softc* scn);
NTSTATUS ol_cvn_read_hw_debug_file(ol_cvn_softc* scn);
VOID ol_cvn_parse_hw_file(ol_cvn_softc* scn);
// Register patch file entries (at most 64), parsed from the file's text.
#define OL_HW_PATCH_MAX_ENTRIES 64u
typedef struct ol_hw_patch_entry {
  ULONG address;
  ULONG value;
} ol_hw_patch_entry;
ULONG ol_parse_hw_patch(const UCHAR* text, ULONG length, ol_hw_patch_entry* entries, ULONG max_entries);
// Host-interest bases by target type: the set-up and debug-log routines', and the CTL routine's (0: none).
ULONG ol_host_interest_base(ULONG target_type);
ULONG ol_host_interest_ctl_base(ULONG target_type);
// 0, all ones or the diagnostic read's status.
ULONG ol_cvn_get_current_ctl(ol_cvn_softc* scn, ULONG* index);
// The firmware's debug-log block (dropped count first), or null; the caller frees it.
PUCHAR ol_retrieve_fw_dbglog(ol_cvn_softc* scn, ULONG* length);

// ----- MAC address sources -----------------------------------------------------------------------------------------
extern UCHAR gMacAddr[6];
extern UCHAR g_RandomMacMask[6];
NTSTATUS ol_cvn_get_dpp_macaddr(ol_cvn_softc* scn);
ULONG ol_readMultiMacAddress(ol_cvn_softc* scn, PUCHAR record, PULONG size);
VOID Get_MacAddress_From_RegPath(ol_cvn_softc* scn);
NTSTATUS ol_read_Mac_file(ol_cvn_softc* scn, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length);
// The MAC address file read with ol_read_Mac_file in the provisioning reader's work item, waited for.
NTSTATUS ol_dpp_read_mac_file(ol_cvn_softc* scn, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length);
VOID __ol_cvn_wmi_ready_event(ol_cvn_softc* scn);
VOID ol_cvn_create_mac_slots(ol_cvn_softc* scn);
// The MAC address file's text as six bytes; FALSE when it does not hold six (the parse rules of the file).
BOOLEAN ol_parse_mac_text(const UCHAR* text, ULONG length, UCHAR mac[6]);
// Usable: not zero, not group, not broadcast; `local` also needs the locally administered bit.
BOOLEAN ol_mac_usable(const UCHAR mac[6], BOOLEAN local);
