// Target failure and recovery: what follows when HTC reports that the firmware failed (see target_failure.cpp).
#pragma once

#include "core/adapter.h"
#include "core/os_services.h"

// HTC's target-failure callback (context: the offload device). Runs at any level up to the interrupt-service path:
// it only marks the target failed and queues the work item; a second report while one is handled is dropped.
VOID __ol_target_failure(PVOID context, LONG reason);
// The passive-level body: assertion record and log, dumps, histories, then the bug-check policy or the recovery.
VOID targetFailureWorkItem(PVOID context, struct _MP_WORK_ITEM* work_item);
// "firmware_assert.log" for the record (its time is stamped here).
VOID ol_cvn_save_fw_assert_log(MP_ASSERT_RECORD* record);
VOID ol_cvn_save_wmi_cmd_history(PADAPTER adapter);
VOID ol_cvn_save_wmi_event_history(PADAPTER adapter);
// The end of a return to D0: a recovery that a power transition held back (the firmware failed while the host
// slept) runs now, on a work item.
VOID ol_target_failure_power_up(PADAPTER adapter);
// Forgets the previous failure and the repeat count (they live as long as the driver; tests start afresh).
VOID ol_target_failure_forget();
