// Dumps of the tool commands (OTP, channel information, AGC, baseband watchdog, any registers), the regulatory
// channel list and the firmware-log cache read-out.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "diag/dbglog.h"
#include "diag/tool_cmds.h"
#include "diag/utf_relay.h"
#include "umac/core/channel.h"

// Most tool commands work in two phases: adapt_dump_start validates the request and arms a capture
// or stores a register window, and adapt_dump_data later collects the words into the caller's
// record. OTP data arrives through counters and a buffer in the softc, while the other options are
// read from device registers at collection time. The AGC value and the anyreg window are the state
// carried between the phases, so a start has to come before its read. The regulatory channel list
// is built in a single call. The firmware-log cache is a ring guarded by a spin lock, which
// WMI_LogDispatch installs, drains and removes.
#define MPDEV_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

namespace {

// The anyreg window of the last "anyreg" start (consumed by the next read): offset and word count live in one
// word, so that a start by a second tool while a read runs can never pair one window's count with the other's
// offset and send the read beyond the registers. The AGC control value saved by the last "agc" start.
volatile ULONGLONG g_anyreg_window = 0;
// Holds the whole register, not just the field, because MpDevDumpAgc writes it back unmasked as
// its last step.
ULONG g_agc_saved = 0;

// Words per chain, indexed by the two-bit mode in bits 4 and 5 of BB_CHANINFO_CTRL_REG. The read
// loops in MpDevDumpChaninfo must yield exactly these counts, since the dump's first word
// announces them.
const ULONG kChaninfoWords[4] = {53, 57, 117, 242};
// Both tables are indexed by chain: a start value goes to the control register, then the data
// register of the same chain is read repeatedly.
const ULONG kMemCtrl[2] = {0x19894, 0x1A894};
const ULONG kMemData[2] = {0x19898, 0x1A898};

// Yields null when the adapter has no NIC, which the dump entry points turn into
// STATUS_UNSUCCESSFUL.
NIC_DEV* OsDev(PADAPTER adapter) {
  return adapter != nullptr && adapter->pNic != nullptr ? ((PNIC)adapter->pNic)->sc_osdev : nullptr;
}

// Bit position of a field's lowest bit, for example 3 for mask 0x8. The bound of 31 ends the loop
// for a zero mask and keeps the result a valid shift count.
ULONG LowestBit(ULONG mask) {
  ULONG shift = 0;
  while ((mask & 1) == 0 && shift < 31) {
    mask >>= 1;
    shift++;
  }
  return shift;
}

}  // namespace

// ----- Register routines ----------------------------------------------------------------------------------------------

VOID reg_write_field(NIC_DEV* osdev, ULONG offset, ULONG mask, ULONG value) {
  ULONG v = diag_reg_read(osdev, offset);
  // The value is given unshifted and is masked after the shift, so an oversized value cannot spill
  // into neighbouring bits. With mask 0x8, value 1 becomes 0x8.
  v = (v & ~mask) | ((value << LowestBit(mask)) & mask);
  diag_reg_write(osdev, offset, v);
  // Register writes may be posted on the bus; reading the register back forces the write out to
  // the device before the caller goes on.
  diag_reg_read(osdev, offset);
}

// The save has to come before the field is changed, otherwise the dump would later restore the
// armed value.
VOID MpDevArmAgc(NIC_DEV* osdev) {
  g_agc_saved = diag_reg_read(osdev, BB_AGC_CTRL_REG);
  reg_write_field(osdev, BB_AGC_CTRL_REG, BB_AGC_FIELD, 15);
}

// Writes a leading word and then 60 words for each enabled chain, so 61 words for one chain and
// 121 for both. The saved control value is put back only after the last read.
ULONG MpDevDumpAgc(NIC_DEV* osdev, PULONG out) {
  ULONG chains = diag_reg_read(osdev, BB_CHAINMASK_REG) & 3;
  ULONG n = 0;
  out[n++] = BB_AGC_FIELD | chains;
  reg_write_field(osdev, BB_AGC_CTRL_REG, BB_AGC_FIELD, 0);
  reg_write_field(osdev, BB_CHANINFO_CTRL_REG, 0x8, 0);
  for (ULONG chain = 0; chain < 2; chain++) {
    // A disabled chain leaves no gap: with chain mask 2, chain 1's block starts right after the
    // leading word.
    if ((chains & (1u << chain)) == 0) continue;
    ULONG base = chain == 0 ? 0x3200 : 0x3300;
    for (ULONG i = 0; i < 60; i++) out[n++] = diag_reg_read(osdev, base + 4 * i);
  }
  diag_reg_write(osdev, BB_AGC_CTRL_REG, g_agc_saved);
  return n;
}

ULONG MpDevDumpChaninfo(NIC_DEV* osdev, PULONG out) {
  ULONG chains = diag_reg_read(osdev, BB_CHAINMASK_REG) & 3;
  ULONG mode = (diag_reg_read(osdev, BB_CHANINFO_CTRL_REG) >> 4) & 3;
  // The mask with 3 above keeps the mode inside the four-entry table.
  ULONG per_chain = kChaninfoWords[mode];
  ULONG n = 0;
  // Words per chain in the upper half, chain mask in the lower: mode 2 with both chains gives 117
  // << 16 | 3, or 0x00750003.
  out[n++] = per_chain << 16 | chains;
  for (ULONG chain = 0; chain < 2; chain++) {
    if ((chains & (1u << chain)) == 0) continue;
    // The control registers of all enabled chains are set up before any data register is read; the
    // read-back pushes each write out.
    diag_reg_write(osdev, kMemCtrl[chain], 0x80003200);
    diag_reg_read(osdev, kMemCtrl[chain]);
  }
  reg_write_field(osdev, BB_CHANINFO_CTRL_REG, 0x8, 0);
  for (ULONG chain = 0; chain < 2; chain++) {
    if ((chains & (1u << chain)) == 0) continue;
    // These modes deliver one value per register read, in the low 16 bits.
    if (mode <= 1) {
      for (ULONG i = 0; i < per_chain; i++) out[n++] = diag_reg_read(osdev, kMemData[chain]) & 0xFFFF;
      continue;
    }
    // Splits each register read into two output words, upper half first: 0x00120034 is stored as
    // 0x12, then 0x34.
    auto pairs = [&](ULONG count) {
      for (ULONG i = 0; i < count; i++) {
        ULONG v = diag_reg_read(osdev, kMemData[chain]);
        out[n++] = v >> 16;
        out[n++] = v & 0xFFFF;
      }
    };
    // 59 reads store 118 halves, and stepping n back leaves 117, as the table says. The buffer
    // still needs room for the extra word, which the next chain's first word then overwrites.
    if (mode == 2) {
      pairs(59);
      n--;  // 117 words: the last half is not part of the capture
    } else {
      // Mode 3 is read in two runs with the control register rewritten between them: 60 reads give
      // 120 words and 61 give 122, together 242.
      pairs(60);
      diag_reg_write(osdev, kMemCtrl[chain], 0x80003300);
      diag_reg_read(osdev, kMemCtrl[chain]);
      pairs(61);
    }
  }
  return n;
}

// A plain snapshot of four registers, which needs no preparation by the start command.
ULONG MpDevDumpBbWatchdog(NIC_DEV* osdev, PULONG out) {
  const ULONG regs[4] = {0x1A7C0, 0x1A7C4, 0x1A7C8, 0x1A7E0};
  for (ULONG i = 0; i < 4; i++) out[i] = diag_reg_read(osdev, regs[i]);
  return 4;
}

ULONG MpDevDumpAnyreg(NIC_DEV* osdev, PULONG out) {
  // Taking and clearing the window in one step means each start serves one read; a repeated read
  // finds a count of zero and returns no words.
  const ULONGLONG window = __atomic_exchange_n(&g_anyreg_window, 0ull, __ATOMIC_ACQ_REL);
  const ULONG offset = (ULONG)(window >> 32), count = (ULONG)window;
  if (count == 0) {
    MPDEV_LOG("MPDEV: zero len to dump anyreg.\n");
    return 0;
  }
  // The range is not checked again here: adapt_dump_start stores only windows that fit the mapped
  // registers and the record.
  for (ULONG i = 0; i < count; i++) out[i] = diag_reg_read(osdev, offset + 4 * i);
  return count;
}

// ----- Dumps ------------------------------------------------------------------------------------------------------------

const mpdev_dump_option* MpDevFindDumpOption(const CHAR name[16]) {
  // The name may fill all 16 bytes without a terminator, so it is copied into 17 bytes and
  // terminated before the comparison.
  char text[17];
  size_t n = strnlen(name, 16);
  std::memcpy(text, name, n);
  text[n] = '\0';
  for (const mpdev_dump_option& o : mpdev_dump_options) {
    if (std::strcmp(o.name, text) == 0) {
      MPDEV_LOG("MPDEV: find dump option(%s)\n", text);
      return &o;
    }
  }
  MPDEV_LOG("MPDEV: cannot find dump option(%s)\n", text);
  return nullptr;
}

NTSTATUS adapt_dump_start(PADAPTER adapter, ULONG option, const MPDEV_DUMP_REQUEST* request) {
  NIC_DEV* osdev = OsDev(adapter);
  ol_cvn_softc* scn = MpDevScn(adapter);
  if (osdev == nullptr || osdev->RegisterBase == nullptr) return STATUS_UNSUCCESSFUL;
  switch (option) {
    case MPDEV_DUMP_OTP:
      if (scn == nullptr) return STATUS_UNSUCCESSFUL;
      // This only sends the request to the firmware. adapt_dump_data decides from the softc's
      // counters whether the answer is complete.
      return wmi_unified_pdev_dump(scn->wmi_handle, request->q[0]) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case MPDEV_DUMP_CHANINFO:
      // Bit 0 requests the capture, and adapt_dump_data takes the bit still being set as "not
      // captured yet".
      reg_write_field(osdev, BB_CHANINFO_CTRL_REG, 0x1, 1);
      return STATUS_SUCCESS;
    case MPDEV_DUMP_AGC:
      MpDevArmAgc(osdev);
      return STATUS_SUCCESS;
    case MPDEV_DUMP_BBWATCHDOG:
      return STATUS_SUCCESS;
    case MPDEV_DUMP_ANYREG: {
      ULONG offset = request->q[0], count = request->q[1];
      // The offset is compared with the window length before the subtraction, so that cannot wrap,
      // and dividing the remainder avoids overflow in count * 4. With a length of 0x1000 and
      // offset 0xFF8, at most 2 words pass.
      if (count > MPDEV_DUMP_WORDS || offset % 4 != 0 || offset >= osdev->RegisterLength ||
          (osdev->RegisterLength - offset) / 4 < count) {
        return STATUS_INVALID_PARAMETER;
      }
      // Offset 0x1000 with count 4 is stored as 0x0000100000000004, in one atomic store that pairs
      // with the exchange in MpDevDumpAnyreg.
      __atomic_store_n(&g_anyreg_window, (ULONGLONG)offset << 32 | count, __ATOMIC_RELEASE);
      return STATUS_SUCCESS;
    }
    default:
      MPDEV_LOG("MPDEV: %s: not match opt_id id.\n", "adapt_dump_start");
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS adapt_dump_data(PADAPTER adapter, ULONG option, MPDEV_DUMP_RECORD* record) {
  NIC_DEV* osdev = OsDev(adapter);
  ol_cvn_softc* scn = MpDevScn(adapter);
  // Cleared first, so that every failure return leaves a record that claims no words.
  record->words = 0;
  if (osdev == nullptr || osdev->RegisterBase == nullptr) return STATUS_UNSUCCESSFUL;
  switch (option) {
    case MPDEV_DUMP_OTP: {
      if (scn == nullptr) return STATUS_UNSUCCESSFUL;
      LONG requested = ReadAcquire(&scn->otp_dump_requested), received = ReadAcquire(&scn->otp_dump_received);
      if (requested != received) {
        MPDEV_LOG("MPDEV: otp dump not ready(%d:%d).\n", requested, received);
        return STATUS_UNSUCCESSFUL;
      }
      // Both conditions protect the copy below: the size must fit the record, and a nonzero size
      // needs a buffer.
      if (scn->otp_dump_size > MPDEV_DUMP_WORDS * 4 || (scn->otp_dump_size != 0 && scn->otp_dump_buffer == nullptr)) {
        MPDEV_LOG("MPDEV: otp dump size too big.\n");
        return STATUS_UNSUCCESSFUL;
      }
      MPDEV_LOG("MPDEV: otp dump size :%d.\n", scn->otp_dump_size);
      if (scn->otp_dump_size != 0) std::memcpy(record->data, scn->otp_dump_buffer, scn->otp_dump_size);
      // The size is in bytes and is rounded up to whole words, so 10 bytes count as 3 words.
      record->words = (scn->otp_dump_size + 3) / 4;
      return STATUS_SUCCESS;
    }
    case MPDEV_DUMP_CHANINFO: {
      ULONG ctrl = diag_reg_read(osdev, BB_CHANINFO_CTRL_REG);
      if (ctrl & 1) {
        MPDEV_LOG("MPDEV: chaninfo not captured yet. BB_chaninfo_ctrl(0x%08x)", ctrl);
        return STATUS_UNSUCCESSFUL;
      }
      record->words = MpDevDumpChaninfo(osdev, record->data);
      return STATUS_SUCCESS;
    }
    case MPDEV_DUMP_AGC: record->words = MpDevDumpAgc(osdev, record->data); return STATUS_SUCCESS;
    case MPDEV_DUMP_BBWATCHDOG: record->words = MpDevDumpBbWatchdog(osdev, record->data); return STATUS_SUCCESS;
    case MPDEV_DUMP_ANYREG: record->words = MpDevDumpAnyreg(osdev, record->data); return STATUS_SUCCESS;
    default:
      MPDEV_LOG("MPDEV: %s: not match opt_id id.\n", "adapt_dump_data");
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS adapt_get_regdomain_chaninfo(PADAPTER adapter, MPDEV_DUMP_RECORD* record) {
  std::memset(record, 0, sizeof(*record));
  ol_cvn_softc* scn = MpDevScn(adapter);
  // This object lives until the function returns, so it outlasts the use of the vap taken from its
  // port.
  MpPortUse port0(adapter, Port11ReferencePort(adapter, 0));
  ieee80211_vap* vap = port0.get() != nullptr ? port0.get()->Vap : nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG count = 0;
  if (scn == nullptr) {
    status = (NTSTATUS)0xC0000185;
  } else {
    auto** list = (ieee80211_channel**)MpAllocateMemory(nullptr, MPDEV_REGDOMAIN_MAX_CHANNELS * 8,
                                                        VK_TAG('C', 'v', 'n', 'M'), 16, __func__, __LINE__, 0);
    if (list == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      NTSTATUS n = wlan_get_channel_list(&scn->radio, 0, list, MPDEV_REGDOMAIN_MAX_CHANNELS);
      // The return value is either a channel count or a negative error, hence the signed test.
      if ((LONG)n < 0) {
        status = (NTSTATUS)0xC0010014;
      } else {
        count = (ULONG)n;
        LONG current = -1;
        ieee80211_channel* bss = vap != nullptr ? wlan_get_bss_channel(vap) : nullptr;
        // Entries start after two leading words, the current index and the count, and take 8 bytes
        // each.
        auto* entries = (PUCHAR)&record->data[2];
        for (ULONG i = 0; i < count; i++) {
          PUCHAR e = entries + 8 * i;
          // The frequency is stored low byte first: 5180 (0x143C) becomes 0x3C, 0x14.
          e[0] = (UCHAR)list[i]->ic_freq;
          e[1] = (UCHAR)(list[i]->ic_freq >> 8);
          e[2] = list[i]->ic_ieee;
          e[3] = (UCHAR)list[i]->ic_maxregpower;
          std::memcpy(e + 4, &list[i]->ic_flags, 4);
          // The match is by pointer, not by frequency. Without a BSS channel in the list the index
          // stays -1 and is stored as 0xFFFFFFFF.
          if (list[i] == bss) current = (LONG)i;
        }
        record->data[0] = (ULONG)current;
        record->data[1] = count;
      }
      MpFreeMemory(list);
    }
  }
  // Two leading words plus two per channel, so 3 channels give 8. On failure the count is 0 and
  // the two zeroed leading words are still reported.
  record->words = 2 * (count + 1);
  return status;
}

// ----- Firmware-log cache read-out ---------------------------------------------------------------------------------

namespace {

VOID CacheLock(ol_cvn_softc* scn) {
  // The old IRQL goes into a local first and reaches the shared field only once the lock is held;
  // a waiting processor could otherwise overwrite the holder's value.
  KIRQL irql;
  KeAcquireSpinLock(&scn->wmi_log_cache.lock, &irql);
  scn->wmi_log_cache.irql = irql;
}
VOID CacheUnlock(ol_cvn_softc* scn) { KeReleaseSpinLock(&scn->wmi_log_cache.lock, scn->wmi_log_cache.irql); }

// Takes the cache's ring and event out (under the lock); the caller frees them.
VOID TakeCache(ol_cvn_softc* scn, PUCHAR* ring, PKEVENT* event) {
  CacheLock(scn);
  *ring = scn->wmi_log_cache.base;
  *event = scn->wmi_log_cache.event;
  // All three pointers are cleared together, so a read that gets the lock afterwards finds no ring
  // and returns no bytes.
  scn->wmi_log_cache.base = scn->wmi_log_cache.write = scn->wmi_log_cache.read = nullptr;
  scn->wmi_log_cache.cached = 0;
  scn->wmi_log_cache.event = nullptr;
  CacheUnlock(scn);
}

// Ends the ownership of a detached ring and drops the event reference taken at open. Both callers
// run it after releasing the lock.
VOID FreeCache(PUCHAR ring, PKEVENT event) {
  if (event != nullptr) ObDereferenceObject(event);
  MpFreeMemory(ring);
}

}  // namespace

VOID fwlog_cache_close(ol_cvn_softc* scn) {
  PUCHAR ring;
  PKEVENT event;
  TakeCache(scn, &ring, &event);
  // The decoder stops sending lines to a cache that no longer exists.
  dbglog_release_cache_owner(scn);
  FreeCache(ring, event);
}

BOOLEAN WMI_LogDispatch(PADAPTER adapter, const UCHAR* request, ULONG in_len, PUCHAR out, ULONG out_len,
                        PULONG out_bytes) {
  *out_bytes = 0;
  ol_cvn_softc* scn = MpDevScn(adapter);
  // The copies below read bytes 0 to 3 and 8 to 15, so WMI_LOG_REQUEST_SIZE must not be less than
  // 16.
  if (scn == nullptr || request == nullptr || in_len < WMI_LOG_REQUEST_SIZE) return FALSE;
  ULONG op;
  ULONGLONG handle;
  std::memcpy(&op, request, 4);
  std::memcpy(&handle, request + 8, 8);
  switch (op) {
    case WMI_LOG_OPEN: {
      PVOID event = nullptr;
      // A zero handle opens the cache without a notify event. UserMode makes the kernel check the
      // handle against the caller's own access, and the reference keeps the event alive after the
      // caller closes its handle.
      if (handle != 0 && !NT_SUCCESS(ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)handle, SYNCHRONIZE,
                                                               *ExEventObjectType, UserMode, &event, nullptr))) {
        MPDEV_LOG("WMI_LogDispatch: Notify event failed\n");
        return FALSE;
      }
      MPDEV_LOG("WMI_LogDispatch: WMI_LOG_INIT pOutData=0x%p OutLen=%d\n", out, out_len);
      auto* ring = (PUCHAR)MpAllocateMemory(nullptr, WMI_LOG_CACHE_SIZE, VK_TAG('C', 'v', 'n', 'W'), 16, __func__,
                                            __LINE__, 0);
      if (ring == nullptr) {
        if (event != nullptr) ObDereferenceObject(event);
        return FALSE;
      }
      std::memset(ring, 0, WMI_LOG_CACHE_SIZE);
      // An open while open starts again. The earlier ring and event are exchanged for the new ones in one step, so
      // that of two tools opening at once neither installs over a ring the other installed.
      CacheLock(scn);
      PUCHAR old_ring = scn->wmi_log_cache.base;
      PKEVENT old_event = scn->wmi_log_cache.event;
      scn->wmi_log_cache.base = scn->wmi_log_cache.write = scn->wmi_log_cache.read = ring;
      scn->wmi_log_cache.cached = 0;
      scn->wmi_log_cache.event = (PKEVENT)event;
      CacheUnlock(scn);
      FreeCache(old_ring, old_event);
      return TRUE;
    }
    case WMI_LOG_READ: {
      MPDEV_LOG("WMI_LogDispatch: WMI_LOG_READ pOutData=0x%p OutLen=%d cachedatalen=%d\n", out, out_len,
                scn->wmi_log_cache.cached);
      // The lock raises the IRQL to DISPATCH_LEVEL, so the output buffer copied to below must be
      // resident memory.
      CacheLock(scn);
      auto& c = scn->wmi_log_cache;
      if (out != nullptr && out_len != 0 && c.base != nullptr && c.cached != 0) {
        ULONG n = c.cached < out_len ? c.cached : out_len;
        PUCHAR end = c.base + WMI_LOG_CACHE_SIZE;
        ULONG first = (ULONG)(end - c.read);
        // A read past the ring's end is split. With 100 bytes left before the end and 150 wanted,
        // 100 are copied from the read position and 50 from the base, and the read position
        // becomes base + 50.
        if (n <= first) {
          std::memcpy(out, c.read, n);
          c.read += n;
          // A read that stops exactly at the end wraps at once, so the next one does not start
          // outside the ring.
          if (c.read == end) c.read = c.base;
        } else {
          std::memcpy(out, c.read, first);
          std::memcpy(out + first, c.base, n - first);
          c.read = c.base + (n - first);
        }
        c.cached -= n;
        *out_bytes = n;
      }
      CacheUnlock(scn);
      return TRUE;
    }
    case WMI_LOG_CLOSE:
      MPDEV_LOG("WMI_LogDispatch: WMI_LOG_CLOSE pOutData=0x%p OutLen=%d\n", out, out_len);
      fwlog_cache_close(scn);
      return TRUE;
    default:
      return TRUE;
  }
}
