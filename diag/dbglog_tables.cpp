// Module short names, state-machine names and coexistence enumerations of the firmware debug log, and the order in
// which the module print routines are registered.
#include "diag/dbglog_tables.h"

// The array takes its length from the list, so a name can be added without changing a count. It is
// static and therefore private to this file.
#define DBGLOG_NAMES(name, ...) static const char* const name[] = {__VA_ARGS__}
// Expands to a pointer and count pair for a dbglog_name_table. The sizeof division is right only
// for a real array in scope, such as one made by DBGLOG_NAMES; with a pointer it would give a
// wrong count.
#define DBGLOG_TABLE(name) {name, (ULONG)(sizeof(name) / sizeof(name[0]))}

// By module id; null: "UNKNOWN".
const char* const dbglog_module_short_names[DBGLOG_SHORT_NAME_COUNT] = {
    "INF", "WMI", "STA PS", "WHAL", "COEX", "ROAM", "CHANMGR", "RESMGR", "VDEV", "SCAN",
    "RC", "AP PS", "BA", "MGMT", "DATA", "HTT", "HOST", "BEACON", "OFFLOAD", "WAL",
    "DE", "PCIELP", "RTT", nullptr, "DCS", "CACHEMGR", "ANI", "P2P", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, "TESTPOINT", "STA_SMPS", nullptr, nullptr, "TDLS",
};

namespace {

// In these lists the position is the number that the log record carries, so 4 is PAUSE here.
// Inserting or sorting names would relabel the values after them; only appending leaves the
// existing ones as they are.
DBGLOG_NAMES(kStaPsStates, "IDLE", "ACTIVE", "SLEEP_TXQ_FLUSH", "SLEEP_TX_SENT", "PAUSE", "SLEEP_DOZE", "SLEEP_AWAKE",
             "ACTIVE_TXQ_FLUSH", "ACTIVE_TX_SENT", "PAUSE_TXQ_FLUSH", "PAUSE_TX_SENT", "IDLE_TXQ_FLUSH",
             "IDLE_TX_SENT");
// States and events are numbered separately, so the same word can stand for different numbers:
// PAUSE is event 2 but state 4.
DBGLOG_NAMES(kStaPsEvents, "START", "STOP", "PAUSE", "UNPAUSE", "TIM", "DTIM", "SEND_COMPLETE", "PRE_SEND", "RX",
             "HWQ_EMPTY", "PAUSE_TIMEOUT", "TXRX_INACTIVITY_TIMEOUT", "PSPOLL_TIMEOUT", "UAPSD_TIMEOUT",
             "DELAYED_SLEEP_TIMEOUT", "SEND_N_COMPLETE", "TIDQ_PAUSE_COMPLETE", "SEND_PSPOLL", "SEND_SPEC_PSPOLL");
DBGLOG_NAMES(kScanStates, "IDLE", "BSSCHAN", "WAIT_FOREIGN_CHAN", "FOREIGN_CHANNEL", "TERMINATING");
DBGLOG_NAMES(kScanEvents, "REQ", "STOP", "BSSCHAN", "FOREIGN_CHAN", "CHECK_ACTIVITY", "REST_TIME_EXPIRE",
             "DWELL_TIME_EXPIRE", "PROBE_TIME_EXPIRE");
DBGLOG_NAMES(kEarlyRxStates, "INIT", "ADJUST_START", "ADJUSTING", "ADJUST_HOLD");
DBGLOG_NAMES(kEarlyRxEvents, "ADJUST_START", "ADJUST_RESTART", "ADJUST_STOP", "ADJUST_PAUSE", "ADJUST_UNPAUSE",
             "ADJUST_INC_SLOP_STEP", "ADJUST_HOLD", "ADJUST_HOLD_TIME_OUT");
DBGLOG_NAMES(kTidPauseStates, "ACTIVE", "WAIT", "WAIT_FILTER", "PAUSE", "PAUSE_SEND_N", "BLOCK");
DBGLOG_NAMES(kTidPauseEvents, "PAUSE", "PAUSE_FILTER", "UNPAUSE", "BLOCK", "BLOCK_FILTER", "UNBLOCK", "HWQ_EMPTY",
             "ALLOW_N");
DBGLOG_NAMES(kPcielpStates, "STOP", "TX", "RX", "SLEEP", "SUSPEND");
DBGLOG_NAMES(kPcielpEvents, "VDEV_UP", "ALL_VDEV_DOWN", "AWAKE", "SLEEP", "TX_ACTIVITY", "TX_INACTIVITY",
             "TX_AC_CHANGE", "SUSPEND", "RESUME");
DBGLOG_NAMES(kP2pGoPsStates, "ACTIVE", "DOZE", "TX_BCN", "CTWIN", "OPPPS");
DBGLOG_NAMES(kP2pGoPsEvents, "ONESHOT_NOA", "CTWINDOW", "PERIODIC_NOA", "IDLE", "NOA_CHANGED", "TBTT", "TX_BCN_CMP",
             "OPPPS_OK", "OPPPS_CHANGED");
DBGLOG_NAMES(kStaSmpsStates, "S_INACTIVE", "S_STATIC", "S_DYNAMIC", "S_STALLED", "S_INACTIVE_WAIT", "S_STATIC_WAIT",
             "S_DYNAMIC_WAIT");
DBGLOG_NAMES(kStaSmpsEvents, "E_STOP", "E_STOP_COMPL", "E_START", "E_STATIC", "E_STATIC_COMPL", "E_DYNAMIC",
             "E_DYNAMIC_COMPL", "E_STALL", "E_RSSI_ABOVE_THRESH", "E_RSSI_BELOW_THRESH", "E_FORCED_NONE");

// From here on the lists serve the coexistence printer. Its lookup returns null beyond the end of
// a list, and the record is then declined, so a shortened list costs whole lines and not just a
// word.
DBGLOG_NAMES(kPspEvents, "ENTRY", "EXIT", "PS_READY", "PS_NOT_READY", "RX_MORE_DATA_RCVD", "RX_NO_MORE_DATA_RCVD",
             "TX_DATA_COMPLT", "TX_COMPLT", "TIM_SET", "REQ", "DONE_SUCCESS", "DONE_NO_PS_POLL_ACK",
             "DONE_RESPONSE_TMO", "DONE_DROPPED", "DONE_FILTERED", "WLAN_START", "NONWLAN_START",
             "NONWLAN_INTVL_UPDATE", "NULL_TX", "NULL_TX_COMPLT", "BMISS_FIRST", "NULL_TX_FAIL",
             "RX_NO_MORE_DATA_DATAFRM");
DBGLOG_NAMES(kPspStates, "STATE_DISABLED", "STATE_NOT_READY", "STATE_ENABLED", "STATE_READY", "STATE_TX_STATUS",
             "STATE_RX_STATUS");
// Only 0 and 1 have a name; a 2 in the record makes dbglog_print_coex leave it to the generic
// printer.
DBGLOG_NAMES(kSchedInts, "COEX_SCHED_NONWLAN_INT", "COEX_SCHED_WLAN_INT");
DBGLOG_NAMES(kPspReasons, "DISABLED_STATE", "VDEV_NULL", "COEX_PSP_ENTRY", "ZERO_INTERVAL", "COEX_PSP_EXIT",
             "READY_DISABLED", "READY_NOT_DISABLED", "POLL_PKT_DROPPED", "SET_TIMER_PARAM");
DBGLOG_NAMES(kRateEvents, "PR_RX_EVT_SENT_NONE", "PR_RX_EVT_SENT_LOWER", "PR_RX_EVT_SENT_UPPER");
DBGLOG_NAMES(kScheds, "SCHED_NONE", "SCHED_WLAN", "SCHED_BT", "SCHED_WLAN_PAUSE", "SCHED_WLAN_POSTPAUSE",
             "SCHED_WLAN_UNPAUSE");
DBGLOG_NAMES(kXputStates, "WLAN_XPUT_NORMAL", "WLAN_XPUT_UNDER_THRESH", "WLAN_XPUT_CRITICAL",
             "WLAN_XPUT_RECOVERY_TIMEOUT");
// INVALID_RSSI is an ordinary entry with the number 3, so a record that holds it is still printed
// with its text.
DBGLOG_NAMES(kRssiClasses, "LOW_RSSI", "MID_RSSI", "HI_RSSI", "INVALID_RSSI");
DBGLOG_NAMES(kBtPrios, "BT_COEX_BASE", "BT_COEX_LOW", "BT_COEX_MID", "BT_COEX_MID_NONSYNC", "BT_COEX_HI_NONVOICE",
             "BT_COEX_HI", "BT_COEX_CRITICAL");
DBGLOG_NAMES(kCtrls, "IDLE_CTRL", "ACTIVE_ASYNC_CTRL", "PASSIVE_SYNC_CTRL", "ACTIVE_SYNC_CTRL", "DEFAULT_CTRL",
             "CONCURRENCY_CTRL");
DBGLOG_NAMES(kCoexStates, "BT_OFF", "BTCOEX_NOT_REQD", "WLAN_IS_IDLE", "EXECUTE_SCHEME", "BT_FULL_CONCURRENCY",
             "WLAN_SLEEPING", "WLAN_IS_PAUSED", "WAIT_FOR_NEXT_ACTION");
DBGLOG_NAMES(kSchedReqs, "SCHED_REQ_NEXT", "SCHED_REQ_BT", "SCHED_REQ_WLAN", "SCHED_REQ_POSTPAUSE",
             "SCHED_REQ_UNPAUSE");
DBGLOG_NAMES(kTrfMgmt, "TRF_MGMT_FREERUN", "TRF_MGMT_SHAPE_PM", "TRF_MGMT_SHAPE_PSP", "TRF_MGMT_SHAPE_S_CTS");

}  // namespace

// Machine indexes this array by dbglog_sm_index, so the rows must stand in the order of those
// enumerators. A swapped row would still compile and print the names of another machine. The
// number in each row is the module id, the same one under which the module's print routine is
// listed below.
const dbglog_sm_table dbglog_sm_tables[DBGLOG_SM_COUNT] = {
    {"STA PS", 2, DBGLOG_TABLE(kStaPsStates), DBGLOG_TABLE(kStaPsEvents)},
    {"SCAN", 9, DBGLOG_TABLE(kScanStates), DBGLOG_TABLE(kScanEvents)},
    {"EARLY_RX", 17, DBGLOG_TABLE(kEarlyRxStates), DBGLOG_TABLE(kEarlyRxEvents)},
    {"TID PAUSE", 19, DBGLOG_TABLE(kTidPauseStates), DBGLOG_TABLE(kTidPauseEvents)},
    {"PCIELP", 21, DBGLOG_TABLE(kPcielpStates), DBGLOG_TABLE(kPcielpEvents)},
    {"P2P GO PS", 27, DBGLOG_TABLE(kP2pGoPsStates), DBGLOG_TABLE(kP2pGoPsEvents)},
    {"STA_SMPS SM", 35, DBGLOG_TABLE(kStaSmpsStates), DBGLOG_TABLE(kStaSmpsEvents)},
};

// Indexed by dbglog_coex_enum, so this order has to follow the enumerators. The rows carry no
// label of their own, and a misplaced one would show only as wrong words in the log.
const dbglog_name_table dbglog_coex_enums[DBGLOG_COEX_ENUM_COUNT] = {
    DBGLOG_TABLE(kPspEvents), DBGLOG_TABLE(kPspStates), DBGLOG_TABLE(kSchedInts), DBGLOG_TABLE(kPspReasons),
    DBGLOG_TABLE(kRateEvents), DBGLOG_TABLE(kScheds), DBGLOG_TABLE(kXputStates), DBGLOG_TABLE(kRssiClasses),
    DBGLOG_TABLE(kBtPrios), DBGLOG_TABLE(kCtrls), DBGLOG_TABLE(kCoexStates), DBGLOG_TABLE(kSchedReqs),
    DBGLOG_TABLE(kTrfMgmt),
};

// Pairs a module id with the routine that prints its records. The rows are not sorted by id, so a
// lookup must compare the id and not use it as an index. The ids are all different, which gives a
// module one routine.
const dbglog_module_print_row dbglog_module_print_rows[DBGLOG_MODULE_PRINT_COUNT] = {
    {2, dbglog_print_sta_ps},      {11, dbglog_print_ap_ps},    {19, dbglog_print_wal},
    {9, dbglog_print_scan},        {10, dbglog_print_ratectrl}, {26, dbglog_print_ani},
    {4, dbglog_print_coex},        {17, dbglog_print_early_rx}, {14, dbglog_print_rx_reorder},
    {35, dbglog_print_sta_smps},   {27, dbglog_print_p2p_go_ps}, {21, dbglog_print_pcielp},
    {31, dbglog_print_wow},
};

// Returns null when there is no usable name, which dbglog_print_coex turns into an "UNKNOWN
// module:id" label.
PCSTR dbglog_debug_id_name(ULONG module, ULONG dbgid) {
  // Both numbers index the table in the next line, so both have to be checked before it.
  if (module >= DBGLOG_MAX_MODULE_ID || dbgid >= DBGLOG_MAX_DBGID) return nullptr;
  PCSTR name = dbglog_debug_id_names[module][dbgid];
  // An empty name is treated like a missing one, so callers need to test for null only.
  return name != nullptr && name[0] != '\0' ? name : nullptr;
}

// Never returns null, so the result can go straight into a %s, as the power-save request line
// does.
PCSTR dbglog_module_short_name(ULONG module) {
  // Ids past the table and gaps inside it both end as null here and share the fallback: 23 has no
  // name and gives "UNKNOWN", while 38, the last entry, gives "TDLS".
  PCSTR name = module < DBGLOG_SHORT_NAME_COUNT ? dbglog_module_short_names[module] : nullptr;
  return name != nullptr ? name : "UNKNOWN";
}
