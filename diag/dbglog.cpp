// The firmware debug-record decoder: the debug-message event, the module print table and its dispatch, the generic,
// record, line-start and state-machine printers, the raw printer, the firmware-log cache writer and the
// debug-log configuration commands.
#include <cstdarg>
#include <cstring>

#include "core/byte_order.h"
#include "core/config.h"
#include "core/log.h"
#include "diag/dbglog_tables.h"

#define DBGLOG_ERR(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)
#define DBGLOG_LINE(...) MpLogPrint(1, nullptr, nullptr, __VA_ARGS__)
#define DBGLOG_TRACE(...) MpLogPrint(2, nullptr, nullptr, __VA_ARGS__)

namespace {

// Read without a lock while records are decoded. dbglog_module_setup therefore fills it before it
// registers the event handlers.
dbglog_module_print_t g_module_print[DBGLOG_MAX_MODULE_ID];
volatile LONG g_process_type = DBGLOG_PROCESS_NET_RAW;
// The one device whose cache receives lines. It changes by compare-and-exchange: from null to a
// device in ClaimCache, and back to null in dbglog_release_cache_owner.
ol_cvn_softc* volatile g_cache_owner = nullptr;
// Shared by all callers of dbglog_get_debug_string: the next unknown id overwrites the text, so a
// caller that keeps it must copy it.
char g_unknown_name[64];  // the name text of ids without a table name (dbglog_get_debug_string)

// The argument count is a 6-bit field, so 63 is its largest value and an array of this size holds
// the arguments of any record.
constexpr ULONG kMaxArgs = 63;

using namespace byte_order;

ol_cvn_softc* Owner() { return (ol_cvn_softc*)__atomic_load_n(&g_cache_owner, __ATOMIC_ACQUIRE); }

// The old IRQL goes into a local first and into the shared field once the lock is held. Passing
// the field itself could let a waiting thread overwrite the value the current holder needs for its
// release.
VOID CacheLock(ol_cvn_softc* scn) {
  KIRQL irql;
  KeAcquireSpinLock(&scn->wmi_log_cache.lock, &irql);
  scn->wmi_log_cache.irql = irql;
}
VOID CacheUnlock(ol_cvn_softc* scn) { KeReleaseSpinLock(&scn->wmi_log_cache.lock, scn->wmi_log_cache.irql); }

// A name for a record: the table's, or "UNKNOWN module:id" in the caller's buffer.
PCSTR NameInto(ULONG module, ULONG dbgid, char* buffer, size_t size) {
  PCSTR name = dbglog_debug_id_name(module, dbgid);
  if (name != nullptr) return name;
  VkSnprintf(buffer, size, "UNKNOWN %lu:%lu", module, dbgid);
  return buffer;
}

PCSTR NameOf(const char* const* names, ULONG count, ULONG i) { return i < count ? names[i] : nullptr; }

// Appends printf-style text to a fixed buffer, leaving it terminated; stops quietly when full.
struct Text {
  char* buf;
  size_t size;
  // Characters written so far, without the terminator; it stays at or below size - 1.
  size_t used = 0;
  void Add(PCSTR format, ...) {
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    int n = VkVsnprintf(buf + used, size - used, format, ap);
    va_end(ap);
    // A negative or too large result means the text was cut, so the buffer is marked full. With
    // size 256, used 250 and n 10, 260 passes the end and used becomes 255; the next Add then
    // returns at its first test.
    used = n < 0 || used + (size_t)n >= size ? size - 1 : used + (size_t)n;
  }
};

}  // namespace

// ----- Set-up and settings ------------------------------------------------------------------------------------------

int dbglog_register_module_print(ULONG module, dbglog_module_print_t routine) {
  if (module >= DBGLOG_MAX_MODULE_ID) return -1;
  // The first registration wins. A repeat is logged but still returns 0, so callers can't tell it
  // from success by the result.
  if (g_module_print[module] != nullptr) {
    DBGLOG_ERR("module print is already registered for this module %d\n", module);
    return 0;
  }
  g_module_print[module] = routine;
  return 0;
}

VOID dbglog_module_setup(wmi_handle* wmi) {
  // Clearing first lets set-up run again; otherwise the rows would all be refused as duplicates.
  std::memset(g_module_print, 0, sizeof(g_module_print));
  for (const dbglog_module_print_row& row : dbglog_module_print_rows) {
    dbglog_register_module_print(row.module, row.routine);
  }
  // Without a channel the print table is still ready, so dbglog_parse_debug_logs can be called
  // directly.
  if (wmi == nullptr) return;
  wmi_unified_register_event_handler(wmi, WMI_DEBUG_MESG_EVENTID, dbglog_debug_mesg_event_handler, nullptr);
  wmi_unified_register_event_handler(wmi, WMI_DIAG_EVENTID, diag_fw_handler, nullptr);
}

int dbglog_set_process_type(ULONG type) {
  if (type > DBGLOG_PROCESS_POOL_RAW) return -1;
  InterlockedExchange(&g_process_type, (LONG)type);
  return 0;
}

ULONG dbglog_get_process_type() { return (ULONG)ReadAcquire(&g_process_type); }

ol_cvn_softc* dbglog_cache_owner() { return Owner(); }

// Clears the owner if it is this device. Releasing a device that does not own the lines leaves the
// current owner in place.
VOID dbglog_release_cache_owner(ol_cvn_softc* scn) {
  ol_cvn_softc* expected = scn;
  __atomic_compare_exchange_n(&g_cache_owner, &expected, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

PCSTR dbglog_get_debug_string(ULONG module, ULONG dbgid) {
  return NameInto(module, dbgid, g_unknown_name, sizeof(g_unknown_name));
}

// ----- Firmware-log cache writer --------------------------------------------------------------------------------------

VOID fwlog_cache_write(ol_cvn_softc* owner, ULONG, const UCHAR* data, ULONG length) {
  // The cache is a ring: write is the next position to fill, and cached is the number of bytes
  // held. Both change under the cache lock, which the caller holds.
  auto& c = owner->wmi_log_cache;
  if (data == nullptr || length == 0) {
    DBGLOG_ERR("FWlog cache: data buffer error\n");
    return;
  }
  if (c.base == nullptr || c.write < c.base || c.write >= c.base + WMI_LOG_CACHE_SIZE) {
    DBGLOG_ERR("FWlog cache: log cache buffer error\n");
    return;
  }
  // A line that does not fit is dropped whole, so older lines are not overwritten and no partial
  // line is stored. The ring takes 500 lines of 128 bytes; the next one is refused while cached is
  // 64000.
  if (length > WMI_LOG_CACHE_SIZE - c.cached) {
    DBGLOG_LINE("FWlog cache:!!! !!! the log buffer filled some log should be dropped  cachedatalen = %d\n", c.cached);
    return;
  }
  PUCHAR end = c.base + WMI_LOG_CACHE_SIZE;
  // Bytes up to the physical end of the ring, not the free space, which was checked above.
  ULONG room = (ULONG)(end - c.write);
  if (length <= room) {
    DBGLOG_TRACE("FWlog cache: cache the buffer  write 0x%p datalen %d\n", c.write, length);
    std::memcpy(c.write, data, length);
    c.write += length;
    // Wraps at once when the end is reached exactly. Left at end, write would fail the range check
    // of the next call.
    if (c.write == end) c.write = c.base;
  } else {
    DBGLOG_TRACE("FWlog cache: log cache buffer not enough  start 0x%p write 0x%p\n", c.base, c.write);
    DBGLOG_TRACE("FWlog cache: start to cache from the start  datalen %d writelen %d\n", length, room);
    std::memcpy(c.write, data, room);
    // The rest of a split line goes to the start. With 28 bytes left and a length of 128, 28 go to
    // the end, 100 to the base, and write becomes base + 100.
    std::memcpy(c.base, data + room, length - room);
    c.write = c.base + (length - room);
  }
  c.cached += length;
  DBGLOG_TRACE("FWlog cache: end  start 0x%p write 0x%p cachedatalen %d\n", c.base, c.write, c.cached);
}

VOID fwlog_cache_append_line(ol_cvn_softc* owner, ULONG timestamp, const char* text) {
  // Each line takes a full 128-byte slot, zero-filled after the text. At most 127 characters are
  // copied, so a terminator remains.
  UCHAR line[WMI_LOG_LINE_SIZE] = {};
  size_t n = strnlen(text, WMI_LOG_LINE_SIZE - 1);
  std::memcpy(line, text, n);
  CacheLock(owner);
  fwlog_cache_write(owner, timestamp, line, WMI_LOG_LINE_SIZE);
  CacheUnlock(owner);
}

// ----- Printers -------------------------------------------------------------------------------------------------------

VOID dbglog_print_record(ULONG timestamp, ULONG vap, PCSTR format, ...) {
  char line[WMI_LOG_LINE_SIZE] = {};
  va_list ap;
  va_start(ap, format);
  VkVsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  line[sizeof(line) - 1] = '\0';
  ol_cvn_softc* owner = Owner();
  // The cache gets the bare text; the timestamp and vap prefix go to the driver log alone.
  if (owner != nullptr) fwlog_cache_append_line(owner, timestamp, line);
  if (vap < DBGLOG_MAX_VDEV_ID) {
    DBGLOG_LINE("FWLOG: [%u] vap-%u %s\n", timestamp, vap, line);
  } else {
    DBGLOG_LINE("FWLOG: [%u] %s\n", timestamp, line);
  }
}

// Adds no newline and leaves the cache alone, so the caller can continue the line and must end it.
VOID dbglog_print_line_start(ULONG timestamp, ULONG vap, PCSTR format, ...) {
  char text[WMI_LOG_LINE_SIZE];
  va_list ap;
  va_start(ap, format);
  VkVsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  text[sizeof(text) - 1] = '\0';
  if (vap < DBGLOG_MAX_VDEV_ID) {
    DBGLOG_LINE("FWLOG: [%u] vap-%u %s", timestamp, vap, text);
  } else {
    DBGLOG_LINE("FWLOG: [%u] %s", timestamp, text);
  }
}

int dbglog_print_default(ULONG module, ULONG vap, ULONG dbgid, ULONG timestamp, ULONG numargs, const ULONG* args) {
  char argtext[DIAG_TEXT_SIZE] = {};
  Text t{argtext, sizeof(argtext)};
  // Joins the arguments with commas: 1 and 0x2a give "0x1,0x2a". When the text is full, Add
  // ignores the remaining ones.
  for (ULONG i = 0; i < numargs; i++) t.Add(i == 0 ? "%#lx" : ",%#lx", args[i]);
  // A local buffer keeps this name apart from the shared one behind dbglog_get_debug_string.
  char namebuf[64];
  PCSTR name = NameInto(module, dbgid, namebuf, sizeof(namebuf));
  if (numargs > 0) {
    if (vap <= DBGLOG_MAX_VDEV_ID) {
      DBGLOG_LINE("FWLOG: [%u] vap-%u %s (%s)\n", timestamp, vap, name, argtext);
    } else {
      DBGLOG_LINE("FWLOG: [%u] %s (%s)\n", timestamp, name, argtext);
    }
  } else if (vap <= DBGLOG_MAX_VDEV_ID) {
    DBGLOG_LINE("FWLOG: [%u] vap-%u %s\n", timestamp, vap, name);
  } else {
    DBGLOG_LINE("FWLOG: [%u] %s\n", timestamp, name);
  }
  ol_cvn_softc* owner = Owner();
  if (owner != nullptr) {
    char line[WMI_LOG_LINE_SIZE];
    VkSnprintf(line, sizeof(line), "%s (%s)\n", name, argtext);
    fwlog_cache_append_line(owner, timestamp, line);
  }
  return 1;
}

int dbglog_state_machine_print(ULONG timestamp, ULONG vap, ULONG numargs, const ULONG* args, PCSTR machine,
                               const char* const* states, ULONG num_states, const char* const* events,
                               ULONG num_events) {
  // Returning 0 lets a module print routine pass the record on to the generic printer.
  if (numargs != 4) return 0;
  ULONG a0 = args[0];
  // The first argument packs four bytes, with the kind on top. For 0x00020100 the kind is 0, b2 is
  // 2 and b1 is 1: a change from state 2 to state 1.
  ULONG b0 = a0 & 0xFF, b1 = (a0 >> 8) & 0xFF, b2 = (a0 >> 16) & 0xFF, kind = (a0 >> 24) & 0xFF;
  switch (kind) {
    case 0: {
      PCSTR from = NameOf(states, num_states, b2), to = NameOf(states, num_states, b1);
      // Both names must be known; if one is missing, both are printed as numbers. The other kinds
      // follow the same rule.
      if (from != nullptr && to != nullptr) {
        dbglog_print_record(timestamp, vap, "%s: %s => %s (%#x, %#x, %#x)", machine, from, to, args[1], args[2],
                            args[3]);
      } else {
        dbglog_print_record(timestamp, vap, "%s: %u => %u (%#x, %#x, %#x)", machine, b2, b1, args[1], args[2],
                            args[3]);
      }
      return 1;
    }
    // An event arriving in a state: b2 is the state and b1 indexes the event names, not the
    // states.
    case 1: {
      PCSTR state = NameOf(states, num_states, b2), event = NameOf(events, num_events, b1);
      if (state != nullptr && event != nullptr) {
        dbglog_print_record(timestamp, vap, "%s: %s < %s (%#x, %#x, %#x)", machine, state, event, args[1], args[2],
                            args[3]);
      } else {
        dbglog_print_record(timestamp, vap, "%s: %u < %u (%#x, %#x, %#x)", machine, b2, b1, args[1], args[2],
                            args[3]);
      }
      return 1;
    }
    // The bytes have other roles here: b0 is the event and b1 the state, so 0x02000305 is event 5
    // unhandled in state 3. A nonzero b2 is not this layout and is turned down.
    case 2: {
      if (b2 != 0) return 0;
      PCSTR event = NameOf(events, num_events, b0), state = NameOf(states, num_states, b1);
      if (event != nullptr && state != nullptr) {
        dbglog_print_record(timestamp, vap, "%s: unhandled event %s in state %s (%#x, %#x, %#x)", machine, event,
                            state, args[1], args[2], args[3]);
      } else {
        dbglog_print_record(timestamp, vap, "%s: unhandled event %u in state %u (%#x, %#x, %#x)", machine, b0, b1,
                            args[1], args[2], args[3]);
      }
      return 1;
    }
    default:
      return 0;
  }
}

int dbglog_call_module_print(USHORT id, const ULONG* args, ULONG vap, ULONG timestamp) {
  // Bits 9 to 14 hold the module: 0x0A05 gives 5. The mask lets values up to 63 through, beyond
  // the table's 59 slots, hence the check that follows.
  ULONG module = ((ULONG)id >> 9) & 63;
  if (module >= DBGLOG_MAX_MODULE_ID || g_module_print[module] == nullptr) return 0;
  // The id is replaced by the state-machine id and the count is fixed at 4, so args must point to
  // at least four words.
  return g_module_print[module](module, vap, DBGLOG_SM_DBGID, timestamp, 4, args);
}

// ----- Debug-message event --------------------------------------------------------------------------------------------

namespace {

// Walks the same record layout as dbglog_parse_debug_logs (timestamp, header, arguments), but
// prints plain hex without the module routines or the cache.
VOID PrintRaw(const UCHAR* area, ULONG words) {
  ULONG i = 0;
  while (i + 2 <= words) {
    ULONG ts = Le32(area + 4 * i), hdr = Le32(area + 4 * (i + 1));
    ULONG n = DBGLOG_GET_NUMARGS(hdr), module = DBGLOG_GET_MODULEID(hdr), id = DBGLOG_GET_DBGID(hdr);
    // The count comes from the firmware, so the whole record must lie inside the area before its
    // arguments are read.
    if (i + 2 + n > words) return;
    if (module < DBGLOG_MAX_MODULE_ID && n <= DBGLOG_RAW_MAX_ARGS) {
      // Nine arguments of up to eight hex digits and a space take 81 characters, so the text is
      // not cut.
      char argtext[109] = {};
      Text t{argtext, sizeof(argtext)};
      for (ULONG k = 0; k < n; k++) t.Add("%x ", Le32(area + 4 * (i + 2 + k)));
      // The id field is 10 bits wide and reaches 1023, so ids beyond the name table are kept away
      // from the lookup.
      PCSTR name = id < DBGLOG_MAX_DBGID ? dbglog_debug_id_name(module, id) : nullptr;
      if (name != nullptr) {
        DBGLOG_LINE("fw:%s(%x %x):%s\n", name, ts, hdr, argtext);
      } else {
        DBGLOG_LINE("fw:%s:m:%x,id:%x(%x %x):%s\n", id == DBGLOG_SM_DBGID ? "DBGLOG_SM_MSG" : "UNKNOWN", module, id,
                    ts, hdr, argtext);
      }
    }
    // Skipped records are stepped over too, which keeps the walk aligned on the next timestamp.
    i += 2 + n;
  }
}

// Makes the device the cache owner when its cache is open and nobody owns lines yet.
VOID ClaimCache(ol_cvn_softc* scn) {
  // The test for an open cache and the claim happen under one hold of the lock, so nobody else
  // holding it can close the cache in between.
  CacheLock(scn);
  if (scn->wmi_log_cache.base != nullptr) {
    ol_cvn_softc* expected = nullptr;
    // Succeeds while the owner is null. If another device already owns the lines the exchange
    // fails and that device stays.
    __atomic_compare_exchange_n(&g_cache_owner, &expected, scn, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
  CacheUnlock(scn);
}

}  // namespace

// The completion of an event: the tool hears that lines may have been added.
VOID dbglog_signal_cache(ol_cvn_softc* scn) {
  // The lock covers both the test of the event pointer and its use.
  CacheLock(scn);
  if (scn->wmi_log_cache.base != nullptr) {
    DBGLOG_TRACE("FWlog cache: wmi dbg msg event cache complete\n");
    if (scn->wmi_log_cache.event != nullptr) KeSetEvent(scn->wmi_log_cache.event, 0, FALSE);
  }
  CacheUnlock(scn);
}

VOID dbglog_claim_cache(ol_cvn_softc* scn) { ClaimCache(scn); }

// Takes an event as a dropped-buffer count followed by packed records. Each record goes to its
// module's routine, then to the generic printer if unclaimed. Returns -1 for a missing or too
// short event; a malformed record just ends the walk with 0.
int dbglog_parse_debug_logs(ol_cvn_softc* scn, const UCHAR* data, ULONG length) {
  if (scn == nullptr || data == nullptr || length < 4) {
    DBGLOG_ERR("Get NULL point message from FW\n");
    return -1;
  }
  ULONG dropped = Le32(data);
  if (dropped != 0) DBGLOG_LINE("FWLOG: %d log buffers are dropped \n", dropped);
  const UCHAR* area = data + 4;
  ULONG area_len = length - 4;
  // Runs before the processing type is looked at, so the hook sees the undecoded bytes in raw mode
  // as well.
  if (scn->rec_event_hook != nullptr) scn->rec_event_hook(scn, area, area_len);
  // Raw mode leaves before the cache is claimed, so it neither stores lines nor signals the tool.
  if (dbglog_get_process_type() == DBGLOG_PROCESS_PRINT_RAW) {
    PrintRaw(area, area_len / 4);
    return 0;
  }
  ClaimCache(scn);
  // Trailing bytes that do not fill a word are ignored: 26 bytes give 6 words.
  ULONG words = area_len / 4;
  ULONG i = 0;
  ULONG args[kMaxArgs];
  while (i + 2 <= words) {
    ULONG ts = Le32(area + 4 * i), hdr = Le32(area + 4 * (i + 1));
    // For example, header 0x08041407 means 2 arguments, vap 1, module 5 and debug id 7; the next
    // record then starts four words after this one's timestamp.
    ULONG n = DBGLOG_GET_NUMARGS(hdr), module = DBGLOG_GET_MODULEID(hdr);
    // A malformed record ends the event: nothing after it is trusted, and the tool is not told of a complete one.
    if (i + 2 + n > words || module >= DBGLOG_MAX_MODULE_ID) return 0;
    for (ULONG k = 0; k < n; k++) args[k] = Le32(area + 4 * (i + 2 + k));
    ULONG id = DBGLOG_GET_DBGID(hdr), vap = DBGLOG_GET_VDEVID(hdr);
    dbglog_module_print_t routine = g_module_print[module];
    // A module without a routine and a routine that returns 0 are treated alike: the record is
    // unclaimed.
    if (routine == nullptr || !routine(module, vap, id, ts, n, args)) {
      // With a hook installed, unclaimed records are not printed, as the hook has already been
      // given their bytes.
      if (scn->rec_event_hook == nullptr) dbglog_print_default(module, vap, id, ts, n, args);
    }
    i += 2 + n;
  }
  dbglog_signal_cache(scn);
  return 0;
}

int dbglog_debug_mesg_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    DBGLOG_ERR("Get NULL point message from FW\n");
    return -1;
  }
  // The length comes from the first parameter's count, not from the handler's own length argument.
  return dbglog_parse_debug_logs(scn, (const UCHAR*)params[0].data, params[0].count);
}

// ----- Configuration commands -------------------------------------------------------------------------------------------

ULONG wmi_config_debug_module_cmd(wmi_handle* wmi, ULONG param, ULONG value, const ULONG* mask, ULONG words) {
  wmi_buf_t buf = wmi_buf_alloc(wmi, DBGLOG_CFG_CMD_SIZE);
  if (buf == nullptr) return 2;
  // 80 bytes are 20 words: four for the two headers, param and value, then 16 mask words. Zeroing
  // the array means mask words the caller did not supply go out as 0.
  ULONG cmd[DBGLOG_CFG_CMD_SIZE / 4] = {};
  // The length 8 covers the two words that follow, param and value.
  cmd[0] = WMITLV_SET_HDR(0xBE, 8);
  cmd[1] = param;
  cmd[2] = value;
  cmd[3] = WMITLV_SET_HDR(WMITLV_TAG_ARRAY_UINT32, DBGLOG_MASK_WORDS * 4);
  // A null mask copies nothing whatever the word count, and words beyond the sixteenth are
  // dropped.
  for (ULONG i = 0; mask != nullptr && i < words && i < DBGLOG_MASK_WORDS; i++) cmd[4 + i] = mask[i];
  std::memcpy(buf->data, cmd, sizeof(cmd));
  MpLogPrint(1, nullptr, nullptr, "%s: param 0x%x val 0x%x\n", "wmi_config_debug_module_cmd", param, value);
  return wmi_unified_cmd_send(wmi, buf, DBGLOG_CFG_CMD_SIZE, WMI_DBGLOG_CFG_CMDID);
}

ULONG dbglog_cfg_set_enable(wmi_handle* wmi, ULONG value) {
  return wmi_config_debug_module_cmd(wmi, DBGLOG_PARAM_REPORT_ENABLE, value, nullptr, 0);
}

ULONG dbglog_cfg_set_level_mask(wmi_handle* wmi, ULONG level, const ULONG* mask, ULONG words) {
  return wmi_config_debug_module_cmd(wmi, DBGLOG_PARAM_LEVEL_MASK, level, mask, words);
}

ULONG dbglog_set_log_lvl(wmi_handle* wmi, ULONG level) {
  // The upper half carries 0xFFFF where dbglog_module_log_enable puts a module id, and the level
  // is cut to its low byte: level 5 gives 0xFFFF0005.
  return wmi_config_debug_module_cmd(wmi, DBGLOG_PARAM_LOG_LEVEL, 0xFFFF0000u | (level & 0xFF), nullptr, 0);
}

ULONG dbglog_module_log_enable(wmi_handle* wmi, ULONG module, BOOLEAN enable) {
  if (module > DBGLOG_MAX_MODULE_ID) {
    DBGLOG_ERR("dbglog_module_log_enable: Invalid module id %d\n", module);
    return (ULONG)STATUS_INVALID_PARAMETER;
  }
  // Module in the upper half, level in the lower: module 7 gives 0x00070001 when enabled and
  // 0x00070005 when not. Disabling thus sends the error level, not silence.
  ULONG value = (module << 16) | (enable ? DBGLOG_LEVEL_INFO : DBGLOG_LEVEL_ERROR);
  return wmi_config_debug_module_cmd(wmi, DBGLOG_PARAM_LOG_LEVEL, value, nullptr, 0);
}

ULONG dbglog_vap_log_enable(wmi_handle* wmi, ULONG vap, BOOLEAN enable) {
  if (vap > DBGLOG_MAX_VDEV_ID) {
    DBGLOG_ERR("dbglog_vap_log_enable:Invalid vap_id %d\n", vap);
    return (ULONG)STATUS_INVALID_PARAMETER;
  }
  // The parameter says whether to switch on or off; the value is the vap id in both cases.
  return wmi_config_debug_module_cmd(wmi, enable ? DBGLOG_PARAM_VAP_ENABLE : DBGLOG_PARAM_VAP_DISABLE, vap, nullptr,
                                     0);
}

VOID dbglog_configure(ol_cvn_softc* scn, BOOLEAN enable, ULONG level, ULONG module1, ULONG module2) {
  if (scn == nullptr || scn->wmi_handle == nullptr) return;
  // These fill the first two mask words; the command sends the other fourteen as 0.
  ULONG mask[2] = {module1, module2};
  if (enable) {
    auto* g7 = (MpConfigGroup7*)ol_cvn_config_group(scn, MP_REG_GROUP_FW_LOG);
    // Set before reporting is enabled, so records that arrive in answer are already handled in the
    // configured way. A type out of range is refused and the previous one stays.
    if (g7 != nullptr) dbglog_set_process_type(g7->dbglogHostParserType);
    // Without the configuration group the processing type is unchanged and 0xFFFF is sent as the
    // enable value.
    dbglog_cfg_set_enable(scn->wmi_handle, g7 != nullptr ? g7->vapEnabled : 0xFFFF);
    dbglog_cfg_set_level_mask(scn->wmi_handle, level, mask, 2);
  } else {
    // Switching off sends 0 as the enable value but still passes on the level and masks.
    dbglog_cfg_set_enable(scn->wmi_handle, 0);
    dbglog_cfg_set_level_mask(scn->wmi_handle, level, mask, 2);
  }
}
