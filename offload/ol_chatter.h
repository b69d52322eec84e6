// Receive coalescing while the system is awake: the filters the station hands down (through the NIC layer's
// coalescing slots), the firmware's match count, and its chatter mode that switches coalescing on and off.
#pragma once

#include "offload/ol_softc.h"

#define OL_D0PC_MAX_TEST_FIELDS 5u
#define OL_D0PC_TEST_BYTES 8u
#define OL_D0PC_MATCH_WAIT_POLLS 199u

// One test of a filter: `length` bytes at `offset` of the received frame (0: an empty field, skipped), compared
// by `operation` (the station's equality, masked-equality and not-equal codes) with `value` under `mask`.
typedef struct ol_d0pc_test_field {
  ULONG offset;
  ULONG length;
  ULONG operation;
  UCHAR value[OL_D0PC_TEST_BYTES];
  UCHAR mask[OL_D0PC_TEST_BYTES];
} ol_d0pc_test_field;

// The filter record the station builds: packet-type mask (1 unicast, 2 multicast, 4 broadcast), the filter
// parameter (passed through to the firmware), the filter id, and the tests.
typedef struct ol_d0pc_rxfilter {
  ULONG reserved;
  ULONG packet_type;
  ULONG parameter;
  ULONG filter_id;
  ULONG field_count;
  ol_d0pc_test_field fields[OL_D0PC_MAX_TEST_FIELDS];
} ol_d0pc_rxfilter;

// The offload device's coalescing state: the match-count answer is handed over through count_received.
typedef struct ol_chatter_info {
  ULONG count_received;
  ULONGLONG match_count;
} ol_chatter_info;

ULONG ol_cvn_chatter_attach(ol_cvn_softc* scn);
ULONG ol_cvn_chatter_detach(ol_cvn_softc* scn);
// The radio slots (softc first): mode 0..2; the filter record; the filter id; the count's address.
LONG_PTR ol_cvn_chatter_set_mode(void* scn, ...);
LONG_PTR ol_d0pc_rxfilter_set(void* scn, ...);
LONG_PTR ol_d0pc_rxfilter_clear(void* scn, ...);
LONG_PTR ol_d0pc_rxfilter_getcount(void* scn, ...);
int wmi_unified_get_D0PC_match_count(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);
