// The static osif operation table of the offload device and its entries: radio state, device counters, the
// pending-frame flush, surprise removal, the WoW offloads around target suspend and resume, the wake-reason wait,
// the mapping of the operating system's wake flags to firmware wake events, the forwarding entries into the radio's
// WoW, chatter and receive-coalescing slots and into the packet log, and the shared stubs.
#include "offload/ol_osif_ops.h"

#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_wire.h"
#include "transport/pcie.h"
#include "transport/pcie_neighbours.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"

namespace {

using ol_wire::kAllOnes;

// A radio slot called with the softc and seven words (the routine reads the ones it takes).
LONG_PTR Call(ol_cvn_softc* scn, ieee80211_op_generic ieee80211_radio::*slot, ULONG_PTR a1 = 0, ULONG_PTR a2 = 0,
              ULONG_PTR a3 = 0, ULONG_PTR a4 = 0, ULONG_PTR a5 = 0, ULONG_PTR a6 = 0, ULONG_PTR a7 = 0) {
  // A null softc or an empty slot answers 0, so optional features need no test at the call sites.
  // Callers must be able to read 0 as "nothing done" or "not supported".
  if (scn == nullptr) return 0;
  ieee80211_op_generic fn = scn->radio.*slot;
  return fn != nullptr ? fn(scn, a1, a2, a3, a4, a5, a6, a7) : 0;
}

// The slot is a template argument rather than a parameter, so every instantiation is a plain
// function of its own that needs no record of which slot it serves.
template <ieee80211_op_generic ieee80211_radio::*Slot>
LONG_PTR Forward(ol_cvn_softc* scn, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4, ULONG_PTR a5, ULONG_PTR a6,
                 ULONG_PTR a7) {
  return Call(scn, Slot, a1, a2, a3, a4, a5, a6, a7);
}

// The packet log's tool-facing table (diag/pktlog.h), installed at adapter allocation: each entry takes the words it
// needs and answers 0 while no table is installed.
template <auto Member, class... Args>
LONG_PTR Pktlog(ol_cvn_softc* scn, Args... args) {
  // The global pointer is read once into a local, so the null test and the call work on the same
  // table even if the pointer changes in between.
  const pktlog_tool_ops* ops = g_pktlog_tool_ops;
  return ops != nullptr && ops->*Member != nullptr ? (ops->*Member)(scn, args...) : 0;
}
// The unused words keep the four-word shape shared by the packet log entries. The mask arrives
// pointer-sized and is cut to 32 bits.
LONG_PTR PktlogStart(ol_cvn_softc* scn, ULONG_PTR mask, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
  return Pktlog<&pktlog_tool_ops::start>(scn, (ULONG)mask);
}
LONG_PTR PktlogStop(ol_cvn_softc* scn, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
  return Pktlog<&pktlog_tool_ops::stop>(scn);
}
LONG_PTR PktlogSetSize(ol_cvn_softc* scn, ULONG_PTR size, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
  // The size goes on as a signed LONG, so a word such as 0xFFFFFFFF arrives as -1.
  return Pktlog<&pktlog_tool_ops::set_size>(scn, (LONG)size);
}
// One body serves both the header and the data read, with Member choosing the table entry at
// compile time. The words are turned back into the caller's pointers here, so buf, needed and
// written must be valid addresses in the order given.
template <auto Member>
LONG_PTR PktlogRead(ol_cvn_softc* scn, ULONG_PTR buf, ULONG_PTR len, ULONG_PTR needed, ULONG_PTR written) {
  return Pktlog<Member>(scn, (PVOID)buf, (ULONG)len, (PULONG)needed, (PULONG)written);
}

// A null at any step of the chain from device to adapter gives null, which the flush below takes
// as nothing to do.
PADAPTER AdapterOfDev(const cvn_dev* dev) {
  return dev != nullptr && dev->sc_osdev != nullptr ? dev->sc_osdev->Adapter : nullptr;
}

// The third stored wake-event word of the WoW settings.
ULONG ThirdWakeEventWord(ol_cvn_softc* scn) {
  // The word starts at 0 and keeps that value when the slot is empty. The first two output
  // pointers are passed as 0 because just the third word is wanted.
  ULONG w3 = 0;
  Call(scn, &ieee80211_radio::ic_wow_get_wake_event_info, 0, 0, (ULONG_PTR)&w3);
  return w3;
}
ULONG EnabledVdevs(ol_cvn_softc* scn) {
  // Without a slot the mask stays 0, and the suspend and resume entries then skip their ARP/NS and
  // GTK calls.
  ULONG mask = 0;
  Call(scn, &ieee80211_radio::ic_wow_get_enabled_vdevs, (ULONG_PTR)&mask);
  return mask;
}

// Target scratch register 0: three words below the firmware indicator (scratch register 3).
ULONG Scratch0Address() { return TGT_REG(TGT_FW_INDICATOR_ADDRESS) - 12u; }

// Milliseconds since boot, cut to 32 bits, which wrap after about 49.7 days. Compare two values by
// unsigned subtraction alone: a start of 0xFFFFFF00 and an end of 0x100 still give 0x200, or 512
// ms.
ULONG UptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONG)t.QuadPart;
}

// The cast fixes one exact signature, since Op deduces its parameter type and needs a function
// name that stands for a single type.
constexpr auto kCipherNopOk = static_cast<int (*)(ieee80211_key*, cipher_buf*, int, int)>(ieee80211_cipher_nop_ok);

// The signature is lost in the conversion to PVOID. Whoever calls through the table must cast back
// to the right type for the index, and the compiler cannot check an entry that is changed or
// moved.
template <class F>
PVOID Op(F f) {
  return (PVOID)f;
}

}  // namespace

// ----- Shared stubs -------------------------------------------------------------------------------------------------

VOID stub_noop(PVOID, ...) {}
// The variadic tail lets one stub stand at many table indices whose callers pass different
// arguments.
LONG_PTR stub_return_zero(PVOID, ...) { return 0; }
PVOID stub_return_null(PVOID, ...) { return nullptr; }
LONG_PTR stub_return_32(PVOID, ...) { return 32; }
// The count includes the leading pointer: called with (p, 5, 9) it returns 9.
LONG_PTR stub_return_arg3(PVOID, ULONG_PTR, ULONG_PTR third, ...) { return (LONG_PTR)third; }
LONG_PTR stub_return_two(PVOID, ...) { return 2; }

// ----- Radio state, counters, surprise removal ------------------------------------------------------------------------

// The firmware's RF-kill event changes the hardware bit from the WMI event path: every access is atomic.
static ULONG RadioFlags(const cvn_dev* dev) { return __atomic_load_n(&dev->radio_flags, __ATOMIC_ACQUIRE); }
ULONG ol_cvn_osif_get_sw_radio_state(cvn_dev* dev) { return (RadioFlags(dev) & CVN_DEV_RADIO_FLAG_SW_ON) ? 1 : 0; }
ULONG ol_cvn_osif_get_hw_radio_state(cvn_dev* dev) { return (RadioFlags(dev) & CVN_DEV_RADIO_FLAG_HW_ON) ? 1 : 0; }
VOID ol_cvn_osif_set_sw_radio_state(cvn_dev* dev, UCHAR state) {
  // Bit 0 alone decides, so 3 switches the radio on and 2 switches it off. The single atomic
  // or/and leaves the hardware bit as it is; a separate load and store could write back an old
  // hardware bit over a change made in between.
  if (state & 1u) {
    __atomic_fetch_or(&dev->radio_flags, CVN_DEV_RADIO_FLAG_SW_ON, __ATOMIC_ACQ_REL);
  } else {
    __atomic_fetch_and(&dev->radio_flags, ~CVN_DEV_RADIO_FLAG_SW_ON, __ATOMIC_ACQ_REL);
  }
}

// Answers 1 with the counters copied, or 0 with the output untouched. The copy length comes from
// device_counters, so that field must not outgrow the five 64-bit words (40 bytes) of the caller's
// array.
ULONG ol_cvn_osif_get_device_counters(ol_cvn_softc* scn, ULONGLONG out[5]) {
  if (scn == nullptr) return 0;
  std::memcpy(out, scn->device_counters, sizeof(scn->device_counters));
  return 1;
}

// This just marks the target halted: nothing is freed, waited for or flushed here. The flush entry
// does not look at this status but tests the adapter's own surprise-removed flag.
VOID ol_cvn_osif_surprise_removed(ol_cvn_softc* scn) {
  if (scn != nullptr) ol_cvn_set_target_status(scn, OL_TARGET_STATUS_HALTED);
}

// Gives queued transmit frames a limited time to drain by polling the data path's pending count.
// Frames left after the limit are discarded just in certain paused states; otherwise they stay
// queued and are merely logged.
VOID ol_cvn_flush_pending_frames(cvn_dev* dev) {
  PADAPTER adapter = AdapterOfDev(dev);
  ol_cvn_softc* scn = adapter != nullptr ? ol_cvn_softc_of(adapter) : nullptr;
  if (scn == nullptr || !scn->device_attached) return;
  PVOID pdev = scn->txrx_pdev;
  // This state is handled before the wait, with the frames discarded at once: a removed device
  // completes nothing more, and polling would use up the whole limit. The discard is called with
  // TRUE here and with FALSE after a timeout.
  if (MpAdapterTestStatus(adapter, 0x4u | MP_ADAPTER_SURPRISE_REMOVED)) {
    if (pdev != nullptr) ol_txrx_discard_tx_pending(pdev, TRUE);
    return;
  }
  // During target recovery the entry neither waits nor discards, and the pending frames stay where
  // they are.
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_TARGET_RECOVERY)) return;
  LARGE_INTEGER start, now;
  KeQuerySystemTime(&start);
  for (;;) {
    if (ol_txrx_get_tx_pending(pdev) == 0) return;
    // The argument is in microseconds, and the call needs an IRQL below DISPATCH_LEVEL, which
    // binds every caller of this flush. The sleep may last longer than asked, so the limit is
    // measured by the clock and not by counting rounds.
    NdisMSleep(10);
    KeQuerySystemTime(&now);
    // Both times are in 100 ns units. System time can be set back during the wait; the negative
    // difference then becomes a huge unsigned value, which ends the wait instead of prolonging it.
    if ((ULONGLONG)(now.QuadPart - start.QuadPart) > OL_FLUSH_PENDING_WAIT_100NS) break;
  }
  // Dividing by 10000 turns 100 ns units into milliseconds: 25000000 units are logged as 2500 ms.
  OL_LOG("wait too long time: %d ms for pending frames : %d.\n", (ULONG)((now.QuadPart - start.QuadPart) / 10000),
         ol_txrx_get_tx_pending(pdev));
  // The discard needs the paused state, and the second test, on the internal and power pause bits,
  // must not hold. An adapter that is not paused skips this block and keeps its frames.
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_PAUSED)) {
    if (MpAdapterTestStatus(adapter, MP_ADAPTER_INTERNAL_PAUSE | MP_ADAPTER_POWER_PAUSED)) return;
    if (pdev != nullptr) {
      OL_LOG("Will flush the pending frames.\n");
      ol_txrx_discard_tx_pending(pdev, FALSE);
    }
  }
  OL_LOG("After flushing, pending frames : %d.\n", ol_txrx_get_tx_pending(pdev));
}

// ----- Wake on wireless -------------------------------------------------------------------------------------------------

ULONG ol_cvn_osif_wow_is_supported(ol_cvn_softc* scn) {
  // An empty slot means not supported. This slot is called directly with the softc alone, not
  // through Call with its seven extra words.
  if (scn == nullptr || scn->radio.ic_wow_is_supported == nullptr) return 0;
  return (ULONG)scn->radio.ic_wow_is_supported(scn);
}

// Hands the offload data to the target, then suspends it. The order matters, since the install
// calls must be made before ol_cvn_pci_suspend. The result is the suspend's status; the results of
// the install calls are not kept, so they do not hold up the suspend.
ULONG ol_cvn_gtk_offload_enable_war(ol_cvn_softc* scn, ULONG skip_pending, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                    ULONG_PTR a5, ULONG_PTR a6, ULONG_PTR a7) {
  const bool offload = Call(scn, &ieee80211_radio::ic_wow_proto_offload_supported, skip_pending, a2, a3, a4, a5, a6,
                            a7) != 0;
  // Two parts of the flags count here: 0x100 asks for the GTK offload, and either bit of 0x600
  // asks for the ARP/NS one.
  const ULONG flags = (ULONG)Call(scn, &ieee80211_radio::ic_wow_get_flags);
  bool gtk = (flags & 0x100u) != 0;
  // The whole word must equal 64. A stored 0x40 turns GTK on even without flag 0x100, while 0xC0
  // does not.
  if (ThirdWakeEventWord(scn) == 64) {
    gtk = true;
    OL_LOG("WAR to Enable the GTK Offload AS GTK handshake Error is eanbled.\n");
  }
  if (offload && EnabledVdevs(scn) != 0) {
    // The argument tells install from removal, and the two slots differ: ARP/NS takes the flags
    // here and 0 on resume, whereas GTK takes 0 here and 1 on resume.
    if (flags & 0x600u) Call(scn, &ieee80211_radio::ic_wow_install_arp_ns_info, flags);
    if (gtk) Call(scn, &ieee80211_radio::ic_wow_install_gtk_info, 0);
  }
  const ULONG status = (ULONG)ol_cvn_pci_suspend(scn->hif_sc, skip_pending, 1, 0);
  // This follows a successful suspend and needs offload support and GTK, but unlike the installs
  // above it does not depend on an enabled vdev.
  if (status == 0 && offload && gtk) Call(scn, &ieee80211_radio::ic_wow_set_bip_workaround, 1);
  return status;
}

// The counterpart of the suspend entry. It works out support, flags and GTK anew by the same rules
// instead of remembering what was installed, so a change to the conditions there must be made here
// too, or an offload could stay installed.
ULONG ol_cvn_gtk_offload_disable_war(ol_cvn_softc* scn, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                     ULONG_PTR a5, ULONG_PTR a6, ULONG_PTR a7) {
  const bool offload = Call(scn, &ieee80211_radio::ic_wow_proto_offload_supported, a1, a2, a3, a4, a5, a6, a7) != 0;
  const ULONG flags = (ULONG)Call(scn, &ieee80211_radio::ic_wow_get_flags);
  bool gtk = (flags & 0x100u) != 0;
  if (ThirdWakeEventWord(scn) == 64) {
    gtk = true;
    OL_LOG("WAR to Disable the GTK Offload AS GTK handshake Error is eanbled.\n");
  }
  // The resume comes first, the reverse of the suspend order, so that the removal calls below
  // reach a target that has been resumed. They are made whatever status it returns, and that
  // status is the result.
  const ULONG status = (ULONG)ol_cvn_pci_resume(scn->hif_sc, 1);
  if (offload && EnabledVdevs(scn) != 0) {
    if (flags & 0x600u) Call(scn, &ieee80211_radio::ic_wow_install_arp_ns_info, 0);
    if (gtk) Call(scn, &ieee80211_radio::ic_wow_install_gtk_info, 1);
  }
  return status;
}

// Stores the flags as given, then translates four of them into firmware event bits. Flags 0x3, for
// example, give 0x8 | 0x200 = 0x208. Flags without a translation, such as 0x100 and 0x600, are
// still stored, because the suspend and resume entries test them.
ULONG ol_cvn_set_wow_events(ol_cvn_softc* scn, ULONG flags) {
  OL_LOG("%s: wake up event 0x%x \n", "ol_cvn_set_wow_events", flags);
  Call(scn, &ieee80211_radio::ic_wow_set_flags, flags);
  ULONG events = 0;
  if (flags & 0x2u) events |= 0x8u;
  if (flags & 0x8u) events |= 0x1u;
  if (flags & 0x1u) events |= 0x200u;
  if (flags & 0x4000u) events |= 0x40u;
  // With no translated bit the firmware slot is not called and the answer is 0, the same as for an
  // empty slot.
  return events != 0 ? (ULONG)Call(scn, &ieee80211_radio::ic_wow_add_wakeup_event, events) : 0;
}

// All three words are stored, but media alone is translated. A media of 0xA0 gives 0x20 | 0x105 =
// 0x125. Media is stored in third place, the one ThirdWakeEventWord reads, so a value of exactly
// 0x40 adds event 0x10 and also turns on GTK at suspend.
ULONG ol_cvn_set_wow_enable_events(ol_cvn_softc* scn, ULONG pattern, ULONG offload, ULONG media) {
  OL_LOG("%s: wake up event 0x%x \n", "ol_cvn_set_wow_enable_events", media);
  Call(scn, &ieee80211_radio::ic_wow_set_wake_event_info, pattern, offload, media);
  ULONG events = 0;
  if (media & 0x80u) events |= 0x20u;
  if (media & 0x20u) events |= 0x105u;
  if (media & 0x40u) events |= 0x10u;
  if (media & 0x10u) events |= 0x80u;
  if (media & 0x8000u) events |= 0x1000000u;
  return events != 0 ? (ULONG)Call(scn, &ieee80211_radio::ic_wow_add_wakeup_event, events) : 0;
}

// The unnamed second word is dropped, so the slot receives pattern, mask and size as its first
// three words.
ULONG ol_cvn_osif_wow_add_wakeup_pattern(ol_cvn_softc* scn, ULONG_PTR, PVOID pattern, PVOID mask, ULONG size) {
  return (ULONG)Call(scn, &ieee80211_radio::ic_wow_add_pattern, (ULONG_PTR)pattern, (ULONG_PTR)mask, size);
}

// Asks once, without waiting, and passes 0 for the packet, length and bitmap. The record starts
// zeroed, so the reason is 0 when the slot is empty or leaves the record untouched. The reason is
// the word at byte 12, copied because a byte array promises no alignment.
ULONG ol_cvn_osif_wow_get_wakeup_reason_ext(ol_cvn_softc* scn) {
  UCHAR record[20] = {};
  Call(scn, &ieee80211_radio::ic_wow_get_wakeup_reason_ext, (ULONG_PTR)record, 0, 0, 0);
  ULONG reason;
  std::memcpy(&reason, record + 12, 4);
  return reason;
}

// Checks the target for an assert marker, then polls until the wake reason is there. On success it
// returns 1 with all five summary words set. On an assert or a timeout it returns 0 and sets just
// summary[1], to all ones, so the caller must not read the other words then.
ULONG ol_cvn_get_wow_wakeup_reason_ext(ol_cvn_softc* scn, ULONG summary[5], PVOID packet) {
  const char* fn = "ol_cvn_get_wow_wakeup_reason_ext";
  const ULONG start = UptimeMs();
  PADAPTER adapter = scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
  const bool removed = adapter != nullptr && MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED);
  // The status is sampled once at entry. A target that has already failed skips the scratch
  // register check, and the same sample is used again at the timeout.
  const bool failed = (ULONG)ReadAcquire(&scn->target_status) == OL_TARGET_STATUS_FAILED;
  if (!failed) {
    ULONG scratch;
    {
      pcie_keep_awake awake(scn->hif_sc);
      // A removed device is not read; all ones takes the place of the value. The inner block ends
      // the life of awake right after this access, so it is not held through the polling below.
      scratch = removed ? kAllOnes : A_TARGET_READ(scn->hif_sc, Scratch0Address());
    }
    if (scratch == OL_WOW_SCRATCH_ASSERT) {
      {
        pcie_keep_awake awake(scn->hif_sc);
        // Clearing the word keeps a later call from finding the same marker and reporting the
        // assert a second time.
        if (!removed) A_TARGET_WRITE(scn->hif_sc, Scratch0Address(), 0);
      }
      OL_LOG("%s: scratch0 %x\n", fn, scratch);
      summary[1] = kAllOnes;
      cvn_pcie_bug_check(scn->hif_sc, 0x2D8, 0, 0, 0, 0);
      return 0;
    }
  }
  UCHAR record[20] = {};
  ULONG length = 0;
  UCHAR bitmap[16] = {};
  // A nonzero answer means that the reason is not there yet. Call answers 0 for an empty slot,
  // which would look like success with a zeroed record; the extra null test turns that case into a
  // timeout.
  while (Call(scn, &ieee80211_radio::ic_wow_get_wakeup_reason_ext, (ULONG_PTR)record, (ULONG_PTR)packet,
              (ULONG_PTR)&length, (ULONG_PTR)bitmap) != 0 ||
         scn->radio.ic_wow_get_wakeup_reason_ext == nullptr) {
    // The sleep is 1000 microseconds, about 1 ms a round.
    NdisMSleep(1000);
    // The limit is tested after the slot has been asked, so at least one request is made however
    // late it is. The time counts from entry and so includes the scratch register check.
    if (UptimeMs() - start > OL_WOW_REASON_WAIT_MS) {
      OL_LOG("Wait for wow wake up reason event time out\n");
      summary[1] = kAllOnes;
      // A firmware whose failure was reported meanwhile (it died while the host slept, and its failure interrupt
      // came with the wake) sends no reason: that failure is handled as such, not as a missing wake event.
      if (!failed && (ULONG)ReadAcquire(&scn->target_status) != OL_TARGET_STATUS_FAILED) {
        // Reached when the target had not failed at entry and still has not, so the missing reason
        // is itself the error to report.
        cvn_pcie_bug_check(scn->hif_sc, 0x1D5, 0, 0, 0, 0);
      }
      return 0;
    }
  }
  // Bitmap bytes 4 to 7 go to summary[0], and the copy into summary[3] below takes bytes 8 to 15,
  // filling summary[4] as well. Bytes 0 to 3 are not passed on.
  std::memcpy(&summary[0], bitmap + 4, 4);
  std::memcpy(&summary[1], record + 12, 4);
  summary[2] = length;
  std::memcpy(&summary[3], bitmap + 8, 8);
  return 1;
}

// ----- Forwarding entries -------------------------------------------------------------------------------------------

#define OL_OSIF_FORWARD(name, slot)                                                                                  \
  LONG_PTR name(ol_cvn_softc* scn, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4, ULONG_PTR a5,            \
                ULONG_PTR a6, ULONG_PTR a7) {                                                                        \
    return Forward<&ieee80211_radio::slot>(scn, a1, a2, a3, a4, a5, a6, a7);                                        \
  }
// Each entry passes its seven words on unchanged and in order, and answers 0 while its slot is
// empty, which a support query's caller sees as not supported. A module that fills the slot later
// is picked up at once, because the slot is read at every call.
OL_OSIF_FORWARD(ol_cvn_osif_wow_set_enabled_vdevs, ic_wow_set_enabled_vdevs)
OL_OSIF_FORWARD(ol_cvn_osif_wow_get_enabled_vdevs, ic_wow_get_enabled_vdevs)
OL_OSIF_FORWARD(ol_cvn_osif_wow_get_flags, ic_wow_get_flags)
OL_OSIF_FORWARD(ol_cvn_osif_wow_add_wakeup_pattern_ext, ic_wow_add_pattern_mask)
OL_OSIF_FORWARD(ol_cvn_osif_wow_remove_wakeup_pattern, ic_wow_remove_pattern)
OL_OSIF_FORWARD(ol_cvn_osif_wow_spare_1, ic_wow_reserved_a)
OL_OSIF_FORWARD(ol_cvn_osif_wow_spare_2, ic_wow_reserved_b)
OL_OSIF_FORWARD(ol_cvn_osif_wow_set_assoc_id, ic_wow_set_assoc_id)
OL_OSIF_FORWARD(ol_cvn_osif_wow_spare_3, ic_wow_reserved_c)
OL_OSIF_FORWARD(ol_cvn_osif_wow_spare_4, ic_wow_reserved_d)
OL_OSIF_FORWARD(ol_cvn_osif_wow_get_wake_event_info, ic_wow_get_wake_event_info)
OL_OSIF_FORWARD(ol_cvn_osif_wow_protocol_offload_supported, ic_wow_proto_offload_supported)
OL_OSIF_FORWARD(ol_cvn_osif_wow_gtk_rekey_supported, ic_wow_gtk_rekey_supported)
OL_OSIF_FORWARD(ol_cvn_osif_wow_arp_offload_supported, ic_wow_arp_offload_supported)
OL_OSIF_FORWARD(ol_cvn_osif_wow_num_arp_offload_addrs, ic_wow_num_arp_addrs)
OL_OSIF_FORWARD(ol_cvn_osif_wow_ns_offload_supported, ic_wow_ns_offload_supported)
OL_OSIF_FORWARD(ol_cvn_osif_wow_num_ns_offload_addrs, ic_wow_num_ns_addrs)
OL_OSIF_FORWARD(ol_cvn_osif_wow_4way_handshake_supported, ic_wow_4way_offload_supported)
OL_OSIF_FORWARD(ol_cvn_osif_wowoffload_add_gtk_info, ic_wow_add_gtk_info)
OL_OSIF_FORWARD(ol_cvn_osif_wowoffload_remove_info, ic_wow_remove_offload_info)
OL_OSIF_FORWARD(ol_cvn_osif_wowoffload_get_param, ic_wow_offload_param_query)
OL_OSIF_FORWARD(ol_cvn_osif_wowoffload_set_arp_info, ic_wow_set_arp_info)
OL_OSIF_FORWARD(ol_cvn_osif_wowoffload_set_ns_info, ic_wow_set_ns_info)
OL_OSIF_FORWARD(ol_cvn_osif_chatter_set_mode, ic_chatter_set_mode)
OL_OSIF_FORWARD(ol_cvn_osif_d0pc_rxfilter_getcount, ic_d0pc_rxfilter_getcount)
OL_OSIF_FORWARD(ol_cvn_osif_d0pc_rxfilter_clear, ic_d0pc_rxfilter_clear)
OL_OSIF_FORWARD(ol_cvn_osif_d0pc_rxfilter_set, ic_d0pc_rxfilter_set)
#undef OL_OSIF_FORWARD

constexpr auto ol_cvn_osif_pktlog_start = PktlogStart;
constexpr auto ol_cvn_osif_pktlog_stop = PktlogStop;
constexpr auto ol_cvn_osif_pktlog_set_size = PktlogSetSize;
// The two reads share one template; naming each instantiation gives the table a distinct function
// address for header and data.
constexpr auto ol_cvn_osif_pktlog_read_header = PktlogRead<&pktlog_tool_ops::read_header>;
constexpr auto ol_cvn_osif_pktlog_read_data = PktlogRead<&pktlog_tool_ops::read_data>;

// ----- The table --------------------------------------------------------------------------------------------------

const PVOID ol_cvn_osif_ops[OL_OSIF_OPS_COUNT] = {
    Op(stub_return_zero),  // 0
    Op(stub_return_zero),  // 1
    Op(kCipherNopOk),  // 2
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 3-14
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 15-26
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 27-38
    Op(stub_return_zero),  // 39
    Op(stub_return_zero),  // 40
    nullptr, nullptr, nullptr, nullptr,  // 41-44
    Op(ol_cvn_flush_pending_frames),  // 45
    nullptr, nullptr,  // 46-47
    Op(stub_return_zero),  // 48
    Op(stub_noop),  // 49
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 50-61
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 62-69
    Op(stub_noop),  // 70
    nullptr, nullptr, nullptr,  // 71-73
    Op(stub_noop),  // 74
    Op(stub_noop),  // 75
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 76-82
    Op(stub_return_32),  // 83
    Op(ol_cvn_osif_get_sw_radio_state),  // 84
    Op(ol_cvn_osif_get_hw_radio_state),  // 85
    Op(ol_cvn_osif_set_sw_radio_state),  // 86
    Op(stub_return_zero),  // 87
    Op(stub_return_zero),  // 88
    Op(stub_noop),  // 89
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 90-101
    nullptr,  // 102
    Op(stub_return_zero),  // 103
    Op(stub_return_zero),  // 104
    Op(stub_return_zero),  // 105
    Op(ol_cvn_osif_surprise_removed),  // 106
    nullptr, nullptr,  // 107-108
    Op(stub_return_null),  // 109
    nullptr,  // 110
    Op(stub_return_null),  // 111
    Op(stub_return_null),  // 112
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 113-124
    Op(ol_cvn_osif_wow_is_supported),  // 125
    Op(ol_cvn_gtk_offload_enable_war),  // 126
    Op(ol_cvn_gtk_offload_disable_war),  // 127
    Op(ol_cvn_osif_wow_set_enabled_vdevs),  // 128
    Op(ol_cvn_osif_wow_get_enabled_vdevs),  // 129
    Op(ol_cvn_set_wow_events),  // 130
    Op(ol_cvn_osif_wow_get_flags),  // 131
    Op(ol_cvn_osif_wow_add_wakeup_pattern),  // 132
    Op(ol_cvn_osif_wow_add_wakeup_pattern_ext),  // 133
    Op(ol_cvn_osif_wow_remove_wakeup_pattern),  // 134
    Op(ol_cvn_osif_wow_spare_1),  // 135
    Op(ol_cvn_osif_wow_get_wakeup_reason_ext),  // 136
    Op(ol_cvn_get_wow_wakeup_reason_ext),  // 137
    Op(ol_cvn_osif_wow_spare_2),  // 138
    Op(ol_cvn_osif_wow_set_assoc_id),  // 139
    Op(ol_cvn_osif_wow_spare_3),  // 140
    Op(ol_cvn_osif_wow_spare_4),  // 141
    Op(ol_cvn_set_wow_enable_events),  // 142
    Op(ol_cvn_osif_wow_get_wake_event_info),  // 143
    Op(ol_cvn_osif_wow_protocol_offload_supported),  // 144
    Op(ol_cvn_osif_wow_gtk_rekey_supported),  // 145
    Op(ol_cvn_osif_wow_arp_offload_supported),  // 146
    Op(ol_cvn_osif_wow_num_arp_offload_addrs),  // 147
    Op(ol_cvn_osif_wow_ns_offload_supported),  // 148
    Op(ol_cvn_osif_wow_num_ns_offload_addrs),  // 149
    Op(ol_cvn_osif_wow_4way_handshake_supported),  // 150
    nullptr, nullptr, nullptr,  // 151-153
    Op(ol_cvn_osif_wowoffload_add_gtk_info),  // 154
    Op(ol_cvn_osif_wowoffload_remove_info),  // 155
    Op(stub_return_zero),  // 156
    Op(ol_cvn_osif_wowoffload_get_param),  // 157
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 158-163
    Op(ol_cvn_osif_wowoffload_set_arp_info),  // 164
    Op(ol_cvn_osif_wowoffload_set_ns_info),  // 165
    Op(ol_cvn_osif_chatter_set_mode),  // 166
    Op(ol_cvn_osif_d0pc_rxfilter_getcount),  // 167
    Op(ol_cvn_osif_d0pc_rxfilter_clear),  // 168
    Op(ol_cvn_osif_d0pc_rxfilter_set),  // 169
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 170-180
    Op(stub_return_zero),  // 181
    Op(stub_noop),  // 182
    Op(stub_return_zero),  // 183
    Op(stub_return_zero),  // 184
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 185-191
    Op(ol_cvn_osif_get_device_counters),  // 192
    nullptr,  // 193
    Op(stub_return_zero),  // 194
    Op(stub_return_zero),  // 195
    Op(stub_return_zero),  // 196
    Op(stub_return_zero),  // 197
    nullptr, nullptr, nullptr,  // 198-200
    Op(ol_cvn_osif_pktlog_start),  // 201
    Op(ol_cvn_osif_pktlog_stop),  // 202
    Op(ol_cvn_osif_pktlog_set_size),  // 203
    Op(ol_cvn_osif_pktlog_read_header),  // 204
    Op(ol_cvn_osif_pktlog_read_data),  // 205
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 206-217
    nullptr, nullptr,  // 218-219
    Op(stub_noop),  // 220
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 221-232
    nullptr, nullptr,  // 233-234
    Op(stub_return_zero),  // 235
    Op(stub_return_arg3),  // 236
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 237-248
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 249-255
    Op(stub_noop),  // 256
};
