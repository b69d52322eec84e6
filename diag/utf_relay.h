// The firmware test-mode relay (test command streams cut into WMI segments, answer streams reassembled), the
// radio-test command switch of the diagnostic device, and the factory self test.
#pragma once

#include "diag/diag_neighbours.h"
#include "ports/nic.h"

#define UTF_SEGMENT_CHUNK 252u
#define UTF_SEGMENT_HEADER 16u        // total length, message reference, segment information, 0
#define UTF_MAX_SEGMENTS 15u          // the 4-bit segment fields
#define UTF_RESPONSE_SIZE 2048u

// Radio-test commands.
#define RADIO_TEST_UTF_CMD 1u
#define RADIO_TEST_UTF_RSP 2u
#define RADIO_TEST_REG_READ 7u
#define RADIO_TEST_REG_WRITE 8u
#define RADIO_TEST_FW_DOWNLOAD 9u
#define RADIO_TEST_PCI_READ 11u
#define RADIO_TEST_PCI_WRITE 12u
#define RADIO_TEST_INIT_STATUS 13u

#define PCI_CONFIG_SPACE_SIZE 4096u

// The self-test record of the diagnostic device (24 bytes).
typedef struct ftm_self_test_record {
  ULONG operation;  // 1 start, 2 query
  ULONG reserved0;
  ULONG type;       // 1 or 2
  ULONG reserved1;
  ULONG result;     // query: 1 when a test of the type was started
  ULONG zero;
} ftm_self_test_record;
static_assert(sizeof(ftm_self_test_record) == 24, "the self-test record is 24 bytes");

VOID ol_cvn_utf_init(ol_cvn_softc* scn);
VOID ol_cvn_utf_release(ol_cvn_softc* scn);
LONG ol_cvn_utf_send(ol_cvn_softc* scn, const UCHAR* stream, ULONG length);
// 0 with u32 length and the bytes in out (room bytes available), -1 when no complete response waits, -2 when the
// response does not fit (it stays waiting).
LONG ol_cvn_utf_get_response(ol_cvn_softc* scn, PUCHAR out, ULONG room);
int ol_cvn_utf_event(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);
// The event's bytes (16-byte header, then the chunk).
int ol_cvn_utf_segment(ol_cvn_softc* scn, const UCHAR* data, ULONG length);
// 0, the failing send's status, or -1 when no WMI buffer is free or the stream is longer than 15 segments.
LONG wmi_unified_pdev_utf_cmd(wmi_handle* wmi, const UCHAR* stream, ULONG length);
VOID ol_cvn_utf_dump_stream(ULONG kind, const UCHAR* stream, ULONG length, ULONG trace_level);
VOID utf_dbg_dump_hex(const UCHAR* bytes, ULONG length);
// The driver-wide message reference of the command streams.
UCHAR ol_cvn_utf_message_reference();

// On entry *out_len is the caller's output length, on return the reply length.
NTSTATUS ol_cvn_radio_test_cmd(NIC_DEV* osdev, const UCHAR* request, ULONG request_len, PUCHAR out, PULONG out_len);

NTSTATUS ftm_wlan_DoSelfTest(ftm_self_test_record* record, PNIC nic, ULONG port);
NTSTATUS ftm_wlan_Query_SelfTest(ftm_self_test_record* record, PNIC nic);
VOID ftm_wlan_SelfTestTimer(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3);

// Register access through the mapped window shared by the radio-test commands and the tool commands: the offset
// must be a multiple of 4 inside the window. Reads answer all ones while the adapter is surprise-removed; writes
// are then skipped.
BOOLEAN diag_reg_offset_ok(NIC_DEV* osdev, ULONG offset);
ULONG diag_reg_read(NIC_DEV* osdev, ULONG offset);
VOID diag_reg_write(NIC_DEV* osdev, ULONG offset, ULONG value);
// A PCI configuration access of `length` bytes at `offset` lies inside the configuration space.
BOOLEAN diag_pci_range_ok(ULONG offset, ULONG length);
