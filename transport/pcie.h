// The PCIe device: chip detection and register tables, the host-interface state `hif_sc` and its attach rounds,
// the HIF probe, removal, suspend and resume, the wake manager; the interrupts and the interrupt-service thread;
// the bug-check policy and the target-presence check; target reset and link power.
#pragma once

#include "core/adapter.h"
#include "offload/ol_softc.h"
#include "transport/hif_pci.h"

// ----- PCIe device -------------------------------------------------------------------------------------------------
#define PCIE_WAKE_CLIENTS 16u
#define PCIE_WAKE_NONE 0
#define PCIE_WAKE_SLEEP_OK 1
#define PCIE_WAKE_FORCE_AWAKE 2
#define PCIE_WAKE_NORMAL 3
#define PCIE_WAKE_CLIENT_POWER_MODE 0u
#define PCIE_WAKE_CLIENT_SUSPEND 2u

NTSTATUS ol_cvn_pci_initialize(PADAPTER adapter, PVOID attach_argument);
NTSTATUS ol_cvn_pci_initialize_done(struct _NIC* nic);
int ol_cvn_pci_hif_probe(hif_sc* sc, hif_device** out);
VOID ol_cvn_pci_remove(PADAPTER adapter);
int ol_cvn_pci_suspend(hif_sc* sc, ULONG wow, ULONG bugcheck_selector, ULONG argument);
int ol_cvn_pci_resume(hif_sc* sc, ULONG argument);
VOID ol_cvn_pci_wake_request(hif_sc* sc, ULONG client, LONG request);
LONG ol_cvn_pci_wake_combine(hif_sc* sc);
VOID ol_cvn_pci_wake_apply(hif_sc* sc, LONG state);
// The chip table: host and target register-table types of a PCI device id and revision (0 and 0: no tables).
VOID ol_cvn_pci_chip_tables(USHORT device_id, UCHAR revision, ULONG* host_type, ULONG* target_type);

// ----- Interrupts and the interrupt-service thread -----------------------------------------------------------------
#define PCIE_INTR_TYPE_LINE 1u
#define PCIE_INTR_TYPE_MESSAGE 2u

NDIS_STATUS ol_cvn_pci_register_interrupt(hif_sc* sc);
// Deregisters the adapter's interrupt, if it holds one, and forgets it.
VOID ol_cvn_pci_deregister_interrupt(PADAPTER adapter);
BOOLEAN ol_cvn_pci_legacy_isr(NDIS_HANDLE context, PBOOLEAN queue_dpc, PULONG target_processors);
VOID ol_cvn_pci_legacy_dpc(NDIS_HANDLE context, PVOID dpc_context, PVOID throttle, PVOID reserved);
VOID ol_cvn_pci_disable_interrupt(NDIS_HANDLE context);
VOID ol_cvn_pci_enable_interrupt(NDIS_HANDLE context);
// 1 when the interrupt is the chip's (from the service routine); the thread's call only re-enables and answers 1.
int ol_cvn_pci_legacy_intr_handler(hif_sc* sc, BOOLEAN from_isr, BOOLEAN check_sleep);
VOID ol_cvn_pci_legacy_dpc_handler(hif_sc* sc);
BOOLEAN ol_cvn_pci_msg_isr(NDIS_HANDLE context, ULONG message, PBOOLEAN queue_dpc, PULONG target_processors);
VOID ol_cvn_pci_msg_dpc(NDIS_HANDLE context, ULONG message, PVOID dpc_context, PVOID throttle, PVOID reserved);
VOID ol_cvn_pci_disable_msg_interrupt(NDIS_HANDLE context, ULONG message);
VOID ol_cvn_pci_enable_msg_interrupt(NDIS_HANDLE context, ULONG message);
VOID ol_cvn_pci_schedule_msg_dpc(hif_sc* sc, ULONG vector);
VOID ol_cvn_pci_msg_dpc_handler(hif_sc* sc, ULONG vector);
BOOLEAN ol_cvn_pci_interrupts_enabled(hif_sc* sc);
BOOLEAN ol_cvn_pci_line_interrupts_enabled(hif_sc* sc);
// TRUE while the interrupts are masked and the host masked them itself (ol_config_ce_interrupt), not the interrupt
// service for the time it takes to run: nothing the target sends is serviced until the host unmasks them.
BOOLEAN ol_cvn_pci_interrupts_held_off(hif_sc* sc);
VOID ol_cvn_pci_report_interrupt_active(hif_sc* sc, ULONG argument);
VOID ol_cvn_pci_report_interrupt_inactive(hif_sc* sc);
NTSTATUS ol_cvn_pci_start_thread(hif_sc* sc);
VOID ol_cvn_pci_stop_thread(hif_sc* sc);
VOID ol_config_ce_interrupt(hif_sc* sc, BOOLEAN enable);
// After ol_config_ce_interrupt(FALSE) no service pass starts on a data engine (HTT's pipes); this waits, however long
// it takes, for one that was in it before the hold to leave, and for what such a pass queued to reach HTC. For the
// data path's stop, before it frees what their completions reach: never from a pass or a completion routine (it
// would wait for itself), at passive level, holding nothing a pass or a completion routine takes.
VOID ol_cvn_pci_wait_data_engines_idle(hif_sc* sc);
// Serves the data path's receive engine (HTT's) on the caller's thread and returns once what it took there has reached
// HTC. For the data path's start, while the stop's hold still keeps the service passes out of that engine: what the
// target left there before the new receive side was built reaches HTT before that side goes live. Same conditions
// as above.
VOID ol_cvn_pci_drain_data_receive_engine(hif_sc* sc);
ULONG ol_cvn_pci_check_ce_status(hif_sc* sc, BOOLEAN quiet);
// The latched cause of the last claimed line interrupt (0 once the thread handled it).
extern volatile LONG ol_cvn_pci_latched_cause;

// ----- Bug-check policy and target presence -------------------------------------------------------------------------
// The policy's row for a code.
typedef struct cvn_bug_check_policy {
  ULONG code;
  ULONG decision_bit;  // bit of BugCheckOnTargetFailure; CVN_BUGCHECK_ALWAYS, CVN_BUGCHECK_NEVER, CVN_BUGCHECK_LOST
  BOOLEAN host_dumps;
  BOOLEAN platform_reset;
  BOOLEAN files;
} cvn_bug_check_policy;
#define CVN_BUGCHECK_ALWAYS 0x100u
#define CVN_BUGCHECK_NEVER 0x101u
#define CVN_BUGCHECK_LOST 0x102u      // BugCheckOnTargetLost
#define CVN_BUGCHECK_ASSERT 0x103u    // bit 0, never in test mode
const cvn_bug_check_policy* cvn_pcie_bug_check_policy(ULONG code);

VOID cvn_pcie_bug_check(hif_sc* sc, ULONG code, ULONG_PTR arg1, ULONG_PTR arg2, ULONG_PTR arg3, ULONG_PTR arg4);
int cvn_pci_targ_is_present(hif_sc* sc, volatile ULONG* mem);
VOID bugcheck1DAWorkItem(PVOID context, struct _MP_WORK_ITEM* work_item);
VOID bugcheck1DBWorkItem(PVOID context, struct _MP_WORK_ITEM* work_item);

// ----- Target reset and link power ----------------------------------------------------------------------------------
#define PCIE_WARM_RESET_ENABLE_ADDRESS 0x3800Cu
#define PCIE_SOC_RESET_CONTROL_0X42 0x800u
#define PCIE_WL_BT_GPIO_SWITCH_LOW 0xB10u
#define PCIE_SYSTEM_SLEEP_ADDRESS 0x102Cu
#define PCIE_WAKE_LOOP_LIMIT_US 300000u

VOID ol_cvn_pci_target_configure(hif_sc* sc);
VOID cvn_pci_device_reset(hif_sc* sc);
VOID cvn_pci_device_warm_reset(hif_sc* sc);
int cvn_pci_get_power_management_l0l1_config(hif_sc* sc, ULONG* offset, UCHAR* value);
VOID cvn_pci_disable_l0s(hif_sc* sc);
