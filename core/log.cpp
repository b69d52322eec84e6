/*
 * Turns printf-style log calls into text lines and routes each to event tracing, the kernel
 * debugger or an in-memory ring, as the global debug settings decide. The two print entry points
 * format on their own stack and may hand the text to the memory log, where writers share one ring
 * and claim space through an atomic counter. The ring has to be set up first; until then, and
 * after teardown, its messages go to the debugger. Registry readers load the global settings and
 * the per-module print categories, logging their own progress through the same path.
 */
#include "core/log.h"

#include "core/driver_entry.h"
#include "core/tracked_memory.h"
#include "platform/etw/etw.h"

ULONG MPGlobalDebugLevel = MP_DEBUG_LEVEL_DEFAULT;
ULONG MPGlobalDebugComponents = MP_DEBUG_COMPONENTS_DEFAULT;
ULONG MPGlobalDebugPrint = 0;
ULONG DebugBypassETW = 0;

// Zero-initialised, so RingPresent is false and a record printed before MpMemLogInit takes the
// debugger path.
MP_MEMLOG MpMemLog = {};

namespace {

// The line buffer used when the pool cannot give one at memory-log start-up.
CHAR MpMemLogStaticLine[256];

#define MP_GENERAL_LOG(...) MP_LOG(MP_DBG_GENERAL, 1, __VA_ARGS__)

// The event carries the text with its terminator, hence the extra byte in the length. A null text
// is sent as "NULL", because strlen needs a real string.
VOID MpEtwWriteText(const EVENT_DESCRIPTOR* descriptor, PCSTR text) {
  if (text == nullptr) text = "NULL";
  EVENT_DATA_DESCRIPTOR data;
  EventDataDescCreate(&data, text, (ULONG)(std::strlen(text) + 1));
  EtwWrite(MpEtwRegHandle, descriptor, nullptr, 1, &data);
}

// Appends text to the line, cutting it at the end of the buffer; the line stays terminated.
VOID MpLineAppend(PCHAR line, size_t* used, PCSTR text) {
  // Relies on *used being at most MP_LOG_LINE_SIZE - 1, else the subtraction wraps. With 500 bytes
  // used, room is 11, so a 20-character text is cut to 11 and the terminator lands on the last
  // byte, 511.
  size_t room = MP_LOG_LINE_SIZE - 1 - *used;
  size_t n = strnlen(text, room);
  std::memcpy(line + *used, text, n);
  *used += n;
  line[*used] = '\0';
}

// Copies bytes into the ring from position pos on, continuing at the ring's start; returns the next position.
ULONG MpMemLogCopy(PUCHAR ring, ULONG pos, const UCHAR* bytes, ULONG length) {
  // The caller passes pos below MP_MEMLOG_SIZE. With pos = 524280 and length = 20, the first pass
  // copies 8 bytes up to the ring's end and wraps pos to 0, the second copies 12, and 12 is
  // returned.
  while (length != 0) {
    ULONG chunk = MP_MEMLOG_SIZE - pos;
    if (chunk > length) chunk = length;
    std::memcpy(ring + pos, bytes, chunk);
    bytes += chunk;
    length -= chunk;
    pos = (pos + chunk) % MP_MEMLOG_SIZE;
  }
  return pos;
}

bool MpOpenDriverConfiguration(NDIS_HANDLE driverHandle, PNDIS_HANDLE configuration) {
  NDIS_CONFIGURATION_OBJECT object = {};
  object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
  object.NdisHandle = driverHandle;
  object.Flags = 0;
  *configuration = nullptr;
  // Success needs both the status and a handle. The caller then owns the handle and has to close
  // it with NdisCloseConfiguration.
  return NdisOpenConfigurationEx(&object, configuration) == NDIS_STATUS_SUCCESS && *configuration != nullptr;
}

// Writes *value only on success, so a caller can keep its default when the value is absent or of
// another type.
bool MpReadConfigInteger(NDIS_HANDLE configuration, PCWSTR name, PULONG value) {
  UNICODE_STRING keyword;
  RtlInitUnicodeString(&keyword, name);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
  NdisReadConfiguration(&status, &parameter, configuration, &keyword, NdisParameterInteger);
  if (status != NDIS_STATUS_SUCCESS || parameter == nullptr) return false;
  // An integer stored in the registry may be reported as decimal or hexadecimal whichever was
  // asked for; both carry the number in IntegerData.
  if (parameter->ParameterType != NdisParameterInteger && parameter->ParameterType != NdisParameterHexInteger) {
    return false;
  }
  *value = parameter->ParameterData.IntegerData;
  return true;
}

bool MpOpenSubkey(NDIS_HANDLE parent, PCUNICODE_STRING name, PNDIS_HANDLE subkey) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  *subkey = nullptr;
  NdisOpenConfigurationKeyByName(&status, parent, (PUNICODE_STRING)name, subkey);
  return status == NDIS_STATUS_SUCCESS && *subkey != nullptr;
}

}  // namespace

// ----- Log call ----------------------------------------------------------------------------------------------

VOID MpLogPrint(ULONG Level, PCSTR Module, PCSTR Prefix, PCSTR Format, ...) {
  // The comparison is strict: the default level 2 lets levels 0 and 1 through, and a setting of 0
  // silences even level 0.
  if (Level >= MpDebugLevel()) return;

  CHAR line[MP_LOG_LINE_SIZE];
  line[0] = '\0';
  size_t used = 0;
  if (Module != nullptr) {
    MpLineAppend(line, &used, Module);
    MpLineAppend(line, &used, ": ");
  }
  if (Prefix != nullptr) {
    MpLineAppend(line, &used, Prefix);
    MpLineAppend(line, &used, ": ");
  }
  // Marks where the message proper begins, so that the memory log gets it without the module and
  // prefix.
  const size_t textStart = used;
  if (Format != nullptr) {
    va_list args;
    va_start(args, Format);
    // Formats into what is left after the prefixes; a longer message is cut at the end of the
    // line.
    VkVsnprintf(line + used, MP_LOG_LINE_SIZE - used, Format, args);
    va_end(args);
    line[MP_LOG_LINE_SIZE - 1] = '\0';
    // Runs ahead of the choice of output below, so a level-0 message reaches the memory log
    // whether or not tracing or the debugger takes the line.
    if (Level == 0) MpMemLogPrintk(line + textStart);
  }

  if (MpDebugBypassEtw()) {
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_ERROR_LEVEL, "%s", line);
  } else if (Level <= 1 && MpEtwEventIsEnabled(1)) {
    MpEtwWriteText(&MpEtwEventLogLevel1, line);
  }
}

VOID MpLogVPrint(PCSTR Format, va_list Args) {
  // A buffer per call: the sink may be entered by several threads at once.
  CHAR text[MP_LOG_LINE_SIZE];
  text[0] = '\0';
  if (Format != nullptr) {
    VkVsnprintf(text, sizeof(text), Format, Args);
    text[sizeof(text) - 1] = '\0';
  }
  if (MpDebugBypassEtw()) {
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_ERROR_LEVEL, "%s", text);
    return;
  }
  // The two tests are independent: with event 2 enabled and event 1 disabled, the text goes to
  // both tracing and the memory log. No debug level is checked here.
  if (MpEtwEventIsEnabled(2)) MpEtwWriteText(&MpEtwEventLogLevel2, text);
  if (!MpEtwEventIsEnabled(1)) MpMemLogPrintk(text);
}

// ----- Memory log --------------------------------------------------------------------------------------------

VOID MpMemLogInit(NDIS_HANDLE NdisHandle) {
  // An adapter allocated again after a halt finds the log of the first one still in place (it lives until
  // unload): keep it rather than lose the old ring.
  if (MpMemLog.RingPresent) return;

  // The flag is still set when an earlier start-up got the line buffer but not the ring. That
  // buffer is then reused, and only the ring is tried again.
  if (!MpMemLog.LineBufferFromPool) {
    MpMemLog.LineBuffer = (PCHAR)MpAllocateMemory(NdisHandle, MP_MEMLOG_LINE_BUFFER_SIZE, MP_MEM_TAG_MEMLOG,
                                                  NormalPoolPriority, "MpMemLogInit", __LINE__, 0);
    if (MpMemLog.LineBuffer == nullptr) {
      DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_ERROR_LEVEL, "%s: Failed to allocate buffer for log.\n",
                 "MpMemLogInit");
      DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_ERROR_LEVEL,
                 "%s: Static buffer will be used, no MemLog will be available.\n", "MpMemLogInit");
      MpMemLog.LineBuffer = MpMemLogStaticLine;
      return;
    }
    MpMemLog.LineBufferFromPool = TRUE;
    RtlZeroMemory(MpMemLog.LineBuffer, MP_MEMLOG_LINE_BUFFER_SIZE);
  }

  MpMemLog.Ring = (PUCHAR)MpAllocateMemory(NdisHandle, MP_MEMLOG_SIZE, MP_MEM_TAG_MEMLOG, NormalPoolPriority,
                                           "MpMemLogInit", __LINE__, 0);
  if (MpMemLog.Ring == nullptr) {
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_ERROR_LEVEL, "%s: Failed to allocate buffer for MemLog.\n",
               "MpMemLogInit");
    return;
  }
  RtlZeroMemory(MpMemLog.Ring, MP_MEMLOG_SIZE);
  InterlockedExchange(&MpMemLog.WriteCounter, 0);
  // Set last, once the ring is zeroed and the counter reset, because MpMemLogPrintk writes records
  // only when it is set.
  MpMemLog.RingPresent = TRUE;
}

VOID MpMemLogDeinit() {
  // The static fallback line did not come from the pool and must not be given to MpFreeMemory.
  if (MpMemLog.LineBufferFromPool) MpFreeMemory(MpMemLog.LineBuffer);
  MpMemLog.LineBuffer = nullptr;
  MpMemLog.LineBufferFromPool = FALSE;

  // The flag and the pointer are cleared before the memory is released, so a print that starts
  // afterwards goes to the debugger.
  MpMemLog.RingPresent = FALSE;
  PUCHAR ring = MpMemLog.Ring;
  MpMemLog.Ring = nullptr;
  MpFreeMemory(ring);
}

VOID MpMemLogPrintk(PCSTR Text) {
  PUCHAR ring = MpMemLog.Ring;
  if (!MpMemLog.RingPresent || ring == nullptr) {
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_ERROR_LEVEL, "%s: MemLog is not initialized.\n", "MpMemLogPrintk");
    return;
  }
  if (Text == nullptr) Text = "";

  // A text longer than the ring would overwrite its own head.
  ULONG length = (ULONG)strnlen(Text, MP_MEMLOG_SIZE - MP_MEMLOG_RECORD_HEAD_SIZE);
  // The atomic add returns the old counter, giving each writer its own span without a lock: a
  // 5-character text claims 14 bytes, and the next record starts 14 further on.
  const ULONG reserved =
      (ULONG)InterlockedExchangeAdd(&MpMemLog.WriteCounter, (LONG)(length + MP_MEMLOG_RECORD_HEAD_SIZE));
  // The unsigned cast keeps the position continuous when the counter overflows, since the ring
  // size is a power of two and divides 2^32.
  ULONG pos = reserved % MP_MEMLOG_SIZE;

  LARGE_INTEGER systemTime, localTime;
  KeQuerySystemTime(&systemTime);
  ExSystemTimeToLocalTime(&systemTime, &localTime);
  UCHAR head[MP_MEMLOG_RECORD_HEAD_SIZE];
  head[0] = MP_MEMLOG_MARKER;
  const ULONGLONG time = (ULONGLONG)localTime.QuadPart;
  for (int i = 0; i < 8; ++i) head[1 + i] = (UCHAR)(time >> (8 * i));

  // The head itself may straddle the ring's end; the returned position is where the text
  // continues.
  pos = MpMemLogCopy(ring, pos, head, sizeof(head));
  MpMemLogCopy(ring, pos, (const UCHAR*)Text, length);
}

// ----- Settings and helpers ----------------------------------------------------------------------------------

VOID MpReadGlobalDebugSettings(NDIS_HANDLE MiniportDriverHandle) {
  NDIS_HANDLE configuration;
  if (!MpOpenDriverConfiguration(MiniportDriverHandle, &configuration)) {
    MP_GENERAL_LOG("Unable to Open Configuration. Will revert to defaults for all values\n");
    return;
  }
  ULONG value;
  // Each setting takes effect at once, so a level of 1 or 0 read here already suppresses the
  // level-1 lines that follow.
  if (MpReadConfigInteger(configuration, u"MPGlobalDebugLevel", &value)) MpSetDebugLevel(value);
  MP_GENERAL_LOG("GlobalDebugLevel = 0x%x\n", MpDebugLevel());
  if (MpReadConfigInteger(configuration, u"MPGlobalDebugComponents", &value)) MpSetDebugComponents(value);
  MP_GENERAL_LOG("GlobalDebugComponents = 0x%x\n", MpDebugComponents());
  if (MpReadConfigInteger(configuration, u"DebugBypassETW", &value)) MpSetDebugBypassEtw(value);
  MP_GENERAL_LOG("DebugBypassETW = %d\n", MpDebugBypassEtw());
  if (MpReadConfigInteger(configuration, u"MPGlobalDebugPrint", &value)) MPGlobalDebugPrint = value;
  MP_GENERAL_LOG("GlobalDebugPrint = 0x%x\n", MPGlobalDebugPrint);
  NdisCloseConfiguration(configuration);
}

// The default mask 0x00F00986 has bits 7, 8 and 11 set among those tested, which gives 0xD0A40420
// with the base flag.
ULONGLONG MpBuildVapDebugFlags() {
  const ULONG components = MpDebugComponents();
  ULONGLONG flags = 0x40000000ULL;
  if (components & (1u << 8)) flags |= 0x200000ULL;
  if (components & (1u << 12)) flags |= 0x8ULL;
  if (components & (1u << 11)) flags |= 0x90000420ULL | 0x800000ULL;
  if (components & (1u << 7)) flags |= 0x40000ULL;
  if (components & (1u << 26)) flags |= 0x80000ULL;
  if (components & (1u << 27)) flags |= 0x8000000ULL;
  if (components & (1u << 24)) flags |= 0x400000000ULL;
  return flags;
}

// Reads six bytes from the address. Two calls within one log statement return the same buffer, so
// both would show the same text; copy the first result if two addresses are needed.
PCSTR MpMacAddressToString(const UCHAR* MacAddress) {
  if (MacAddress == nullptr) return "Null Mac Addr";
  // One buffer per thread: concurrent callers on other threads never garble each other's text.
  static thread_local CHAR text[18];
  VkSnprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", MacAddress[0], MacAddress[1], MacAddress[2],
             MacAddress[3], MacAddress[4], MacAddress[5]);
  return text;
}

// ----- Print settings from the registry ----------------------------------------------------------------------

ULONG MpReadYvsPrintCtrl(PCSTR ModuleName, PMP_YVS_PRINT_CTRL_SETTINGS Settings) {
  if (MpMiniportDriverHandle == nullptr) return 0;
  // Scanning one character past the limit tells a 64-character name, which is accepted, from a
  // longer one, which is refused.
  const size_t nameLength = ModuleName != nullptr ? strnlen(ModuleName, MP_YVS_PRINT_CTRL_MODULE_MAX + 1) : 0;
  if (nameLength == 0 || nameLength > MP_YVS_PRINT_CTRL_MODULE_MAX) {
    MP_GENERAL_LOG("String length is not in range.\n");
    return 0;
  }
  ANSI_STRING ansiName;
  RtlInitAnsiString(&ansiName, ModuleName);
  WCHAR wideBuffer[MP_YVS_PRINT_CTRL_MODULE_MAX + 1];
  UNICODE_STRING moduleKey = {0, (USHORT)sizeof(wideBuffer), wideBuffer};
  // FALSE makes the conversion use wideBuffer instead of allocating, so there is nothing to free
  // afterwards.
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&moduleKey, &ansiName, FALSE))) {
    MP_GENERAL_LOG("Can not convert string to Unicode string.\n");
    return 0;
  }

  // Starting all handles at null lets the common clean-up at the end close just those that were
  // opened, wherever the chain of opens stopped.
  NDIS_HANDLE configuration = nullptr, parameters = nullptr, printCtrl = nullptr, module = nullptr;
  ULONG opened = 0;
  UNICODE_STRING parametersName, printCtrlName;
  RtlInitUnicodeString(&parametersName, u"Parameters");
  RtlInitUnicodeString(&printCtrlName, u"YvsPrintCtrl");
  if (!MpOpenDriverConfiguration(MpMiniportDriverHandle, &configuration)) {
    MP_GENERAL_LOG("Unable to Open Configuration.\n");
  } else if (!MpOpenSubkey(configuration, &parametersName, &parameters)) {
    MP_GENERAL_LOG("Unable to read subkey parameters. \n");
  } else if (!MpOpenSubkey(parameters, &printCtrlName, &printCtrl)) {
    MP_GENERAL_LOG("Unable to read subkey YvsPrintCtrl. \n");
  } else if (!MpOpenSubkey(printCtrl, &moduleKey, &module)) {
    MP_GENERAL_LOG("Unable to read subkey %s. \n", ModuleName);
  } else {
    // Set before any value is read: a missing value leaves its Valid flag untouched, so callers
    // must clear the settings beforehand and test those flags, not the return value.
    opened = 1;
    UNICODE_STRING keyword;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
    RtlInitUnicodeString(&keyword, u"categories");
    NdisReadConfiguration(&status, &parameter, module, &keyword, NdisParameterBinary);
    if (status == NDIS_STATUS_SUCCESS && parameter != nullptr && parameter->ParameterType == NdisParameterBinary) {
      MP_GENERAL_LOG("module %s categories:\n", ModuleName);
      const USHORT length = parameter->ParameterData.BinaryData.Length;
      const UCHAR* bytes = (const UCHAR*)parameter->ParameterData.BinaryData.Buffer;
      // Data longer than the destination is refused whole rather than cut. An empty value is
      // accepted and counts as valid with zero bytes.
      if (length <= Settings->CategoriesCapacity && (length == 0 || bytes != nullptr)) {
        if (length != 0) std::memcpy(Settings->Categories, bytes, length);
        for (USHORT i = 0; i < length; ++i) MP_GENERAL_LOG("  0x%x\n", bytes[i]);
        Settings->CategoryBytes = length;
        Settings->CategoriesValid = TRUE;
      } else {
        MP_GENERAL_LOG("Category length is greater than %d\n", Settings->CategoriesCapacity);
      }
    } else {
      MP_GENERAL_LOG("module = %s, Unable to read subkey categories value. \n", ModuleName);
    }

    ULONG verbosity;
    if (MpReadConfigInteger(module, u"verbosity", &verbosity)) {
      Settings->Verbosity = verbosity;
      Settings->VerbosityValid = TRUE;
      MP_GENERAL_LOG("module = %s, verbosity = 0x%x\n", ModuleName, verbosity);
    } else {
      MP_GENERAL_LOG("module = %s, Unable to read subkey verbosity value. \n", ModuleName);
    }
  }

  // Closed from the innermost key outwards, and only after the category bytes were copied, because
  // the parameter data belongs to the open configuration.
  if (module != nullptr) NdisCloseConfiguration(module);
  if (printCtrl != nullptr) NdisCloseConfiguration(printCtrl);
  if (parameters != nullptr) NdisCloseConfiguration(parameters);
  if (configuration != nullptr) NdisCloseConfiguration(configuration);
  return opened;
}

VOID MpApplyYvsPrintCtrl(yvs_print_ctrl* Category) {
  if (Category == nullptr) return;
  UCHAR categories[MP_YVS_PRINT_CTRL_CATEGORY_BYTES] = {};
  MP_YVS_PRINT_CTRL_SETTINGS settings = {};
  settings.Categories = categories;
  settings.CategoriesCapacity = sizeof(categories);
  // The result can be ignored, as the zeroed Valid flags stay false when nothing was read.
  MpReadYvsPrintCtrl(Category->name, &settings);

  if (settings.CategoriesValid) {
    for (ULONG i = 0; i < settings.CategoryBytes; ++i) {
      for (ULONG j = 0; j < 8; ++j) {
        // Bit j of byte i controls category 8 * i + j, so bit 3 of byte 1 is category 11. Clear
        // bits are applied too and switch their category off, while categories beyond the bytes
        // read keep their state.
        yvs_print_mask_set_by_name(nullptr, Category->name, 8 * i + j, (BOOLEAN)((categories[i] >> j) & 1));
      }
    }
  }
  if (settings.VerbosityValid) yvs_print_verb_set_by_name(nullptr, Category->name, settings.Verbosity);
}
