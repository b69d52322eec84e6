// The firmware debug log: the decoder of the firmware's packed debug records (event 0x1D003) and diagnostic messages
// (event 0x1D011), the message database loaded from "Data.msc", the module print routines with their name tables,
// the writer of the firmware-log cache the tools read, and the debug-log configuration commands.
//
// Decoding runs on the interrupt-service thread inside WMI event dispatch: no allocation per record, texts are
// built in fixed buffers. Every firmware length is checked against the bytes delivered before it is read.
#pragma once

#include "offload/ol_softc.h"
#include "offload/wmi_unified.h"

// ----- Records -------------------------------------------------------------------------------------------------
#define DBGLOG_MAX_MODULE_ID 59u     // module ids below this are valid
#define DBGLOG_MAX_DBGID 256u        // ids of the name table
#define DBGLOG_SM_DBGID 1000u        // a state-machine record
#define DBGLOG_MAX_VDEV_ID 15u       // vap ids below this get the vap prefix of the record print
#define DBGLOG_RAW_MAX_ARGS 9u       // the raw print skips records with more arguments

#define DBGLOG_GET_DBGID(w) ((w) & 0x3FFu)
#define DBGLOG_GET_MODULEID(w) (((w) >> 10) & 0xFFu)
#define DBGLOG_GET_VDEVID(w) (((w) >> 18) & 0xFFu)
#define DBGLOG_GET_NUMARGS(w) (((w) >> 26) & 0x3Fu)

// Processing types: 0 decode, 1 print raw, 2 decode (as 0).
#define DBGLOG_PROCESS_NET_RAW 0u
#define DBGLOG_PROCESS_PRINT_RAW 1u
#define DBGLOG_PROCESS_POOL_RAW 2u

// A module print routine: (module, vap, debug id, timestamp, number of arguments, arguments); 1 when it printed or
// claims the record, 0 when the generic printer is to print it. An argument beyond the count reads as 0.
typedef int (*dbglog_module_print_t)(ULONG module, ULONG vap, ULONG dbgid, ULONG timestamp, ULONG numargs,
                                     const ULONG* args);

// ----- Set-up and settings -------------------------------------------------------------------------------------
// Empties the module print table, registers the module print routines and the two event handlers on the channel.
VOID dbglog_module_setup(wmi_handle* wmi);
// A slot already taken keeps its routine. 0, or -1 for a module id out of range.
int dbglog_register_module_print(ULONG module, dbglog_module_print_t routine);
// 0 for types 0 to 2 (stored), -1 otherwise (nothing changes).
int dbglog_set_process_type(ULONG type);
ULONG dbglog_get_process_type();
// The cache owner stops being one (the device's cache is going away).
VOID dbglog_release_cache_owner(ol_cvn_softc* scn);
// The offload device whose cache receives decoded lines, or null.
ol_cvn_softc* dbglog_cache_owner();

// ----- Event handlers (WMI handler shape; the event's byte array is its first parameter) ------------------------
int dbglog_debug_mesg_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);
int diag_fw_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);
// The decoders behind them, on the event's bytes (the first word: dropped count, or the diagnostic header).
int dbglog_parse_debug_logs(ol_cvn_softc* scn, const UCHAR* data, ULONG length);
int diag_parse_event(ol_cvn_softc* scn, const UCHAR* data, ULONG length);

// ----- Printing (used by the module print routines) -------------------------------------------------------------
VOID dbglog_print_record(ULONG timestamp, ULONG vap, PCSTR format, ...);
// To the driver log only, with the record prefix.
VOID dbglog_print_line_start(ULONG timestamp, ULONG vap, PCSTR format, ...);
int dbglog_print_default(ULONG module, ULONG vap, ULONG dbgid, ULONG timestamp, ULONG numargs, const ULONG* args);
// Only records with exactly 4 arguments print; 1 when a line was printed.
int dbglog_state_machine_print(ULONG timestamp, ULONG vap, ULONG numargs, const ULONG* args, PCSTR machine,
                               const char* const* states, ULONG num_states, const char* const* events,
                               ULONG num_events);
// The device becomes the cache owner when its cache is open and no owner is set; the completion of an event tells
// the tool (its event) that lines may have been added.
VOID dbglog_claim_cache(ol_cvn_softc* scn);
VOID dbglog_signal_cache(ol_cvn_softc* scn);
// A diagnostic message of a state machine: the module is (id >> 9) & 63; 1 when its routine printed.
int dbglog_call_module_print(USHORT id, const ULONG* args, ULONG vap, ULONG timestamp);

// ----- Names (constant tables) ----------------------------------------------------------------------------------
// The name of a debug id, or "UNKNOWN module:id" (kept in a driver-wide buffer).
PCSTR dbglog_get_debug_string(ULONG module, ULONG dbgid);
// The name of a debug id, or null when the table has none.
PCSTR dbglog_debug_id_name(ULONG module, ULONG dbgid);
PCSTR dbglog_module_short_name(ULONG module);

// ----- Firmware-log cache writer ----------------------------------------------------------------------------------
#define WMI_LOG_CACHE_SIZE 64000u
#define WMI_LOG_LINE_SIZE 128u
// Appends to the owner's cache; the caller holds the cache lock. Nothing is stored when the line does not fit.
VOID fwlog_cache_write(ol_cvn_softc* owner, ULONG timestamp, const UCHAR* data, ULONG length);
// Appends one line under the owner's cache lock (what every decoded line does).
VOID fwlog_cache_append_line(ol_cvn_softc* owner, ULONG timestamp, const char* text);
// Closes the device's cache (the tool's close, the device's teardown): its ring and event go, and the decoder stops
// sending lines to it.
VOID fwlog_cache_close(ol_cvn_softc* scn);

// ----- Configuration commands -------------------------------------------------------------------------------------
#define DBGLOG_PARAM_LOG_LEVEL 1u
#define DBGLOG_PARAM_VAP_ENABLE 2u
#define DBGLOG_PARAM_VAP_DISABLE 3u
#define DBGLOG_PARAM_REPORT_ENABLE 4u
#define DBGLOG_PARAM_LEVEL_MASK 5u
#define DBGLOG_LEVEL_INFO 1u
#define DBGLOG_LEVEL_ERROR 5u
#define DBGLOG_MASK_WORDS 16u
#define DBGLOG_CFG_CMD_SIZE 80u

// 0 or the send's failure; 2 when no WMI buffer is free.
ULONG wmi_config_debug_module_cmd(wmi_handle* wmi, ULONG param, ULONG value, const ULONG* mask, ULONG words);
ULONG dbglog_cfg_set_enable(wmi_handle* wmi, ULONG value);
ULONG dbglog_cfg_set_level_mask(wmi_handle* wmi, ULONG level, const ULONG* mask, ULONG words);
ULONG dbglog_set_log_lvl(wmi_handle* wmi, ULONG level);
ULONG dbglog_module_log_enable(wmi_handle* wmi, ULONG module, BOOLEAN enable);
ULONG dbglog_vap_log_enable(wmi_handle* wmi, ULONG vap, BOOLEAN enable);
// The NIC's application of the debug-log settings (configuration group 7): enabled, with the level and the two
// module masks; the processing type and the vap switches are taken from the same group.
VOID dbglog_configure(ol_cvn_softc* scn, BOOLEAN enable, ULONG level, ULONG module1, ULONG module2);

// ----- Message database ("Data.msc") ------------------------------------------------------------------------------
typedef struct diag_entry {
  ULONG id;
  ULONG in_use;
  PCHAR format;
  PCHAR descriptor;  // expanded, or null
  const UCHAR* args; // the message being formatted (scratch, under the diagnostic lock)
  ULONG args_len;
} diag_entry;

typedef struct diag_db_header {
  ULONG version;
  ULONG size;     // m
  ULONG entries;
  ULONG m2;       // m / 2, rounded up
} diag_db_header;

#define DIAG_MAX_LINE 1023u
#define DIAG_MAX_DESCRIPTOR 127u
#define DIAG_TEXT_SIZE 256u

// The text the file reads hand over ("\SystemRoot\System32\drivers\Data.msc"): set before diag_initialize and
// freed by the reader afterwards.
extern PUCHAR g_dbfile_buffer;
extern ULONG g_dbfile_L;
// Parses the text under the diagnostic lock (the caller holds it); TRUE when more than one line was taken.
BOOLEAN diag_initialize(PVOID context, BOOLEAN enable);
// Hands the text over, parses it under the diagnostic lock and takes the text back (the caller frees it).
BOOLEAN diag_load_dbfile(PVOID context, const UCHAR* text, ULONG length);
// The database is built (or was built before).
BOOLEAN diag_db_loaded();
// The file is to be read: no database, no text held, and no read since the database was last freed. The reader
// records its attempt, so that a missing file is not looked for at every firmware file read.
BOOLEAN diag_dbfile_wanted();
VOID diag_dbfile_attempted();
// Frees the database (offload teardown, under the diagnostic lock).
VOID ol_cvn_free_dbfile();
// The diagnostic spin lock (database loading, lookups and formatting).
VOID diag_lock_acquire(PKIRQL irql);
VOID diag_lock_release(KIRQL irql);
const diag_db_header* diag_db();
// The entry of an id, or null.
diag_entry* diag_find_by_id(ULONG id);
// The firmware's database version (0 until learned).
ULONG diag_fw_db_version();
VOID diag_reset_fw_db_version();
// Formats `format` with the argument bytes described by `descriptor` into out (always terminated); the number of
// characters produced.
int diag_format(char* out, ULONG out_size, PCSTR format, PCSTR descriptor, const UCHAR* args, ULONG args_len);
VOID process_diagfw_msg(const UCHAR* data, ULONG length, ULONG fw_version);
