// Constant tables of the firmware debug log (diag/dbglog_id_names.cpp, diag/dbglog_tables.cpp).
#pragma once

#include "diag/dbglog.h"

// The first index is the module and the second the message id within it. A plain array checks
// neither, so test both against their bounds before a lookup.
extern const char* const dbglog_debug_id_names[DBGLOG_MAX_MODULE_ID][DBGLOG_MAX_DBGID];

#define DBGLOG_SHORT_NAME_COUNT 39u
// This array has its own bound: the last valid index is 38, whatever DBGLOG_MAX_MODULE_ID allows
// in the table above.
extern const char* const dbglog_module_short_names[DBGLOG_SHORT_NAME_COUNT];

// A name table: `count` texts.
typedef struct dbglog_name_table {
  const char* const* names;
  // An index taken from a message has to be below this, since `names` alone says nothing of its
  // length.
  ULONG count;
} dbglog_name_table;

// A state machine's names: its machine name, states and events, and the module whose routine prints it.
typedef struct dbglog_sm_table {
  PCSTR machine;
  ULONG module;
  dbglog_name_table states;
  dbglog_name_table events;
} dbglog_sm_table;

// The values are positions in dbglog_sm_tables. A new one goes before DBGLOG_SM_COUNT, which must
// stay last to equal the number of rows, and needs its row at the same position.
enum dbglog_sm_index { DBGLOG_SM_STA_PS, DBGLOG_SM_SCAN, DBGLOG_SM_EARLY_RX, DBGLOG_SM_TID_PAUSE, DBGLOG_SM_PCIELP,
                       DBGLOG_SM_P2P_GO_PS, DBGLOG_SM_STA_SMPS, DBGLOG_SM_COUNT };
extern const dbglog_sm_table dbglog_sm_tables[DBGLOG_SM_COUNT];

// The coexistence enumerations of the module-4 routine.
enum dbglog_coex_enum {
  DBGLOG_COEX_PSP_EVENT, DBGLOG_COEX_PSP_STATE, DBGLOG_COEX_SCHED_INT, DBGLOG_COEX_PSP_REASON,
  DBGLOG_COEX_RATE_EVENT, DBGLOG_COEX_SCHED, DBGLOG_COEX_XPUT, DBGLOG_COEX_RSSI, DBGLOG_COEX_BT_PRIO,
  DBGLOG_COEX_CTRL, DBGLOG_COEX_STATE, DBGLOG_COEX_SCHED_REQ, DBGLOG_COEX_TRF_MGMT, DBGLOG_COEX_ENUM_COUNT
};
// Indexed by dbglog_coex_enum: DBGLOG_COEX_PSP_EVENT is row 0 and DBGLOG_COEX_TRF_MGMT row 12, so
// the enumerators and the rows must be reordered together.
extern const dbglog_name_table dbglog_coex_enums[DBGLOG_COEX_ENUM_COUNT];

// The module print routines in registration order, with their modules.
typedef struct dbglog_module_print_row {
  ULONG module;
  dbglog_module_print_t routine;
} dbglog_module_print_row;
// Matches the number of routines declared below; another routine needs a declaration, a row and a
// higher count.
#define DBGLOG_MODULE_PRINT_COUNT 13u
extern const dbglog_module_print_row dbglog_module_print_rows[DBGLOG_MODULE_PRINT_COUNT];

// These routines share one parameter list, so a single function pointer type can refer to each of
// them.
int dbglog_print_sta_ps(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_ap_ps(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_wal(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_scan(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_ratectrl(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_ani(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_coex(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_early_rx(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_rx_reorder(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_sta_smps(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_p2p_go_ps(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_pcielp(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
int dbglog_print_wow(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args);
