// The radio-interface proxy client: configuration and capabilities at start, registration and cell information
// for the GNSS driver, the emergency state.
#include "gnsshelper/gnss_internal.h"

namespace gnss {

namespace {

// Keeps a client of the radio-interface proxy and turns its answers into cell records for the GNSS
// driver. A query stores a fresh token, resets an event and calls the proxy; RadioResultRoutine
// matches the token, copies the answer into the process state and sets the event the query waits
// on. Notifications update the registration state and the emergency flag, and may signal
// cellUpdateEvent, whose thread-pool wait runs CellUpdateCallback. Tokens and answers are
// exchanged under the process lock, which is let go before a query is issued and waited for.
enum : USHORT {
  kTrRadioLoadFailed = 100,
  kTrRadioOpenFailed = 101,
  kTrRadioCallFailed = 102,
  kTrRadioNoAnswer = 103,
  kTrRadioCapability = 104,
  kTrResultLength = 110,
  kTrResultUnknown = 111,
  kTrNotifyMalformed = 120,
  kTrNotifyOther = 121,
  kTrCellSendFailed = 130,
  kTrCellSent = 131,
};

// Given to the open call, and enabled again when the configuration has no entry of kind 7. The
// longer list contains these four codes too and is used when there is such an entry.
const DWORD kOpenCodes[4] = {0x1000010C, 0x10000119, 0x1000011A, 0x10000118};
const DWORD kCapabilityCodes[8] = {0x10000100, 0x1000010C, 0x1000010D, 0x1000010E,
                                   0x10000113, 0x10000119, 0x1000011A, 0x10000118};

// The proxy's functions are found by ordinal. The result is null while the module is not loaded,
// so callers test it before the call.
FARPROC Ordinal(WORD n) {
  GnssProcess& g = G();
  return g.radioModule ? GetProcAddress(g.radioModule, MAKEINTRESOURCEA(n)) : nullptr;
}

// Interlocked because EnableNotifications draws its token after leaving the lock.
ULONG NextToken() { return (ULONG)InterlockedIncrement(&G().tokenCounter); }

// Issues one query and waits for its answer on the radio-interface result event. The proxy may never answer: the
// wait is bounded like the service's other waits, and the step is skipped when it runs out.
bool QueryAndWait(GNSS_CONTEXT* ctx, WORD ordinal, ULONG* tokenSlot, bool withArgument, DWORD argument) {
  GnssProcess& g = G();
  EnterCriticalSection(&g.lock);
  HANDLE client = g.radioClient;
  FARPROC fn = Ordinal(ordinal);
  ULONG token = NextToken();
  *tokenSlot = token;
  // The token is stored and the event reset before the call: an early answer is not lost, and a
  // late answer to the previous query of this kind no longer matches.
  ResetEvent(ctx->radioResultEvent);
  LeaveCriticalSection(&g.lock);
  if (!client || !fn) return false;
  // Called outside the lock, because RadioResultRoutine needs the lock to deliver the answer this
  // thread is about to wait for.
  LONG r = withArgument ? reinterpret_cast<RADIO_QUERY>(fn)(client, token, argument)
                        : reinterpret_cast<RADIO_QUERY_NOARG>(fn)(client, token);
  if (r < 0) {
    Trace(kTrRadioCallFailed);
    return false;
  }
  if (WaitForSingleObject(ctx->radioResultEvent, kResultWaitMs) != WAIT_OBJECT_0) {
    Trace(kTrRadioNoAnswer);
    return false;
  }
  return true;
}

bool EnableNotifications(const DWORD* codes, DWORD count) {
  GnssProcess& g = G();
  EnterCriticalSection(&g.lock);
  HANDLE client = g.radioClient;
  FARPROC fn = Ordinal(RADIO_ORD_ENABLE_NOTIFICATIONS);
  LeaveCriticalSection(&g.lock);
  if (!client || !fn) return false;
  if (reinterpret_cast<RADIO_ENABLE_NOTIFICATIONS>(fn)(client, NextToken(), codes, count) < 0) {
    Trace(kTrRadioCallFailed);
    return false;
  }
  return true;
}

// Sends a cell record when it differs from the last one sent. Under the lock.
void SendCellRecord(GNSS_CONTEXT* ctx, const CellValues& v) {
  GnssProcess& g = G();
  if (ctx->driver == INVALID_HANDLE_VALUE || SameCell(v, g.lastCell)) return;
  UCHAR rec[kCellRecordSize];
  BuildCellRecord(rec, v);
  if (SendToDriver(ctx, IOCTL_GNSS_CELL_INFO, rec, sizeof(rec))) {
    // Remembered only after a successful send, so that a record that failed is not mistaken for a
    // repeat the next time.
    g.lastCell = v;
    Trace(kTrCellSent);
    return;
  }
  DWORD err = GetLastError();
  // A pending send is not traced as a failure, but lastCell stays as it was, so the same values
  // can be sent again.
  if (err == ERROR_IO_PENDING) return;
  Trace(kTrCellSendFailed);
  if (err == ERROR_DRIVER_PROCESS_TERMINATED) CloseDriverHandle(ctx);
}

// Walks an array of fixed-size records; the caller holds the lock. Each record's state feeds the
// evaluation of the next, starting from 0 in every notification. An unreadable record ends the
// walk, but what earlier records changed stays in effect.
void HandleRegistrationRecords(const UCHAR* data, DWORD length) {
  GnssProcess& g = G();
  DWORD previous = 0;
  // The length is tested first because the unsigned subtraction would wrap for less than one
  // record. Of two and a half records, the first two are read and the rest is only traced.
  for (DWORD off = 0; data && length >= kRegistrationRecordSize && off <= length - kRegistrationRecordSize;
       off += kRegistrationRecordSize) {
    Registration r;
    bool counts;
    if (!ReadRegistration(data + off, &r, &counts)) {
      Trace(kTrNotifyMalformed);
      return;
    }
    if (!counts) continue;
    DWORD state = RegistrationState(r, previous);
    previous = state;
    if (state == g.registrationState) continue;
    g.registrationState = state;
    // Status 1 reports "no cell" at once; any other change wakes CellUpdateCallback, which queries
    // the details outside this notification.
    if (r.status == 1) {
      if (g.ctx) SendNoCellRecord(g.ctx);
    } else if (g.ctx) {
      SetEvent(g.ctx->cellUpdateEvent);
    }
  }
  if (data && length % kRegistrationRecordSize != 0) Trace(kTrNotifyMalformed);
}

}  // namespace

void SendNoCellRecord(GNSS_CONTEXT* ctx) { SendCellRecord(ctx, NoCellValues()); }

// The caller must not hold the process lock: the queries made here wait for answers that
// RadioResultRoutine stores under it.
void StartRadioClient(GNSS_CONTEXT* ctx) {
  GnssProcess& g = G();
  EnterCriticalSection(&g.lock);
  if (!g.radioModule) g.radioModule = LoadLibraryW(RADIO_PROXY_MODULE);
  FARPROC open = Ordinal(RADIO_ORD_OPEN);
  LeaveCriticalSection(&g.lock);
  if (!open) {
    Trace(kTrRadioLoadFailed);
    return;
  }
  HANDLE client = nullptr;
  if (reinterpret_cast<RADIO_OPEN_CLIENT>(open)(1, RadioResultRoutine, RadioNotifyRoutine, kOpenCodes, 4, nullptr,
                                                "WMRilGPSTest", &client) != 0 ||
      !client) {
    Trace(kTrRadioOpenFailed);
    return;
  }
  EnterCriticalSection(&g.lock);
  g.radioClient = client;
  LeaveCriticalSection(&g.lock);

  bool capability = false;
  if (QueryAndWait(ctx, RADIO_ORD_CONFIGURATION, &g.configToken, true, 5)) {
    EnterCriticalSection(&g.lock);
    // The count comes from the record itself, so the loop is also bounded by the record's size.
    // Entry 2 has its kind at offset 40 and is read only if the record has at least 44 bytes.
    DWORD count = Rd32(g.config);
    // Entries are 16 bytes apart from offset 8; only those whose kind lies inside the record are read.
    for (DWORD i = 0; i < count && 8 + 16 * i + 4 <= kConfigSize; i++)
      if (Rd32(g.config + 8 + 16 * i) == 7) capability = true;
    ctx->radioCapability = capability ? 1 : 0;
    LeaveCriticalSection(&g.lock);
  }
  if (capability) {
    Trace(kTrRadioCapability);
    EnableNotifications(kCapabilityCodes, 8);
    if (QueryAndWait(ctx, RADIO_ORD_CAPABILITIES, &g.capsToken, false, 0)) {
      EnterCriticalSection(&g.lock);
      bool record = Rd32(g.caps + 8) == 2;
      LeaveCriticalSection(&g.lock);
      if (record) QueryAndWait(ctx, RADIO_ORD_CAPABILITY_RECORD, &g.capRecordToken, true, 1);
    }
    EnterCriticalSection(&g.lock);
    if (!ctx->cellWait) ctx->cellWait = CreateThreadpoolWait(CellUpdateCallback, ctx, nullptr);
    // The stop flag is tested in the same lock hold as the arming, so the wait is not armed for a
    // context already marked as stopping.
    if (ctx->cellWait && !ctx->stopping) SetThreadpoolWait(ctx->cellWait, ctx->cellUpdateEvent, nullptr);
    LeaveCriticalSection(&g.lock);
  } else {
    EnableNotifications(kOpenCodes, 4);
  }
}

// The flag kept by notifications answers without a query. Otherwise the proxy is asked, and a
// failed call or a timeout gives false.
bool IsDeviceInEmergency(GNSS_CONTEXT* ctx) {
  GnssProcess& g = G();
  EnterCriticalSection(&g.lock);
  if (g.emergencyFlag) {
    LeaveCriticalSection(&g.lock);
    return true;
  }
  HANDLE client = g.radioClient;
  FARPROC fn = Ordinal(RADIO_ORD_EMERGENCY);
  ULONG token = NextToken();
  g.emergencyToken = token;
  g.emergencyAnswer = 0;
  ResetEvent(ctx->emergencyResultEvent);
  LeaveCriticalSection(&g.lock);
  if (!client || !fn || reinterpret_cast<RADIO_QUERY>(fn)(client, token, 0) < 0) {
    Trace(kTrRadioCallFailed);
    return false;
  }
  if (WaitForSingleObject(ctx->emergencyResultEvent, kResultWaitMs) != WAIT_OBJECT_0) {
    OutputDebugStringA("VKGPSHS: isDeviceInEmergency Time out!!\n");
    return false;
  }
  EnterCriticalSection(&g.lock);
  bool answer = g.emergencyAnswer != 0;
  LeaveCriticalSection(&g.lock);
  return answer;
}

VOID CALLBACK CellUpdateCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT) {
  auto* ctx = static_cast<GNSS_CONTEXT*>(context);
  GnssProcess& g = G();
  // Reset before the queries, so that a change arriving while they run sets the event again and
  // fires the re-armed wait.
  ResetEvent(ctx->cellUpdateEvent);
  if (QueryAndWait(ctx, RADIO_ORD_REGISTRATION, &g.registrationToken, true, 0)) {
    EnterCriticalSection(&g.lock);
    DWORD status = Rd32(g.registration + 16);
    // The word at offset 28 counts only when bit 0 of the word at offset 24 is set; otherwise it
    // is taken as 0.
    DWORD system = (Rd32(g.registration + 24) & 1) ? Rd32(g.registration + 28) : 0;
    bool noCell = status == 1 && (system & 4);
    // With system bit 4 set, status 1 sends the no-cell record and skips the cell query, while
    // status 5 goes on to it with registered = 1.
    UCHAR registered = ((status & 1) || (status & 4)) && (system & 4) ? 1 : 0;
    if (noCell) SendNoCellRecord(ctx);
    HANDLE client = g.radioClient;
    FARPROC fn = Ordinal(RADIO_ORD_CELL_INFO);
    ULONG token = NextToken();
    g.cellToken = token;
    // Cleared together with the new token, so that cell data left from an earlier answer cannot
    // pass for this one.
    g.cellInfoValid = false;
    ResetEvent(ctx->cellResultEvent);
    LeaveCriticalSection(&g.lock);
    if (!noCell && client && fn) {
      if (reinterpret_cast<RADIO_QUERY>(fn)(client, token, 0) < 0) {
        Trace(kTrRadioCallFailed);
      } else if (WaitForSingleObject(ctx->cellResultEvent, kResultWaitMs) == WAIT_OBJECT_0) {
        EnterCriticalSection(&g.lock);
        CellValues v;
        if (g.cellInfoValid && ReadCellInfo(g.cellInfo, kCellInfoSize, &v)) {
          v.registered = registered;
          SendCellRecord(ctx, v);
        }
        LeaveCriticalSection(&g.lock);
      }
    }
  }
  EnterCriticalSection(&g.lock);
  // A thread-pool wait fires once per arming. It is armed again after failed queries too, or later
  // changes would go unnoticed.
  if (!ctx->stopping) SetThreadpoolWait(wait, ctx->cellUpdateEvent, nullptr);
  LeaveCriticalSection(&g.lock);
}

VOID CALLBACK RadioResultRoutine(HANDLE, LONG resultCode, ULONG token, const void* data, DWORD length, PVOID) {
  GnssProcess& g = G();
  auto* bytes = static_cast<const UCHAR*>(data);
  EnterCriticalSection(&g.lock);
  GNSS_CONTEXT* ctx = g.ctx;
  // Tested before the general branch because an emergency answer is taken whatever its length or
  // result code; one without data counts as 0.
  if (token != 0 && token == g.emergencyToken) {
    g.emergencyAnswer = (bytes && length >= 1) ? bytes[0] : 0;
    if (ctx) SetEvent(ctx->emergencyResultEvent);
  } else if (length != 0 && resultCode != 2 && bytes && token != 0) {
    struct {
      ULONG token;
      DWORD size;
      UCHAR* store;
      bool cell;
    } kinds[] = {
        {g.cellToken, kCellInfoSize, g.cellInfo, true},
        {g.registrationToken, kRegistrationRecordSize, g.registration, false},
        {g.configToken, kConfigSize, g.config, false},
        {g.capsToken, kCapsSize, g.caps, false},
        {g.capRecordToken, kCapRecordSize, g.capRecord, false},
    };
    bool known = false;
    for (const auto& k : kinds) {
      if (token != k.token) continue;
      known = true;
      // Only the exact length is stored. On a mismatch the event stays unset, so the waiting query
      // runs into its timeout.
      if (length != k.size) {
        Trace(kTrResultLength);
        break;
      }
      std::memcpy(k.store, bytes, k.size);
      if (k.cell) g.cellInfoValid = true;
      if (ctx) SetEvent(k.cell ? ctx->cellResultEvent : ctx->radioResultEvent);
      break;
    }
    if (!known) Trace(kTrResultUnknown);
  }
  LeaveCriticalSection(&g.lock);
}

// The lock is held for the whole dispatch, which the registration handler relies on when it sends
// a cell record.
VOID CALLBACK RadioNotifyRoutine(HANDLE, DWORD code, const void* data, DWORD length, PVOID) {
  GnssProcess& g = G();
  auto* bytes = static_cast<const UCHAR*>(data);
  EnterCriticalSection(&g.lock);
  switch (code) {
    case kNotifyRegistration:
      HandleRegistrationRecords(bytes, length);
      break;
    case kNotifySignal:
      // The delivered length and the size in the record's first word must both match.
      if (!bytes || length != kSignalRecordSize || Rd32(bytes) != kSignalRecordSize) {
        Trace(kTrNotifyMalformed);
        break;
      }
      if (Rd32(bytes + 8) == 0 && g.ctx) SetEvent(g.ctx->cellUpdateEvent);
      break;
    case kNotifyEmergency:
      // The record is read only when it was delivered whole.
      if (!ApplyEmergencyRecord(bytes, length, &g.emergencyFlag)) {
        Trace(kTrNotifyMalformed);
        break;
      }
      // Copied only after the record was accepted, so a malformed one leaves the previous copy in
      // place.
      std::memcpy(g.emergencyRecord, bytes, kEmergencyRecordSize);
      break;
    default:
      Trace(kTrNotifyOther);
      break;
  }
  LeaveCriticalSection(&g.lock);
}

}  // namespace gnss
