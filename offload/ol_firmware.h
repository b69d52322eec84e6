// Firmware files and the download into the target: the file reader, board data from the provisioning partition,
// the image container and segment lists, the download order, the target set-up before it, the register patch
// file and the readers of target memory, and the MAC address sources.
#pragma once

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
VOID ol_cvn_free_dbfile();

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
VOID __ol_cvn_wmi_ready_event(ol_cvn_softc* scn);
VOID ol_cvn_create_mac_slots(ol_cvn_softc* scn);
