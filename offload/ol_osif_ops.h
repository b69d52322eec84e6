// The static operation table through which the NIC layer reaches the offload device (`ol_cvn_osif_ops`, 257 slots
// by number; 79 hold an entry, the others are null), its entries, and the shared stubs that this table and the
// driver's other operation tables use as do-nothing operations. Each entry's first argument is the device handle
// `cvn_dev` or the softc, as the NIC layer passes it for that slot.
#pragma once

#include "offload/ol_softc.h"

#define OL_OSIF_OPS_COUNT 257u
extern const PVOID ol_cvn_osif_ops[OL_OSIF_OPS_COUNT];

#define CVN_DEV_RADIO_FLAG_SW_ON 0x01000000u

// Slots 201-205, the packet log's entries (start, stop and reset, set the buffer size, read the buffer header, read
// buffer data): the softc and four words, passed on to the packet log's tool-facing table as its entries take them.
typedef LONG_PTR (*ol_pktlog_op)(ol_cvn_softc* scn, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4);

// ----- Shared stubs -------------------------------------------------------------------------------------------------
VOID stub_noop(PVOID, ...);
LONG_PTR stub_return_zero(PVOID, ...);
PVOID stub_return_null(PVOID, ...);
LONG_PTR stub_return_32(PVOID, ...);
LONG_PTR stub_return_arg3(PVOID, ULONG_PTR, ULONG_PTR, ...);
LONG_PTR stub_return_two(PVOID, ...);

// ----- Entries with behaviour of their own -----------------------------------------------------------------------------
ULONG ol_cvn_osif_get_sw_radio_state(cvn_dev* dev);
ULONG ol_cvn_osif_get_hw_radio_state(cvn_dev* dev);
VOID ol_cvn_osif_set_sw_radio_state(cvn_dev* dev, UCHAR state);
VOID ol_cvn_flush_pending_frames(cvn_dev* dev);
VOID ol_cvn_osif_surprise_removed(ol_cvn_softc* scn);
ULONG ol_cvn_osif_wow_is_supported(ol_cvn_softc* scn);
// Installs the WoW offloads and suspends the target; the suspend status (0 success).
ULONG ol_cvn_gtk_offload_enable_war(ol_cvn_softc* scn, ULONG skip_pending, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                    ULONG_PTR a5, ULONG_PTR a6, ULONG_PTR a7);
ULONG ol_cvn_gtk_offload_disable_war(ol_cvn_softc* scn, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                     ULONG_PTR a5, ULONG_PTR a6, ULONG_PTR a7);
ULONG ol_cvn_set_wow_events(ol_cvn_softc* scn, ULONG flags);
ULONG ol_cvn_set_wow_enable_events(ol_cvn_softc* scn, ULONG pattern, ULONG offload, ULONG media);
ULONG ol_cvn_osif_wow_add_wakeup_pattern(ol_cvn_softc* scn, ULONG_PTR ignored, PVOID pattern, PVOID mask, ULONG size);
ULONG ol_cvn_osif_wow_get_wakeup_reason_ext(ol_cvn_softc* scn);
// The five-word summary: wake bitmap word 1, wake reason, packet length, bitmap words 2 and 3.
ULONG ol_cvn_get_wow_wakeup_reason_ext(ol_cvn_softc* scn, ULONG summary[5], PVOID packet);
ULONG ol_cvn_osif_get_device_counters(ol_cvn_softc* scn, ULONGLONG out[5]);
#define OL_WOW_REASON_WAIT_MS 512u
#define OL_WOW_SCRATCH_ASSERT 0xFAFBFCFDu
#define OL_FLUSH_PENDING_WAIT_100NS 20480000ull

// A forwarding entry: up to seven argument words after the softc go unchanged to a radio operation slot; 0 when the
// softc or the slot is missing.
typedef LONG_PTR (*ol_osif_forward)(ol_cvn_softc* scn, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                     ULONG_PTR a5, ULONG_PTR a6, ULONG_PTR a7);
