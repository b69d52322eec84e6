// The module print routines of the firmware debug log: each knows the arguments of some debug ids of its module
// and prints them as readable lines; what it does not claim goes to the generic printer. An argument beyond the
// record's count reads as 0, and so does a byte beyond its arguments.
#include <cstring>

#include "diag/dbglog_tables.h"

namespace {

// The record's arguments, bounded by its count.
struct Args {
  // Borrowed from the caller, neither copied nor freed here, so an Args must not outlive the
  // record it was built from.
  const ULONG* words;
  // Counted in 32-bit words, while Byte and Half take offsets in bytes.
  ULONG n;
  // Because of this check the print routines can pass a fixed set of arguments to a format without
  // testing the count first. Where a missing argument must not pass for a real 0, the routine has
  // to compare n itself.
  ULONG operator[](ULONG i) const { return i < n ? words[i] : 0; }
  // Treats the arguments as a byte string with the lowest byte of each word first. The byte is
  // taken by shifting, so the result does not depend on the byte order of the host. Offset 17
  // gives word 4 and a shift of 8, that is bits 8 to 15 of a[4].
  UCHAR Byte(ULONG offset) const {
    ULONG w = offset / 4;
    return w < n ? (UCHAR)(words[w] >> (8 * (offset % 4))) : 0;
  }
  // Low byte first, so Half(16) is the lower half of a[4] and Half(18) its upper half. Both bytes
  // go through Byte, which keeps the bound even when the half straddles the end of the arguments.
  USHORT Half(ULONG offset) const { return (USHORT)(Byte(offset) | Byte(offset + 1) << 8); }
};

// The count is written by hand at the call and must not exceed the length of the table. Unlike
// Coex, this always yields printable text as long as the fallback is a string, so an unknown value
// does not cost the line.
PCSTR Pick(PCSTR const* names, ULONG count, ULONG value, PCSTR other) { return value < count ? names[value] : other; }

// The text of an enumeration value, or null when the value is beyond the table.
PCSTR Coex(dbglog_coex_enum e, ULONG value) {
  // The enumerator is used directly as an index, with no range check, so its order must match the
  // rows of dbglog_coex_enums.
  const dbglog_name_table& t = dbglog_coex_enums[e];
  // Null rather than a placeholder, so that dbglog_print_coex can decline a record whose value it
  // has no text for.
  return value < t.count ? t.names[value] : nullptr;
}

// Shared by the routines whose module logs a state machine: it looks up the names and hands the
// whole record on. The index must be a valid row of dbglog_sm_tables, since it is not checked.
int Machine(dbglog_sm_index which, ULONG vap, ULONG ts, const Args& a) {
  const dbglog_sm_table& t = dbglog_sm_tables[which];
  // The raw pointer and count are passed, so the zero-filling of Args no longer applies and the
  // callee has to respect a.n. The name counts go along because the state and event numbers come
  // from the record and may lie beyond the tables.
  dbglog_state_machine_print(ts, vap, a.n, a.words, t.machine, t.states.names, t.states.count, t.events.names,
                             t.events.count);
  // The record counts as claimed whatever it held, so the callers can return this value directly.
  return 1;
}

}  // namespace

// ----- Module 2: station power save -----------------------------------------------------------------------------
int dbglog_print_sta_ps(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  static const char* const kEvents[] = {"PAUSE_COMPLETE", "UNPAUSE_COMPLETE", "SLEEP", "AWAKE"};
  static const char* const kStatus[] = {"SUCCESS", "TXQ_FLUSH_TIMEOUT", "NO_ACK", "RX_LEAK_TIMEOUT",
                                        "PSPOLL_UAPSD_BUSY_TIMEOUT"};
  static const char* const kPollResult[] = {"SUCCESS", "NO_ACK", "DROPPED", "FILTERED", "RSP_TIMEOUT"};
  // Indexed by a[0] of id 6. The position in the list is the parameter number, so a new name
  // belongs at the end, together with a new upper limit in case 6.
  static const char* const kParams[] = {
      "MAX_SLEEP_ATTEMPTS", "DELAYED_SLEEP", "TXRX_INACTIVITY", "MAX_TX_BEFORE_WAKE", "UAPSD_TIMEOUT",
      "UAPSD_CONFIG", "PSPOLL_RESPONSE_TIMEOUT", "MAX_PSPOLL_BEFORE_WAKE", "RX_WAKE_POLICY",
      "DELAYED_PAUSE_RX_LEAK", "TXRX_INACTIVITY_BLOCKED_RETRY", "SPEC_WAKE_INTERVAL", "MAX_SPEC_NODATA_PSPOLL",
      "ESTIMATED_PSPOLL_RESP_TIME", "ZPOWER_MAX_PSPOLL_BEFORE_WAKE", "ZPOWER_ENABLE"};
  // Bit i is set when parameter i is a time, printed in decimal with "(us)"; the rest are printed
  // in hex. Parameter 4, UAPSD_TIMEOUT, has its bit set, while parameter 5, UAPSD_CONFIG, does
  // not.
  static const ULONG kTimeParams = (1u << 1) | (1u << 2) | (1u << 4) | (1u << 6) | (1u << 9) | (1u << 10) |
                                   (1u << 11) | (1u << 13);
  // The exact argument count of ids 1 to 6, indexed by id. Slot 0 is only filler that keeps the
  // index equal to the id.
  static const ULONG kCounts[] = {0, 4, 2, 5, 1, 3, 2};
  Args a{args, n};
  // A record with the wrong count is claimed without printing, so the generic printer does not
  // show it either. An id 3 record with four arguments leaves no line at all. The range test comes
  // first because it also keeps the index inside kCounts. Ids 7 and 8 and the state-machine id are
  // not held to a count.
  if (dbgid >= 1 && dbgid <= 6 && n != kCounts[dbgid]) return 1;
  switch (dbgid) {
    case 1:
      // a[0] is itself a module id: the module that made the request, so 9 is printed as SCAN.
      dbglog_print_record(ts, vap, "PM ARB request flags=%x, last_time=%x %s: %s", a[1], a[2],
                          dbglog_module_short_name(a[0]), a[3] ? "SLEEP" : "WAKE");
      return 1;
    case 2:
      dbglog_print_record(ts, vap, "STA PS: %s %s", Pick(kEvents, 4, a[0], "UNKNOWN"), Pick(kStatus, 5, a[1], "UNKNOWN"));
      return 1;
    case 3:
      // The fifth word is packed: bits 0 to 7 are the result, bits 8 to 15 qos and bits 16 to 31
      // fc. With a[4] = 0x00A40102 the line ends in "fc=a4 qos=1 DROPPED".
      dbglog_print_record(ts, vap, "STA PS poll: queue=%u comp=%u rsp=%u rsp_dur=%u fc=%x qos=%x %s", a[0], a[1], a[2],
                          a[3], a.Half(18), a.Byte(17), Pick(kPollResult, 5, a.Byte(16), "UNKNOWN"));
      return 1;
    case 4:
      dbglog_print_record(ts, vap, "STA PS COEX MODE %s", a[0] ? "ENABLED" : "DISABLED");
      return 1;
    case 5:
      dbglog_print_record(ts, vap, "STA PS-Poll %s flags=%x time=%u", a[0] ? "ALLOW" : "DISALLOW", a[1], a[2]);
      return 1;
    case 6:
      // Must come before the other branches: a larger number would shift past the mask and index
      // past kParams. Such a parameter is still printed, by number.
      if (a[0] > 15) {
        dbglog_print_record(ts, vap, "STA PS SET_PARAM %x => %#x", a[0], a[1]);
      } else if (kTimeParams & (1u << a[0])) {
        dbglog_print_record(ts, vap, "STA PS SET_PARAM %s => %u (us)", kParams[a[0]], a[1]);
      } else {
        dbglog_print_record(ts, vap, "STA PS SET_PARAM %s => %#x", kParams[a[0]], a[1]);
      }
      return 1;
    case 7:
      dbglog_print_record(ts, vap, "SPEC Poll Timer Started: Beacon time Remaining:%d wakeup interval:%d", a[0], a[1]);
      return 1;
    case 8:
      dbglog_print_record(ts, vap, "SPEC Poll Timer Stopped");
      return 1;
    case DBGLOG_SM_DBGID:
      return Machine(DBGLOG_SM_STA_PS, vap, ts, a);
    default:
      return 0;
  }
}

// ----- Module 4: coexistence --------------------------------------------------------------------------------------
int dbglog_print_coex(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  Args a{args, n};
  // Filled before the switch because the lines below start with it. An id that is declined later
  // has only cost the formatting.
  char name[64];
  PCSTR known = dbglog_debug_id_name(module, dbgid);
  if (known != nullptr) {
    VkSnprintf(name, sizeof(name), "%s", known);
  } else {
    // Keeps the line traceable when the name tables have no entry: module 4 with id 21 would read
    // "UNKNOWN 4:21".
    VkSnprintf(name, sizeof(name), "UNKNOWN %lu:%lu", module, dbgid);
  }
  // A line that is only logged: the text of a0 (or a0 itself) and every further argument.
  auto logOnly = [&](PCSTR first) {
    char text[DIAG_TEXT_SIZE];
    // A given text takes the place of a[0], so the number behind it is not printed as well.
    int used = first != nullptr ? VkSnprintf(text, sizeof(text), "%s: %s", name, first)
                                : VkSnprintf(text, sizeof(text), "%s: %u", name, a[0]);
    // Starts at 1 because a[0] is already in the text. The loop ends as soon as the length reaches
    // the buffer size; otherwise the subtraction for the remaining space would wrap around and the
    // write would land outside the buffer. Arguments 3, 7, 9 give "name: 3, 7, 9".
    for (ULONG i = 1; i < n && used >= 0 && (ULONG)used < sizeof(text); i++) {
      int more = VkSnprintf(text + used, sizeof(text) - used, ", %u", a[i]);
      // A formatting failure is kept as -1, which the loop condition tests, so no offset is ever
      // computed from it.
      used = more < 0 ? -1 : used + more;
    }
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    dbglog_print_line_start(ts, vap, "%s\n", text);
    return 1;
  };
  // Here a record that is too short returns 0 and is left to the generic printer, unlike in
  // dbglog_print_sta_ps, which swallows it. Extra arguments are mostly tolerated and not shown;
  // ids 171, 200 and 201 are stricter about the count.
  switch (dbgid) {
    case 21:
      if (n < 4) return 0;
      // a[0] only chooses between the two texts and is not printed. Both formats must keep taking
      // the name and the same three numbers, because they share one argument list.
      dbglog_print_record(ts, vap,
                          a[0] ? "%s Alloc: LocalID(%u), RemoteID(%u), MinFreeLocalID(%u)"
                               : "%s Dealloc: LocalID(%u), RemoteID(%u), MinFreeLocalID(%u)",
                          name, a[1], a[2], a[3]);
      return 1;
    case 104:
    case 107: {
      // The count is tested before the lookup because a[0] of an empty record reads as 0, which
      // would match the first name and print a state that was never logged.
      PCSTR t = n >= 1 ? Coex(dbgid == 104 ? DBGLOG_COEX_CTRL : DBGLOG_COEX_STATE, a[0]) : nullptr;
      if (t == nullptr) return 0;
      dbglog_print_record(ts, vap, "%s: %s", name, t);
      return 1;
    }
    case 110:
      if (n < 5) return 0;
      dbglog_print_record(ts, vap,
                          "%s: BtIntvlCnt(%u), HidConcurrentTxOverride(%u), EnableBtBwLimit(%u), Duration(%u), "
                          "Weight(%u)",
                          name, a[0], a[1], a[2], a[3], a[4]);
      return 1;
    case 111:
    case 168:
      if (n < 4) return 0;
      // Ids 111 and 168 share one layout and differ only in the label of the first number.
      dbglog_print_record(ts, vap,
                          dbgid == 111 ? "%s: WlanIntvlCnt(%u), XputMonitorActiveNum(%u), Duration(%u), Weight(%u)"
                                       : "%s: WlanPostPauseIntvlCnt(%u), XputMonitorActiveNum(%u), Duration(%u), "
                                         "Weight(%u)",
                          name, a[0], a[1], a[2], a[3]);
      return 1;
    case 155: {
      if (n < 5) return 0;
      // Four of the five arguments are enumerations; a[1] is skipped here because it is a plain
      // duration.
      PCSTR req = Coex(DBGLOG_COEX_SCHED_REQ, a[0]), trf = Coex(DBGLOG_COEX_TRF_MGMT, a[2]);
      PCSTR xput = Coex(DBGLOG_COEX_XPUT, a[3]), rssi = Coex(DBGLOG_COEX_RSSI, a[4]);
      // One value without a text is enough to decline the record. The raw numbers then reach the
      // generic printer instead of a line with a gap.
      if (!req || !trf || !xput || !rssi) return 0;
      // All ones is a marker and not a length, so it is spelled out. A value of 5 would be printed
      // as IntvlDur(5).
      if (a[1] == 0xFFFFFFFFu) {
        dbglog_print_record(ts, vap, "%s: %s, DETERMINE_DURATION, %s, %s, %s", name, req, trf, xput, rssi);
      } else {
        dbglog_print_record(ts, vap, "%s: %s, IntvlDur(%u), %s, %s, %s", name, req, a[1], trf, xput, rssi);
      }
      return 1;
    }
    case 156: {
      PCSTR s = n >= 5 ? Coex(DBGLOG_COEX_SCHED, a[0]) : nullptr;
      if (s == nullptr) return 0;
      dbglog_print_record(ts, vap,
                          "%s: %s, CoexMgrPolicy(%u), WlanIsIdleOverride(%u), HidConcurTxOverride(%u), minRSSI(%u)",
                          name, s, a[1], a[2], a[3], a[4]);
      return 1;
    }
    case 160: {
      // The enumeration comes last in this layout, and the first four arguments are plain numbers.
      PCSTR r = n >= 5 ? Coex(DBGLOG_COEX_RATE_EVENT, a[4]) : nullptr;
      if (r == nullptr) return 0;
      dbglog_print_record(ts, vap,
                          "%s: NumUnderThreshPeers(%u), MinDirectRate(%u), LastRateSample(%u), DeltaT(%u), %s", name,
                          a[0], a[1], a[2], a[3], r);
      return 1;
    }
    case 169:
    // Both ids have the same layout, so only the name at the start of the line tells them apart.
    case 170: {
      PCSTR s = n >= 5 ? Coex(DBGLOG_COEX_SCHED, a[0]) : nullptr;
      if (s == nullptr) return 0;
      dbglog_print_record(ts, vap,
                          "%s: %s, AllocatedBtIntvls(%u), BtIntvlCnt(%u), AllocatedWlanIntvls(%u), WlanIntvlCnt(%u)",
                          name, s, a[1], a[2], a[3], a[4]);
      return 1;
    }
    case 171:
      // Id 171 has two layouts that only the count separates: exactly two arguments, or five and
      // more. A count of 3 or 4 fits neither and falls through to the return of 0 below.
      if (n == 2) {
        PCSTR s = Coex(DBGLOG_COEX_PSP_STATE, a[0]);
        if (s == nullptr) return 0;
        dbglog_print_record(ts, vap, "%s: %s, CurrT(%u)", name, s, a[1]);
        return 1;
      }
      if (n >= 5) {
        PCSTR s = Coex(DBGLOG_COEX_SCHED, a[0]), p = Coex(DBGLOG_COEX_BT_PRIO, a[1]);
        if (!s || !p) return 0;
        dbglog_print_record(ts, vap, "%s: %s, %s, Dur(%u), WlanOverride(%u), PrioritizeWlanDuringCollis(%u)", name,
                            s, p, a[2], a[3], a[4]);
        return 1;
      }
      return 0;
    case 174: {
      // Both lookups repeat the count test, so a short record leaves both null and the single
      // check below covers the short and the unknown case.
      PCSTR x = n >= 5 ? Coex(DBGLOG_COEX_XPUT, a[1]) : nullptr, r = n >= 5 ? Coex(DBGLOG_COEX_RSSI, a[4]) : nullptr;
      if (!x || !r) return 0;
      dbglog_print_record(ts, vap, "%s: WlanRxCritical(%u), %s, MinDirectRxRate(%u), XputMonitorActiveNum(%u), %s",
                          name, a[0], x, a[2], a[3], r);
      return 1;
    }
    case 177: case 178: case 179: case 180: case 181: case 182:
      if (n < 1) return 0;
      // Null means that no text replaces a[0], so all arguments appear as numbers.
      return logOnly(nullptr);
    case 185: case 186: case 187: case 197: {
      if (n < 5) return 0;
      // The four texts share the call below, so each must keep the name followed by exactly five
      // numbers.
      PCSTR f = dbgid == 185   ? "%s: ApResp0(%u), ApResp1(%u), ApResp2(%u), ApResp3(%u), ApResp4(%u)"
                : dbgid == 186 ? "%s: PsPollSpecEna(%u), Count(%u), NextTS(%u), AllowSpecPsPollTx(%u), Intvl(%u)"
                : dbgid == 187 ? "%s: T2BT(%u), CoexSchedulerEndTS(%u), MoreData(%u), PSPRespExpectedTS(%u), "
                                 "NonWlanIdleT(%u)"
                               : "%s: DataPt(%u), Max(%u), NextApRespIndex(%u), NumOfValidDataPts(%u), PsPollAvg(%u)";
      dbglog_print_record(ts, vap, f, name, a[0], a[1], a[2], a[3], a[4]);
      return 1;
    }
    case 189:
      if (n < 5) return 0;
      // a[2] tells overrun from underrun and is not printed itself, which is why the list goes
      // from a[1] to a[3].
      dbglog_print_record(ts, vap,
                          a[2] ? "%s: RsExpectedTS(%u), RespActualTS(%u), Overrun, RsOverrunT(%u), RsRxDur(%u)"
                               : "%s: RsExpectedTS(%u), RespActualTS(%u), Underrun, RsUnderrunT(%u), RsRxDur(%u)",
                          name, a[0], a[1], a[3], a[4]);
      return 1;
    case 194: {
      if (n < 5) return 0;
      // The enumerations sit at positions 0, 1 and 3; a[2] and a[4] between and after them are
      // plain numbers.
      PCSTR e = Coex(DBGLOG_COEX_PSP_EVENT, a[0]), s = Coex(DBGLOG_COEX_PSP_STATE, a[1]);
      PCSTR i = Coex(DBGLOG_COEX_SCHED_INT, a[3]);
      if (!e || !s || !i) return 0;
      dbglog_print_record(ts, vap, "%s: %s, %s, PsPollAvg(%u), %s, CurrT(%u)", name, e, s, a[2], i, a[4]);
      return 1;
    }
    case 195: {
      PCSTR s = n >= 5 ? Coex(DBGLOG_COEX_PSP_STATE, a[0]) : nullptr;
      if (s == nullptr) return 0;
      dbglog_print_record(ts, vap,
                          "%s: %s, PsPollAvg(%u), EstimationOverrun(%u), EstimationUnderun(%u), NotReadyErr(%u)", name,
                          s, a[1], a[2], a[3], a[4]);
      return 1;
    }
    case 196:
      if (n < 4) return 0;
      dbglog_print_record(ts, vap, "%s: NonWlanBaseIntvl(%u), NonWlanIdleT(%u), PSPSpecIntvl(%u), ApRespTimeout(%u)",
                          name, a[0], a[1], a[2], a[3]);
      return 1;
    case 199: {
      PCSTR r = n >= 1 ? Coex(DBGLOG_COEX_PSP_REASON, a[0]) : nullptr;
      if (r == nullptr) return 0;
      // The reason replaces a[0] and the remaining arguments follow as numbers, however many there
      // are.
      return logOnly(r);
    }
    case 200:
    case 201:
      // An exact count here, so a longer record is declined too and not cut to three values.
      if (n != 3) return 0;
      dbglog_print_record(ts, vap,
                          dbgid == 200 ? "%s: Result(%u), BtTime1(%u), PrioLowerLimit(%u)"
                                       : "%s: Result(%u), NumOfValidSchedMsgs(%u) PrioLowerLimit(%u)",
                          name, a[0], a[1], a[2]);
      return 1;
    default:
      return 0;
  }
}

// ----- Modules 9, 21, 27: state machines only ---------------------------------------------------------------------
int dbglog_print_scan(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  // The temporary Args lives until Machine has returned, which is long enough because Machine
  // takes it by reference. Other ids are left to the generic printer.
  return dbgid == DBGLOG_SM_DBGID ? Machine(DBGLOG_SM_SCAN, vap, ts, Args{args, n}) : 0;
}
// Works as dbglog_print_scan does, with the names of the PCIELP machine.
int dbglog_print_pcielp(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  return dbgid == DBGLOG_SM_DBGID ? Machine(DBGLOG_SM_PCIELP, vap, ts, Args{args, n}) : 0;
}
// Works as dbglog_print_scan does, with the names of the P2P GO PS machine.
int dbglog_print_p2p_go_ps(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  return dbgid == DBGLOG_SM_DBGID ? Machine(DBGLOG_SM_P2P_GO_PS, vap, ts, Args{args, n}) : 0;
}

// ----- Module 10: rate control (claims every id) --------------------------------------------------------------------
int dbglog_print_ratectrl(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  Args a{args, n};
  // No case tests the count: a short record still gets its line, with 0 for what is missing.
  switch (dbgid) {
    case 1:
      dbglog_print_record(ts, vap,
                          "RATE: ChainMask %d, phymode %d, ni_flags 0x%08x, vht_mcs_set 0x%04x, ht_mcs_set 0x%04x",
                          a[0], a[1], a[2], a[3], a[4]);
      break;
    case 2: dbglog_print_record(ts, vap, "RATE: NEW NSS %d\n", a[0]); break;
    case 3: dbglog_print_record(ts, vap, "RATE: Chainmask ERR %d %d %d\n", a[0], a[1], a[2]); break;
    case 4: dbglog_print_record(ts, vap, "RATE: WARN1: rate %d flags 0x%08x\n", a[0], a[1]); break;
    case 5:
      dbglog_print_record(ts, vap, "ratectrl_dbgid_wal_rcquery [rix1 %d rix2 %d rix3 %d proberix %d ppduflag 0x%x] ",
                          a[0], a[1], a[2], a[3], a[4]);
      break;
    case 6: dbglog_print_record(ts, vap, "ratectrl_dbgid_wal_rcupdate [numelems %d ppduflag 0x%x] ", a[0], a[1]); break;
    case 7:
      // Id 7 has three layouts, and a[0] chooses: 254 and 255 are markers, while another value is
      // itself the action number and is printed as act.
      if (a[0] == 254) {
        dbglog_print_record(ts, vap,
                            "gtx_cfg_addr [RTMask0@0x%x PERThreshold@0x%x gtxTPCMin@0x%x userGtxMask@0x%x] ", a[1],
                            a[2], a[3], a[4]);
      } else if (a[0] == 255) {
        // a[1] packs two bandwidths: the low byte is the current one and the bits above it the
        // last one. 0x0201 is printed as "last 2|cur 1".
        dbglog_print_record(ts, vap, "GtxInitPwrCfg [bw[last %d|cur %d] rtcode 0x%x tpc %d tpc_init_pwr_cfg %d] ",
                            a[1] >> 8, a[1] & 0xFF, a[2], a[3], a[4]);
      } else {
        // The only line of this routine with a sixth argument; a record of five shows lastrssi 0.
        dbglog_print_record(ts, vap, "gtx_update [act %d bw %d rix 0x%x tpc %d per %d lastrssi %d] ", a[0], a[1], a[2],
                            a[3], a[4], a[5]);
      }
      break;
    default:
      break;
  }
  // Reached from the empty default too, so an id without a case is dropped without a line and
  // never gets to the generic printer.
  return 1;
}

// ----- Module 11: access-point power save -------------------------------------------------------------------------
int dbglog_print_ap_ps(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  // The argument count by id, with filler in slot 0. The 0 for ids 6 and 7 is not enforced, as the
  // check below exempts them.
  static const ULONG kCounts[] = {0, 2, 2, 3, 1, 1, 0, 0, 3, 4, 3, 3, 4, 4, 5, 5, 3, 4, 4};
  Args a{args, n};
  // Must stay ahead of the next line, which uses the id as an index into kCounts.
  if (dbgid < 1 || dbgid > 18) return 0;
  // As in dbglog_print_sta_ps, a wrong count claims the record without a line. Ids 6 and 7 print
  // fixed text and read no argument, so their count does not matter.
  if (dbgid != 6 && dbgid != 7 && n != kCounts[dbgid]) return 1;
  switch (dbgid) {
    case 1: dbglog_print_record(ts, vap, "AP PS: TIM update AID=%u %s", a[0], a[1] ? "set" : "clear"); break;
    case 2: dbglog_print_record(ts, vap, "AP PS: AID=%u power save %s", a[0], a[1] ? "enabled" : "disabled"); break;
    case 3: dbglog_print_record(ts, vap, "AP PS: AID=%u pspoll response tid=%u flags=%x", a[0], a[1], a[2]); break;
    case 4: dbglog_print_record(ts, vap, "AP PS: create peer AID=%u", a[0]); break;
    case 5: dbglog_print_record(ts, vap, "AP PS: delete peer AID=%u", a[0]); break;
    case 6: dbglog_print_record(ts, vap, "AP PS: vdev create"); break;
    case 7: dbglog_print_record(ts, vap, "AP PS: vdev delete"); break;
    case 8: dbglog_print_record(ts, vap, "AP PS: AID=%u advertised=%#x buffered=%#x", a[0], a[1], a[2]); break;
    case 9:
      // The three flags are independent, and a clear one adds an empty string, so the line can end
      // after "response".
      dbglog_print_record(ts, vap, "AP PS: AID=%u select next response %s%s%s", a[0], a[1] ? "(usp active) " : "",
                          a[2] ? "(pending usp) " : "", a[3] ? "(pending poll response)" : "");
      break;
    case 10: dbglog_print_record(ts, vap, "AP PS: AID=%u START SP tsf=%#x (%u)", a[0], a[1], a[2]); break;
    case 11: dbglog_print_record(ts, vap, "AP PS: AID=%u EOSP eosp_tsf=%#x trigger_tsf=%#x", a[0], a[1], a[2]); break;
    case 12:
      dbglog_print_record(ts, vap, "AP PS: AID=%u TRIGGER tsf=%#x %s%s", a[0], a[1], a[2] ? "(usp active) " : "",
                          a[3] ? "(send_n in progress)" : "");
      break;
    case 13: dbglog_print_record(ts, vap, "AP PS: AID=%u DUP TRIGGER tsf=%#x seq=%u ac=%u", a[0], a[1], a[2], a[3]); break;
    case 14:
      // The fifth word holds two numbers, the upper half max_sp and the lower half current_sp.
      // With a[4] = 0x00040002 the line ends in "max_sp=4 current_sp=2".
      dbglog_print_record(ts, vap, "AP PS: AID=%u UAPSD response tid=%u, n_mpdu=%u flags=%#x max_sp=%u current_sp=%u",
                          a[0], a[1], a[2], a[3], a.Half(18), a.Half(16));
      break;
    case 15:
      dbglog_print_record(ts, vap, "AP PS: AID=%u SEND_COMPLETE fc=%#x qos=%#x %s%s", a[0], a[1], a[2],
                          a[3] ? "(usp active) " : "", a[4] ? "(pending poll response)" : "");
      break;
    case 16:
      dbglog_print_record(ts, vap, "AP PS: AID=%u SEND_N_COMPLETE %s%s", a[0], a[1] ? "(usp active) " : "",
                          a[2] ? "(pending poll response)" : "");
      break;
    case 17:
      dbglog_print_record(ts, vap, "AP PS: AID=%u detected out-of-sync now=%u tx_waiting=%u txq_depth=%u", a[0], a[1],
                          a[2], a[3]);
      break;
    case 18:
      // Only 0x11 is named MGMT; whatever else a[0] holds is shown as DATA.
      dbglog_print_record(ts, vap, "AP PS: CAB %s n_mpdus=%u, flags=%x, extra=%u", a[0] == 0x11 ? "MGMT" : "DATA", a[1],
                          a[2], a[3]);
      break;
  }
  return 1;
}

// ----- Module 14: data receive --------------------------------------------------------------------------------------
int dbglog_print_rx_reorder(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  if (dbgid != 1) return 0;
  Args a{args, n};
  // a[2] is split in two: its upper half is stored and its lower half duperr. 0x00010003 gives
  // stored=0x1 and duperr=0x3. The count is not tested.
  dbglog_print_record(ts, vap, "DATA RX seq=0x%x, len=0x%x, stored=0x%x, duperr=0x%x", a[0], a[1], a.Half(10),
                      a.Half(8));
  return 1;
}

// ----- Module 17: early receive ----------------------------------------------------------------------------------------
int dbglog_print_early_rx(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  Args a{args, n};
  switch (dbgid) {
    case 1:
      // The count guards only the printing. A record with another count is still claimed, so it
      // disappears without a line; ids 2 to 4 behave the same way.
      if (n == 3) dbglog_print_record(ts, vap, "early_rx bmiss status:rcv=%d total=%d miss=%d", a[0], a[1], a[2]);
      return 1;
    case 2:
      if (n == 1) dbglog_print_record(ts, vap, "early_rx update sleep_slop:%d", a[0]);
      return 1;
    case 3:
      if (n == 1) dbglog_print_record(ts, vap, "early_rx cont bmiss timeout,update sleep_slop:%d", a[0]);
      return 1;
    case 4:
      if (n == 1) dbglog_print_record(ts, vap, "early_rx skip bcn num:%d", a[0]);
      return 1;
    case DBGLOG_SM_DBGID:
      return Machine(DBGLOG_SM_EARLY_RX, vap, ts, a);
    default:
      return 0;
  }
}

// ----- Module 19: WAL --------------------------------------------------------------------------------------------------
int dbglog_print_wal(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  static const char* const kVdevTypes[] = {"AP", "STA", "IBSS"};
  static const char* const kPowerStates[] = {"UNKNOWN", "NETWORK SLEEP", "AWAKE", "SYSTEM SLEEP"};
  Args a{args, n};
  // The two helpers tie each table to its length, so the cases cannot pair a table with the wrong
  // count.
  auto vdev = [&](ULONG v) { return Pick(kVdevTypes, 3, v, "UNKNOWN"); };
  auto power = [&](ULONG v) { return Pick(kPowerStates, 4, v, "UNKNOWN"); };
  switch (dbgid) {
    case 3:
      // a[0] is the old state and a[1] the new one: arguments 2, 1, 3 give "WAL AWAKE => NETWORK
      // SLEEP, req_count=3".
      if (n == 3) dbglog_print_record(ts, vap, "WAL %s => %s, req_count=%u", power(a[0]), power(a[1]), a[2]);
      return 1;
    case 5:
      if (n == 4) {
        // a[0] carries the frequency in its lower half and the flags in its upper half. 0x0001096C
        // is printed as freq=2412, flags=1.
        dbglog_print_record(ts, vap, "WAL channel change (force reset) freq=%u, flags=%u mode=%u rx_ok=%u tx_ok=%u",
                            a.Half(0), a.Half(2), a[1], a[2], a[3]);
      }
      return 1;
    case 6:
      if (n == 2) {
        // Differs from id 5 in that the upper half of a[0] is the mode and the flags have a word
        // of their own. rx_ok and tx_ok are fixed text, as this record does not carry them.
        dbglog_print_record(ts, vap, "WAL channel change freq=%u, mode=%u flags=%u rx_ok=1 tx_ok=1", a.Half(0),
                            a.Half(2), a[1]);
      }
      return 1;
    case 7:
      if (n == 1) dbglog_print_record(ts, vap, "WAL %s vdev started", vdev(a[0]));
      return 1;
    // Ids 8 to 10 are printed whatever their count, unlike id 7.
    case 8: dbglog_print_record(ts, vap, "WAL %s vdev stopped", vdev(a[0])); return 1;
    case 9: dbglog_print_record(ts, vap, "WAL %s vdev up, count=%u", vdev(a[0]), a[1]); return 1;
    case 10: dbglog_print_record(ts, vap, "WAL %s vdev down, count=%u", vdev(a[0]), a[1]); return 1;
    case 46:
      // a[0] is a marker that selects the layout. A value other than the two known ones returns 0,
      // so the generic printer shows the record.
      if (a[0] == 0xABCDFFFEu) {
        dbglog_print_record(ts, vap, "FCS_CHAN_SWITCH chan_freq=%d, tmstamp=%X", a[1], a[2]);
      } else if (a[0] == 0xABCDFFFFu) {
        // The same marker covers two records: with five arguments they are parameters 1 to 4, with
        // another count a[1] is parameter 5.
        if (n == 5) {
          dbglog_print_record(ts, vap, "WAL_DBGID_WAL_CHANNEL_CHANGE_COMPLETE (FCS_STAT(param 1-4), %d, %d, %d, %d)",
                              a[1], a[2], a[3], a[4]);
        } else {
          dbglog_print_record(ts, vap, "WAL_DBGID_WAL_CHANNEL_CHANGE_COMPLETE (FCS_STAT(param 5) %d)", a[1]);
        }
      } else {
        return 0;
      }
      return 1;
    case 49:
      // The fourth word holds the length in its upper half and islocal in its lower half:
      // 0x00400001 gives len=0x40 and islocal=0x1.
      dbglog_print_record(ts, vap, "WAL Tx Mgmt frame desc_id=0x%x, seq=0x%x, type=0x%x, len=0x%x islocal=0x%x", a[0],
                          a[1], a[2], a.Half(14), a.Half(12));
      return 1;
    case 50:
      dbglog_print_record(ts, vap, "WAL Tx Data frame msdu_id=0x%x, seq=0x%x, type=0x%x, len=0x%x", a[0], a[1], a[2],
                          a[3]);
      return 1;
    case 51: dbglog_print_record(ts, vap, "WAL Tx enqueue discard msdu_id=0x%x", a[0]); return 1;
    case 52:
      dbglog_print_record(ts, vap, "WAL Tx Mgmt frame completion desc_id=0x%x, status=0x%x, islocal=0x%x", a[0], a[1],
                          a[2]);
      return 1;
    case 53:
      dbglog_print_record(ts, vap, "WAL Tx Data frame completion desc_id=0x%x, status=0x%x, seq=0x%x", a[0], a[1], a[2]);
      return 1;
    case 54: dbglog_print_record(ts, vap, "WAL PCU cycle counter value at reset:%x", a[0]); return 1;
    case DBGLOG_SM_DBGID: return Machine(DBGLOG_SM_TID_PAUSE, vap, ts, a);
    default: return 0;
  }
}

// ----- Module 26: ANI (claims every id) -------------------------------------------------------------------------------
int dbglog_print_ani(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  // Formats for ids that print one number, indexed by id. The null entries, 0 to 8 and 13, are ids
  // with a case of their own below. A text added here must take exactly one integer.
  static const char* const kSingle[] = {
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      "ANI cypwr_thresh %d", "ANI mrc_cck %d", "ANI self_corr_low %d", "ANI Enable:  %d", nullptr,
      "ANI Configure poll period to %d", "ANI Configure listen period to %d", "ANI Configure ofdm level to %d",
      "ANI Configure cck level to %d"};
  Args a{args, n};
  switch (dbgid) {
    case 0:
      dbglog_print_record(ts, vap, "ANI POLLING: AccumListenTime %d ListenTime %d ofdmphyerr %d cckphyerr %d", a[0],
                          a[1], a[2], a[3]);
      break;
    case 1: dbglog_print_record(ts, vap, "ANI CONTROL ofdmlevel %d ccklevel %d\n", a[0], a[1]); break;
    case 2: dbglog_print_record(ts, vap, "ANI ofdm_control firstep %d cycpwr %d\n", a[0], a[1]); break;
    case 3: dbglog_print_record(ts, vap, "ANI cck_control mrc_cck %d barker_threshold %d\n", a[0], a[1]); break;
    case 4:
      dbglog_print_record(ts, vap, "ANI resetting resetflag %d resetCause %8x channel index %d", a[0], a[1], a[2]);
      break;
    case 5: dbglog_print_record(ts, vap, "ANI Restart"); break;
    case 6:
      dbglog_print_record(ts, vap, "ANI UPDATE ofdm level %d firstep %d firstep_low %d cycpwr_thr %d self_corr_low %d",
                          a[0], a[1], a[2], a[3], a[4]);
      break;
    case 7:
      dbglog_print_record(ts, vap, "ANI  UPDATE cck level %d firstep %d firstep_low %d mrc_cck %d", a[0], a[1], a[2],
                          a[3]);
      break;
    case 8: dbglog_print_record(ts, vap, "ANI firstep %d firstep_low %d", a[0], a[1]); break;
    case 13: dbglog_print_record(ts, vap, "ANI CURRENT LEVEL ofdm level %d cck level %d", a[0], a[1]); break;
    default:
      // The range is tested before the entry is read. The null test keeps a gap in the table from
      // being used as a format.
      if (dbgid < sizeof(kSingle) / sizeof(kSingle[0]) && kSingle[dbgid] != nullptr) {
        dbglog_print_record(ts, vap, kSingle[dbgid], a[0]);
      } else {
        // The fallback for ids without a text, such as 18. It shows three arguments at most and
        // does not name the id.
        dbglog_print_record(ts, vap, "ANI arg1 %d arg2 %d arg3 %d", a[0], a[1], a[2]);
      }
      break;
  }
  return 1;
}

// ----- Module 31: wake on wireless ----------------------------------------------------------------------------------
int dbglog_print_wow(ULONG module, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  // Only id 21 gets its own line; the others are left to the generic printer.
  if (dbgid != 21) return 0;
  Args a{args, n};
  // The text comes from the lookup by module and id, and only the three numbers are added here.
  dbglog_print_record(ts, vap, "%s (%d, %d, %d)", dbglog_get_debug_string(module, dbgid), a[0], a[1], a[2]);
  return 1;
}

// ----- Module 35: station SMPS ----------------------------------------------------------------------------------------
int dbglog_print_sta_smps(ULONG, ULONG vap, ULONG dbgid, ULONG ts, ULONG n, const ULONG* args) {
  // Indexed by id, with null in slot 0 because the ids start at 1. The test below keeps that slot
  // from being used.
  static const char* const kCtx[] = {nullptr, "STA_SMPS Create PDEV ctx %#x", "STA_SMPS Create Virtual Chan ctx %#x",
                                     "STA_SMPS Delete Virtual Chan ctx %#x", "STA_SMPS Create STA ctx %#x",
                                     "STA_SMPS Delete STA ctx %#x"};
  Args a{args, n};
  if (dbgid >= 1 && dbgid <= 5) {
    dbglog_print_record(ts, vap, kCtx[dbgid], a[0]);
    return 1;
  }
  // Claimed on purpose without a line: returning 1 keeps the generic printer from showing them.
  if (dbgid == 6 || dbgid == 7) return 1;
  if (dbgid == 8) {
    // The modes are not consecutive: 2 has no name and is printed as UNKNOWN, like values above 3.
    PCSTR mode = a[1] == 0 ? "DISABLED" : a[1] == 1 ? "STATIC" : a[1] == 3 ? "DYNAMIC" : "UNKNOWN";
    dbglog_print_record(ts, vap, "STA_SMPS STA %#x Signal SMPS mode as %s; cb_flags %#x", a[0], mode, a[2]);
    return 1;
  }
  if (dbgid == DBGLOG_SM_DBGID) return Machine(DBGLOG_SM_STA_SMPS, vap, ts, a);
  // An unknown id is announced here and still returned as not claimed, so the generic printer gets
  // the record as well.
  dbglog_print_record(ts, vap, "STA_SMPS: UNKNOWN DBGID!");
  return 0;
}
