// Logging of the Wi-Fi driver: one printf-style log call for every subsystem, the global debug settings, the
// memory log (a 512 KiB ring of level-0 messages), the print sink and registry settings of the print categories,
// and small text helpers for log lines.
#pragma once

#include <cstdarg>

#include "core/print_ctrl.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

// ----- Global debug settings ---------------------------------------------------------------------------------
// A message is built only when its level is below MPGlobalDebugLevel. Call sites test their bit of
// MPGlobalDebugComponents before logging. DebugBypassETW sends every line to the kernel debugger instead of event
// tracing. MPGlobalDebugPrint is read and kept.
extern ULONG MPGlobalDebugLevel;
extern ULONG MPGlobalDebugComponents;
extern ULONG MPGlobalDebugPrint;
extern ULONG DebugBypassETW;
// The component mask changes while the driver runs (the hang check raises it during a stall): read and written
// atomically.
inline ULONG MpDebugComponents() { return __atomic_load_n(&MPGlobalDebugComponents, __ATOMIC_RELAXED); }
inline VOID MpSetDebugComponents(ULONG Components) {
  __atomic_store_n(&MPGlobalDebugComponents, Components, __ATOMIC_RELAXED);
}
// The level and the debugger switch change at run time too (registry at open, the tool command), under threads
// that log.
inline ULONG MpDebugLevel() { return __atomic_load_n(&MPGlobalDebugLevel, __ATOMIC_RELAXED); }
inline VOID MpSetDebugLevel(ULONG Level) { __atomic_store_n(&MPGlobalDebugLevel, Level, __ATOMIC_RELAXED); }
inline ULONG MpDebugBypassEtw() { return __atomic_load_n(&DebugBypassETW, __ATOMIC_RELAXED); }
inline VOID MpSetDebugBypassEtw(ULONG Bypass) { __atomic_store_n(&DebugBypassETW, Bypass, __ATOMIC_RELAXED); }

#define MP_DEBUG_LEVEL_DEFAULT 2u
#define MP_DEBUG_COMPONENTS_DEFAULT 0x00F00986u

// Component bits tested by the call sites.
#define MP_DBG_HANG_CHECK 0x1u      // driver core and WDI control
#define MP_DBG_GENERAL 0x2u         // general: initialisation, configuration and lifecycle
#define MP_DBG_OID 0x4u             // WDI commands and OIDs
#define MP_DBG_POWER 0x80u          // power
#define MP_DBG_FW_STATS 0x100u      // firmware statistics
#define MP_DBG_MEMORY 0x200u        // registration and memory
#define MP_DBG_NDIS_RESET 0x400u    // NDIS reset
#define MP_DBG_INDICATIONS 0x800u   // indications and radio
#define MP_DBG_SOFTAP 0x80000u      // access point and group owner: channel and PHY mode
#define MP_DBG_P2P_GO 0x01000000u   // the group owner's power save

// The line built by one log call, terminator included.
#define MP_LOG_LINE_SIZE 512u

// Builds "module: prefix: text" (module and prefix optional) when Level is below MPGlobalDebugLevel and sends it
// to event tracing (levels 0 and 1, when event 1 is enabled) or to the debugger (DebugBypassETW). The text of a
// level-0 message also goes to the memory log.
VOID MpLogPrint(ULONG Level, PCSTR Module, PCSTR Prefix, PCSTR Format, ...);

// The usual call site: module "MP", no prefix, logged only when the component bit is set.
#define MP_LOG(Component, Level, ...)                                                           \
  do {                                                                                          \
    if (MpDebugComponents() & (Component)) MpLogPrint((Level), "MP", nullptr, __VA_ARGS__); \
  } while (0)

// The print sink installed for the 802.11 stack's print control.
VOID MpLogVPrint(PCSTR Format, va_list Args);

// ----- Memory log --------------------------------------------------------------------------------------------
#define MP_MEMLOG_SIZE 0x80000u
#define MP_MEMLOG_LINE_BUFFER_SIZE 255u
#define MP_MEMLOG_MARKER 0xFFu
// Record: marker (1 byte), local time (8 bytes, 100-ns units since 1601, little-endian), text without terminator.
#define MP_MEMLOG_RECORD_HEAD_SIZE 9u

typedef struct _MP_MEMLOG {
  PUCHAR Ring;                 // MP_MEMLOG_SIZE bytes, or null
  volatile LONG WriteCounter;  // free-running; a record sits at its reservation modulo MP_MEMLOG_SIZE
  BOOLEAN RingPresent;
  PCHAR LineBuffer;            // from the pool, or the static fallback
  BOOLEAN LineBufferFromPool;
} MP_MEMLOG;
extern MP_MEMLOG MpMemLog;

VOID MpMemLogInit(NDIS_HANDLE NdisHandle);
VOID MpMemLogDeinit();
// Appends one record; never waits for other writers.
VOID MpMemLogPrintk(PCSTR Text);

// ----- Settings and helpers ----------------------------------------------------------------------------------
// Reads MPGlobalDebugLevel, MPGlobalDebugComponents, DebugBypassETW and MPGlobalDebugPrint from the driver's own
// configuration; each replaces its global only when it was read.
VOID MpReadGlobalDebugSettings(NDIS_HANDLE MiniportDriverHandle);

// The 64-bit debug mask given to each new vap, derived from MPGlobalDebugComponents.
ULONGLONG MpBuildVapDebugFlags();

// "xx:xx:xx:xx:xx:xx" (lower-case) or "Null Mac Addr". The text lives in a buffer of the calling thread that the
// thread's next call overwrites.
PCSTR MpMacAddressToString(const UCHAR* MacAddress);

// ----- Print settings from the registry ----------------------------------------------------------------------
// Parameters\YvsPrintCtrl\<module>: "categories" (binary) and "verbosity" (integer).
typedef struct _MP_YVS_PRINT_CTRL_SETTINGS {
  USHORT CategoryBytes;       // bytes copied to Categories
  PUCHAR Categories;          // destination
  ULONG CategoriesCapacity;   // capacity of the destination
  BOOLEAN CategoriesValid;
  ULONG Verbosity;
  BOOLEAN VerbosityValid;
} MP_YVS_PRINT_CTRL_SETTINGS, *PMP_YVS_PRINT_CTRL_SETTINGS;

#define MP_YVS_PRINT_CTRL_MODULE_MAX 64u
#define MP_YVS_PRINT_CTRL_CATEGORY_BYTES 16u

// 1 when the module's key was opened (whatever values it held), else 0.
ULONG MpReadYvsPrintCtrl(PCSTR ModuleName, PMP_YVS_PRINT_CTRL_SETTINGS Settings);
// Registration callback of print control: applies the module's registry settings to every category of its name
// on the static root.
VOID MpApplyYvsPrintCtrl(yvs_print_ctrl* Category);
