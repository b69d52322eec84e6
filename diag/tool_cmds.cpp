// The tool-command interpreter and its four parameter handlers.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "diag/dbglog.h"
#include "diag/tool_cmds.h"
#include "diag/utf_relay.h"
#include "platform/ndis/ndis_bus.h"
#include "ports/port_services.h"
#include "offload/ol_neighbours.h"
#include "offload/wmi_pdev.h"
#include "transport/hif_pci.h"
#include "umac/core/channel.h"

// Runs text-named diagnostic commands against the driver. The interpreter finds the port by MAC
// address, looks the command name up in a table, checks the argument counts and passes the row's
// numeric id to one of four handlers: read or write, for a port or for the adapter. Each handler
// combines a map from command id to parameter number with a switch for the commands that need
// their own steps. Read handlers answer through the reply record, whose flags say whether it holds
// a number or text; write handlers answer by status alone. Adapter commands can also reach target
// memory, PCI configuration space, mapped registers and the firmware's forced-hang request.
#define MPDEV_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

namespace {

// Radio flag and capability bits the commands read and write.
constexpr ULONG kRadioFlagNotHt40 = 0x40000000u;    // the phy mode is not a 2.4-GHz HT40 mode
constexpr ULONG kRadioFlagPowerSave = 0x00000800u;  // power save configured, the listen interval is valid
// Port command 12 may set a listen interval just when the radio has this capability.
constexpr ULONG kRadioCapListenInterval = 0x00000200u;
constexpr ULONG kHostBuildVersion = 278;
// Has error severity, so NT_SUCCESS is false for it. It answers unknown command names and port
// reads that have no handler; the write handlers answer STATUS_NOT_SUPPORTED instead.
constexpr NTSTATUS kNotInTable = (NTSTATUS)0xC02300BB;

// Pairs a command id with the parameter number of the layer below. The two maps use separate
// number spaces: kVapParams feeds wlan_get_param and wlan_set_param, kConfigParams feeds
// ol_cvn_get_config_param and ol_cvn_set_config_param. A row must not be moved from one map to the
// other.
struct ParamMap {
  ULONG id;
  ULONG param;
};

// Port commands that move one vap parameter (set and get share the command id).
const ParamMap kVapParams[] = {
    {1, 128}, {2, 12}, {3, 129}, {7, 130}, {8, 55}, {9, 0}, {10, 38}, {11, 2}, {16, 131}, {17, 132}, {18, 31},
    {22, 34}, {25, 49}, {28, 10}, {46, 57}, {47, 33}, {36, 144}, {37, 145}, {38, 146}, {39, 147}, {40, 148},
    {41, 149}, {42, 150}, {43, 151}, {44, 152}, {93, 164}, {94, 165}, {95, 166}, {96, 167}, {97, 168}, {98, 169},
    {99, 170}, {100, 171}, {110, 175}, {101, 172}, {111, 176}, {112, 177},
};

// Adapter commands that move one offload configuration parameter.
const ParamMap kConfigParams[] = {
    {34, 1}, {35, 2}, {48, 41}, {49, 44}, {50, 45}, {52, 28}, {53, 29}, {56, 51}, {57, 52}, {58, 53}, {59, 54},
    {60, 55}, {61, 56}, {62, 57}, {63, 58}, {64, 59}, {65, 60}, {66, 61}, {67, 62}, {68, 63}, {69, 64}, {70, 65},
    {71, 66}, {72, 67}, {73, 68}, {74, 69}, {75, 70}, {76, 71}, {82, 73}, {119, 74}, {91, 76}, {92, 75}, {103, 50},
    {121, 84}, {104, 77}, {105, 78}, {106, 79}, {122, 85},
};

// Linear scan, so the rows need no order, but if an id were listed twice the first row would win.
// Null tells the caller that the id is not a plain parameter move.
const ParamMap* Find(const ParamMap* map, size_t n, ULONG id) {
  for (size_t i = 0; i < n; i++) {
    if (map[i].id == id) return &map[i];
  }
  return nullptr;
}

// Matches without regard to ASCII case by folding only the input, so the names in the tables must
// be upper case to be found. A table ends at the row with a null name. When nothing matches,
// *value is left untouched.
BOOLEAN LookupName(const mpdev_name_value* table, PCSTR name, PULONG value) {
  char upper[MPDEV_STRING_AREA + 1];
  size_t n = strnlen(name, MPDEV_STRING_AREA);
  // Lower-case ASCII letters lie 32 above their capitals: 'a' is 97 and becomes 65, 'A'. Digits
  // and underscores pass through unchanged.
  for (size_t i = 0; i < n; i++) upper[i] = name[i] >= 'a' && name[i] <= 'z' ? (char)(name[i] - 32) : name[i];
  upper[n] = '\0';
  for (const mpdev_name_value* r = table; r->name != nullptr; r++) {
    if (std::strcmp(r->name, upper) == 0) {
      *value = r->value;
      return TRUE;
    }
  }
  return FALSE;
}

// A handler result of -1 is a failure of the command.
NTSTATUS Status(LONG result) { return result == -1 ? STATUS_UNSUCCESSFUL : (NTSTATUS)result; }
// The CTL download answers 0, an error status, all ones, or 14 when the file is too large: the last two are
// failures too, and 14 taken as a status would read as success.
NTSTATUS CtlStatus(ULONG result) {
  if (result == 0) return STATUS_SUCCESS;
  // All ones also has the two severity bits set, so it needs its own exclusion. For example
  // 0xC000000D is passed on as it is, while 14 has neither bit and becomes STATUS_UNSUCCESSFUL.
  const bool error_status = (result & 0xC0000000u) == 0xC0000000u && result != 0xFFFFFFFFu;
  return error_status ? (NTSTATUS)result : STATUS_UNSUCCESSFUL;
}

// Leaves text_flag as it was, so it must not follow Text on the same reply.
VOID Integer(MPDEV_REPLY* reply, ULONG value) {
  reply->int_flag = 1;
  reply->value = value;
}

// Takes a length, so the source needs no terminator. Longer text is cut to leave room for the
// zero. int_flag has to be cleared because the read handlers set it on entry.
VOID Text(MPDEV_REPLY* reply, PCSTR text, size_t n) {
  reply->int_flag = 0;
  reply->text_flag = 1;
  if (n > sizeof(reply->text) - 1) n = sizeof(reply->text) - 1;
  std::memcpy(reply->text, text, n);
  reply->text[n] = '\0';
}

// Withdraws the int_flag that the read handlers set on entry, so a failed read does not announce a
// value. It hands the status back so that a failure path is a single return.
NTSTATUS Failed(MPDEV_REPLY* reply, NTSTATUS status) {
  reply->int_flag = 0;
  reply->text_flag = 0;
  return status;
}

// The cast holds only while the radio is the first member of ol_cvn_softc; moving that member
// would break the port write commands. A null radio gives a null result.
ol_cvn_softc* ScnOfRadio(ieee80211_radio* ic) { return (ol_cvn_softc*)ic; }

// A file name of the drivers directory: no directory part and no way out of it.
BOOLEAN PlainFileName(PCSTR name) {
  if (name[0] == '\0') return FALSE;
  // The colon test refuses drive letters and stream names. The ".." test applies anywhere in the
  // name, so "a..b.bin" is refused as well.
  return std::strchr(name, '\\') == nullptr && std::strchr(name, '/') == nullptr && std::strchr(name, ':') == nullptr &&
         std::strstr(name, "..") == nullptr;
}

}  // namespace

// ----- Tables -------------------------------------------------------------------------------------------------------

BOOLEAN MpDevPhymodeByName(PCSTR name, PULONG value) { return LookupName(mpdev_phymode_names, name, value); }
BOOLEAN MpDevDbglogLevelByName(PCSTR name, PULONG value) { return LookupName(mpdev_dbglog_levels, name, value); }
BOOLEAN MpDevDbglogModuleByName(PCSTR name, PULONG value) { return LookupName(mpdev_dbglog_modules, name, value); }

// The reverse of the name lookup. If several names share a value, the first row decides which one
// is reported.
PCSTR MpDevPhymodeName(ULONG value) {
  for (const mpdev_name_value* r = mpdev_phymode_names; r->name != nullptr; r++) {
    if (r->value == value) return r->name;
  }
  return nullptr;
}

// Copies the k-th string, counted from 0, of an area of zero-separated strings. A run of zeros
// counts as one separator: in "ab", two zeros, "cd", k = 1 skips to position 4 and yields "cd".
// The output needs MPDEV_STRING_AREA + 1 bytes, since one string may fill the whole area without a
// terminator.
BOOLEAN MpDevGetSubstring(const CHAR* area, ULONG k, CHAR* out) {
  ULONG pos = 0;
  for (ULONG found = 0; found < k; found++) {
    while (pos < MPDEV_STRING_AREA && area[pos] != '\0') pos++;
    while (pos < MPDEV_STRING_AREA && area[pos] == '\0') pos++;
  }
  // The skipping ran off the end, so there is no k-th string; out is not written in this case.
  if (pos >= MPDEV_STRING_AREA) return FALSE;
  ULONG n = 0;
  while (pos + n < MPDEV_STRING_AREA && area[pos + n] != '\0') n++;
  std::memcpy(out, area + pos, n);
  out[n] = '\0';
  return TRUE;
}

// Returns null while the adapter has no NIC object yet, so callers must test the result.
ol_cvn_softc* MpDevScn(PADAPTER adapter) {
  return adapter != nullptr && adapter->pNic != nullptr ? (ol_cvn_softc*)Hw11GetScn((PNIC)adapter->pNic) : nullptr;
}

// ----- Interpreter --------------------------------------------------------------------------------------------------

NTSTATUS MpDevGenPrivCmd(PADAPTER adapter, const MPDEV_REQUEST* request, MPDEV_REPLY* reply) {
  // The port is used for the whole command: its deletion waits until the command is over.
  MpPortUse use(adapter, Port11ReferencePortByAddress(adapter, request->mac));
  PMP_PORT port = use.get();
  if (port != nullptr) MPDEV_LOG("MPDEV: find dev, port_index(%d), port_type(%d)\n", port->PortNumber, port->PortType);
  // A missing port is only logged at this stage, because adapter commands work without one. The
  // port classes refuse it in the dispatch below.
  if (port == nullptr) {
    const UCHAR* m = request->mac;
    MPDEV_LOG("MPDEV: port based but mac address not found in Adapter.\n");
    MPDEV_LOG("MPDEV: number of ports(%d)\n", adapter->NumberOfPorts);
    MPDEV_LOG("MPDEV: input mac address %02x.%02x.%02x.%02x.%02x.%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  char name[MPDEV_MAX_NAME + 1];
  // The name may fill its field without a terminator, so it is copied by bounded length and
  // terminated here before it is printed or compared.
  size_t name_len = strnlen(request->name, MPDEV_MAX_NAME);
  std::memcpy(name, request->name, name_len);
  name[name_len] = '\0';
  const MPDEV_ARGS* args = &request->args;
  MPDEV_LOG("MPDEV: cmd(%s), valid_ui_count(%d), valid_str_count(%d)\n", name, args->ui_count, args->str_count);
  // The counts come from the request and have not been checked yet, so the loop is also bounded by
  // the array size.
  for (ULONG i = 0; i < args->ui_count && i < MPDEV_MAX_UI; i++) MPDEV_LOG("MPDEV: param[%d]: 0x%08x\n", i, args->param[i]);
  char sub[MPDEV_STRING_AREA + 1];
  // Stops at the first string that is not there, so an overstated str_count ends the loop early.
  for (ULONG i = 0; i < args->str_count && MpDevGetSubstring(args->str, i, sub); i++) {
    MPDEV_LOG("MPDEV: substr[%d]: %s\n", i, sub);
  }
  const mpdev_tool_cmd* row = nullptr;
  for (const mpdev_tool_cmd& r : mpdev_tool_cmds) {
    // Unlike the argument names, the command name is compared without case folding, so it must
    // match the table exactly.
    if (std::strcmp(r.name, name) == 0) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    MPDEV_LOG("MPDEV: command %s not recognize, notice small letters only.\n", name);
    return kNotInTable;
  }
  // The counts must be equal, not merely sufficient: a row that needs two integers refuses three.
  // The handlers do not compare ui_count again, so a new row must state exactly what its handler
  // uses.
  if (args->ui_count != row->ui_count || args->str_count != row->str_count) {
    MPDEV_LOG("MPDEV: supply ui_cnt(%d) substr(%d), need ui_cnt(%d) substr(%d)\n", args->ui_count, args->str_count,
              row->ui_count, row->str_count);
    return STATUS_INVALID_PARAMETER;
  }
  switch (row->cls) {
    case MPDEV_PORT_GET:
      return port != nullptr ? port_ctrl_get_param(port, row->id, args, reply) : STATUS_INVALID_PARAMETER;
    case MPDEV_PORT_SET:
      return port != nullptr ? port_ctrl_set_param(port, row->id, args, reply) : STATUS_INVALID_PARAMETER;
    case MPDEV_ADAPT_GET: return adapt_ctrl_get_param(adapter, row->id, args, reply);
    case MPDEV_ADAPT_SET: return adapt_ctrl_set_param(adapter, row->id, args, reply);
    default: return STATUS_UNSUCCESSFUL;
  }
}

// ----- Port handlers ------------------------------------------------------------------------------------------------

NTSTATUS port_ctrl_get_param(PMP_PORT port, ULONG id, const MPDEV_ARGS* args, MPDEV_REPLY* reply) {
  ieee80211_vap* vap = port->Vap;
  ieee80211_radio* ic = vap != nullptr ? vap->iv_ic : nullptr;
  reply->int_flag = 1;
  auto unsupported = [&]() {
    MPDEV_LOG("MPDEV: %s: command id %d not support.\n", "port_ctrl_get_param", id);
    return Failed(reply, kNotInTable);
  };
  // The port handlers stop at id 112; the ids from 113 up belong to the adapter handlers. A port
  // without a vap can answer nothing, and this check is what lets the cases below use vap freely.
  if (id > 112 || vap == nullptr) return unsupported();
  // Plain parameters are answered before the switch is reached. Command 101 is in the map but is
  // kept out here, so it falls to the default case and is refused: it can be written but not read.
  if (const ParamMap* m = Find(kVapParams, sizeof(kVapParams) / sizeof(kVapParams[0]), id); m != nullptr &&
      id != 101) {
    Integer(reply, wlan_get_param(vap, m->param));
    return STATUS_SUCCESS;
  }
  const ULONG p0 = args->param[0], p1 = args->param[1];
  switch (id) {
    case 0: {
      PCSTR mode = MpDevPhymodeName(wlan_get_bss_phymode(vap));
      // A phy mode without a row in the name table has no text to report, so the read fails.
      if (mode == nullptr) return Failed(reply, STATUS_UNSUCCESSFUL);
      Text(reply, mode, std::strlen(mode));
      return STATUS_SUCCESS;
    }
    case 6:
      Integer(reply, ExSetTimerResolution(0, FALSE));
      return STATUS_SUCCESS;
    case 12:
      // The interval counts as valid only while this flag is set, and write command 12 sets the
      // flag when it stores ic_lintval. Without the flag the read is refused.
      if ((ic->ic_radio_flags & kRadioFlagPowerSave) == 0) {
        MPDEV_LOG("%s :powersave is disabled, listen interval cant be set.\n", "port_ctrl_get_param");
        return Failed(reply, kNotInTable);
      }
      Integer(reply, ic->ic_lintval);
      return STATUS_SUCCESS;
    case 13: Integer(reply, wlan_get_param(vap, 93)); return STATUS_SUCCESS;
    case 14: Integer(reply, (ULONG)wlan_pwrsave_get_state(vap)); return STATUS_SUCCESS;
    case 15: Integer(reply, (ULONG)wlan_pwrsave_get_power_status(vap)); return STATUS_SUCCESS;
    case 19:
    case 20:
    case 21: {
      ULONG value = 0;
      // Commands 19, 20 and 21 select WMM parameters 5, 3 and 2, and the write handler uses the
      // same mapping. The tool's second integer is passed ahead of its first, so the order of p1
      // and p0 matters.
      ULONG param = id == 19 ? 5 : id == 20 ? 3 : 2;
      NTSTATUS s = wlan_get_wmm_param(vap, param, p1, p0, &value);
      if (!NT_SUCCESS(s)) return Failed(reply, s);
      Integer(reply, value);
      return STATUS_SUCCESS;
    }
    case 27: {
      MPDEV_LOG("MPDEV: phytype: %d\n", 0);
      ieee80211_channel* c = wlan_get_bss_channel(vap);
      // IEEE80211_CHAN_ANY is a marker rather than a channel record, so it has to be ruled out
      // along with null before ic_ieee is read.
      if (c == nullptr || c == IEEE80211_CHAN_ANY) return Failed(reply, STATUS_UNSUCCESSFUL);
      Integer(reply, c->ic_ieee);
      return STATUS_SUCCESS;
    }
    case 33: Integer(reply, MPGlobalDebugComponents); return STATUS_SUCCESS;
    case 45: Integer(reply, wlan_get_device_param(ic, 15)); return STATUS_SUCCESS;
    // The reply carries an unsigned word, so a negative reading appears as its two's complement:
    // -60 would be 0xFFFFFFC4.
    case 80: Integer(reply, (ULONG)Hw11GetBssDataRssi(vap)); return STATUS_SUCCESS;
    case 81: Integer(reply, (ULONG)Hw11GetBssRssi(vap)); return STATUS_SUCCESS;
    case 83: Integer(reply, MpDebugLevel()); return STATUS_SUCCESS;
    case 89:
      MPDEV_LOG("iwpriv: Get current channel max power.\n");
      Integer(reply, wlan_get_device_param(ic, 25));
      return STATUS_SUCCESS;
    default:
      return unsupported();
  }
}

// Works in the opposite order to the read handler: the switch comes first and the parameter map is
// the fallback. An id present in both, such as 101, therefore takes its own case, and a case that
// breaks out goes on to the map. The reply is not used.
NTSTATUS port_ctrl_set_param(PMP_PORT port, ULONG id, const MPDEV_ARGS* args, MPDEV_REPLY* reply) {
  ieee80211_vap* vap = port->Vap;
  ieee80211_radio* ic = vap != nullptr ? vap->iv_ic : nullptr;
  auto unsupported = [&]() {
    MPDEV_LOG("MPDEV: %s: command id %d not support.\n", "port_ctrl_set_param", id);
    return STATUS_NOT_SUPPORTED;
  };
  if (id > 112 || vap == nullptr) return unsupported();
  const ULONG p0 = args->param[0], p1 = args->param[1], p2 = args->param[2];
  // Zeroed first, so it is a terminated string even when the request has no string and nothing is
  // copied.
  char str[MPDEV_STRING_AREA + 1] = {};
  if (args->str_count > 0) MpDevGetSubstring(args->str, 0, str);
  ol_cvn_softc* scn = ScnOfRadio(ic);
  wmi_handle* wmi = scn != nullptr ? scn->wmi_handle : nullptr;
  switch (id) {
    case 0: {
      ULONG mode = 0;
      if (!MpDevPhymodeByName(str, &mode)) return STATUS_INVALID_PARAMETER;
      // Modes 11, 12 and 13 are the 2.4-GHz HT40 modes, and the flag has the inverted sense: mode
      // 11 clears it, mode 9 sets it. It is brought up to date before the vap is given the new
      // mode.
      if (mode == 11 || mode == 12 || mode == 13) {
        ic->ic_radio_flags.clear(kRadioFlagNotHt40);
      } else {
        ic->ic_radio_flags.set(kRadioFlagNotHt40);
      }
      return wlan_set_desired_phymode(vap, mode);
    }
    case 4:
    case 5:
      // Zero is refused before the vdev is looked at, so it fails even on a port that has none.
      if (p0 == 0) return STATUS_UNSUCCESSFUL;
      // A port without its data-path vdev has no limits to send yet.
      if (auto* vdev = (ol_txrx_vdev*)port->TxRxVdev; vdev != nullptr) {
        if (id == 4) {
          ol_txrx_vdev_aggr_cfg(vdev, p0);
        } else {
          ol_txrx_aggr_cfg(vdev, p0, 0);
        }
      }
      return STATUS_SUCCESS;
    case 6: {
      PADAPTER adapter = ic != nullptr && ic->ic_osdev != nullptr ? ic->ic_osdev->Adapter : nullptr;
      if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
      // A timer resolution request stays in force until it is released, so the previous one is
      // given back before a new one is made and this command holds at most one. The value is in
      // units of 100 ns: 10000 asks for 1 ms, and 0 only releases.
      if (adapter->TimerResolutionSet) {
        ExSetTimerResolution(0, FALSE);
        adapter->TimerResolutionSet = 0;
      }
      if (p0 != 0) {
        ExSetTimerResolution(p0, TRUE);
        adapter->TimerResolutionSet = 1;
      }
      return STATUS_SUCCESS;
    }
    case 12:
      if ((ic->ic_radio_caps & kRadioCapListenInterval) == 0) return STATUS_NOT_SUPPORTED;
      if (p0 == 0) {
        MPDEV_LOG("MPDEV:listen intval cant be 0.\n");
        return STATUS_INVALID_PARAMETER;
      }
      ic->ic_lintval = (USHORT)p0;
      ic->ic_radio_flags.set(kRadioFlagPowerSave);
      return STATUS_SUCCESS;
    case 13: return (NTSTATUS)wlan_pwrsave_force_sleep(vap, p0 != 0);
    case 14:
      if (p0 > 3) {
        MPDEV_LOG("MPDEV: invalid powersave value:%d\n", p0);
        return STATUS_INVALID_PARAMETER;
      }
      return (NTSTATUS)wlan_set_powersave(vap, p0);
    case 18:
      if ((ic->ic_radio_caps & IEEE80211_C_WMM) == 0) return STATUS_INVALID_PARAMETER;
      ic->ic_wmm_config = (UCHAR)p0;
      wlan_set_param(vap, 51, p0);
      return STATUS_SUCCESS;
    case 19:
    case 20:
    case 21:
      // Only command 21 limits its value, to 0 through 15; the values of 19 and 20 go down
      // unchecked.
      if (id == 21 && p2 > 15) return STATUS_INVALID_PARAMETER;
      return wlan_set_wmm_param(vap, id == 19 ? 5 : id == 20 ? 3 : 2, p1, p0, p2);
    case 22: {
      NTSTATUS s = wlan_set_param(vap, 34, p0);
      // The follow-up steps run only after a successful switch to a non-zero value. In operating
      // mode 1 they also turn power save off and end a forced sleep. Setting 0 later does not undo
      // them, and their own results are not reported.
      if (NT_SUCCESS(s) && p0 != 0) {
        wlan_set_param(vap, 72, 1);
        if (vap->iv_opmode == 1) {
          wlan_set_powersave(vap, 0);
          wlan_pwrsave_force_sleep(vap, FALSE);
        }
      }
      return s;
    }
    case 23:
    case 24: {
      ol_txrx_stats_req req = {};
      if (id == 23) {
        // Values 1 to 4 select bits 0 to 3, so 3 gives 0x4. Zero selects bit 31, 5 selects bit 3
        // and 6 selects bit 4; anything larger gives an empty mask. Values 4 and 5 share bit 3 and
        // differ only in words[1].
        req.upload_mask =
            p0 >= 1 && p0 <= 4 ? 1u << (p0 - 1) : p0 == 0 ? 1u << 31 : p0 == 5 ? 1u << 3 : p0 == 6 ? 1u << 4 : 0;
        if (p0 == 5) req.words[1] = 1;
        req.words[0] = 1;
      } else {
        // Command 24 takes the reset mask itself, not an index as command 23 does.
        req.reset_mask = p0;
      }
      // A port without a data-path vdev has no statistics to ask for; a request the data path could not send fails.
      if (port->TxRxVdev == nullptr) return STATUS_INVALID_DEVICE_STATE;
      return ol_txrx_fw_stats_get((ol_txrx_vdev*)port->TxRxVdev, &req) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    case 27:
      MPDEV_LOG("MPDEV: phytype: %d\n", 0);
      return (NTSTATUS)Port11SetChannel(port, p0);
    case 33:
      MpLogPrint(0, nullptr, nullptr, "iwpriv: Set host global debug component from %d to %d\n",
                 MPGlobalDebugComponents, p0);
      // The components are stored before the vap's mask is built, because MpBuildVapDebugFlags
      // takes no argument and can reflect the new value only if it is already in place. Only this
      // port's vap receives the new mask.
      MpSetDebugComponents(p0);
      wlan_set_vap_print_mask(vap, MpBuildVapDebugFlags());
      return STATUS_SUCCESS;
    case 83:
      MpLogPrint(0, nullptr, nullptr, "iwpriv: Set host global debug level from %d to %d\n", MpDebugLevel(), p0);
      MpSetDebugLevel(p0);
      return STATUS_SUCCESS;
    case 84: {
      ULONG level = 0;
      if (!MpDevDbglogLevelByName(str, &level)) return STATUS_INVALID_PARAMETER;
      // The name is checked first, so an unknown level fails even without a firmware command
      // handle. With a known name and no handle there is nothing to send and the command counts as
      // done.
      if (wmi == nullptr) return STATUS_SUCCESS;
      MPDEV_LOG("iwpriv: Set fw log level to %d\n", level);
      return dbglog_set_log_lvl(wmi, level) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    case 85:
    case 86: {
      ULONG module = 0;
      if (!MpDevDbglogModuleByName(str, &module)) return STATUS_INVALID_PARAMETER;
      if (wmi == nullptr) return STATUS_SUCCESS;
      // Commands 85 and 86 differ only in this switch, 85 for on and 86 for off. Commands 87 and
      // 88 do the same for a vap id given as a number.
      BOOLEAN on = id == 85;
      MPDEV_LOG("iwpriv: Set fw module log enable: module id=%s, value=%d, enable=%d", str, module, on);
      return dbglog_module_log_enable(wmi, module, on) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    case 87:
    case 88:
      if (wmi == nullptr) return STATUS_SUCCESS;
      MPDEV_LOG("iwpriv: Set fw vap log enable: vap id=%d, enable=%d\n", p0, id == 87);
      return dbglog_vap_log_enable(wmi, p0, id == 87) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case 45: return wlan_set_device_param(ic, 15, p0);
    case 89: {
      MPDEV_LOG("iwpriv: Set current channel max power to %d\n", p0);
      NTSTATUS s = wlan_set_device_param(ic, 25, p0);
      // Both templates are refreshed whenever the vap has a BSS node, whatever the parameter write
      // returned. The command's status is still that of the write.
      if (vap->iv_bss != nullptr) {
        MPDEV_LOG("iwpriv: wlan_set_beacon_template\n");
        MPDEV_LOG("iwpriv: wlan_set_prob_resp_template\n");
        ieee80211_beacon_template_update(vap->iv_bss);
        ieee80211_prb_rsp_template_update(vap->iv_bss);
      }
      return s;
    }
    case 101:
      MPDEV_LOG("iwpriv: Set SMPS mode, value=%d\n", p0);
      return wlan_set_param(vap, 172, p0);
    case 102: {
      MPDEV_LOG("iwpriv: Set SMPS param, param=%d, value=%d\n", p0, p1);
      ieee80211_radio* radio = vap->iv_ic;
      // The SMPS operation is an optional function pointer of the radio, so it is tested before
      // the call.
      if (radio == nullptr || radio->ic_sta_smps_param == nullptr) return STATUS_NOT_SUPPORTED;
      return radio->ic_sta_smps_param(vap, p0, p1);
    }
    // Commands 111 and 112 only add a log line here and then break out to the map, which sends
    // them to parameters 176 and 177.
    case 111: MPDEV_LOG("iwpriv: Set PS Zpower mode, value=%d\n", p0); break;
    case 112: MPDEV_LOG("iwpriv: Set PS Zpower PS count, value=%d\n", p0); break;
    default: break;
  }
  // Commands without special steps arrive here: command 7, for example, writes p0 to vap parameter
  // 130. An id that is not in the map either is unsupported.
  const ParamMap* m = Find(kVapParams, sizeof(kVapParams) / sizeof(kVapParams[0]), id);
  if (m == nullptr || id == 18) return unsupported();
  return wlan_set_param(vap, m->param, p0);
}

// ----- Adapter handlers ---------------------------------------------------------------------------------------------

namespace {

// Borrowed pointers that an adapter command works with. They may be used only after Parts has
// returned TRUE; on FALSE some of them can be null.
struct AdapterParts {
  ol_cvn_softc* scn;
  NIC_DEV* osdev;
  hif_sc* sc;
};

BOOLEAN Parts(PADAPTER adapter, PCSTR who, AdapterParts* p) {
  p->scn = MpDevScn(adapter);
  p->osdev = adapter != nullptr && adapter->pNic != nullptr ? ((PNIC)adapter->pNic)->sc_osdev : nullptr;
  p->sc = p->osdev != nullptr ? p->osdev->offload_hif : nullptr;
  // The order of the tests matters: sc is non-null only when osdev is, so RegisterBase is read
  // through a valid pointer. A missing register mapping refuses every adapter command, including
  // those that touch no register.
  if (p->scn == nullptr || p->sc == nullptr || p->osdev->RegisterBase == nullptr) {
    MPDEV_LOG("MPDEV: %s, invalid poiters.\n", who);
    return FALSE;
  }
  return TRUE;
}

// Reads one 32-bit word of target memory through the diagnostic window. The address must be a
// multiple of 4: 0x1004 is accepted, 0x1006 is refused before the device is touched.
NTSTATUS TargetRead(ol_cvn_softc* scn, ULONG address, PULONG value) {
  if (address % 4 != 0) return STATUS_INVALID_PARAMETER;
  return HIFDiagRead32(scn->hif_device, address, value) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Has the same alignment rule as TargetRead, and likewise turns any non-zero result of the bus
// layer into STATUS_UNSUCCESSFUL.
NTSTATUS TargetWrite(ol_cvn_softc* scn, ULONG address, ULONG value) {
  if (address % 4 != 0) return STATUS_INVALID_PARAMETER;
  return HIFDiagWrite32(scn->hif_device, address, value) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

// The configuration map is tried first and the switch handles the rest, so a new case must not use
// an id that the map already holds. int_flag is set on entry, which is why each failure goes
// through Failed.
NTSTATUS adapt_ctrl_get_param(PADAPTER adapter, ULONG id, const MPDEV_ARGS* args, MPDEV_REPLY* reply) {
  AdapterParts p;
  reply->int_flag = 1;
  if (!Parts(adapter, "adapt_ctrl_get_param", &p)) return Failed(reply, STATUS_UNSUCCESSFUL);
  ieee80211_radio* ic = &p.scn->radio;
  const ULONG p0 = args->param[0];
  if (const ParamMap* m = Find(kConfigParams, sizeof(kConfigParams) / sizeof(kConfigParams[0]), id); m != nullptr) {
    if (id == 49) MPDEV_LOG("MPDEV: get ani level for OFDM \n");
    if (id == 50) MPDEV_LOG("MPDEV: get ani level for CCK \n");
    if (id == 122) MPDEV_LOG("MPDEV: get current ctl \n");
    ULONG value = 0;
    LONG r = (LONG)ol_cvn_get_config_param(p.scn, (int)m->param, &value);
    if (r != 0) return Failed(reply, Status(r));
    Integer(reply, value);
    return STATUS_SUCCESS;
  }
  switch (id) {
    case 30: {
      ULONG value = 0;
      NTSTATUS s = TargetRead(p.scn, p0, &value);
      if (!NT_SUCCESS(s)) return Failed(reply, s);
      Integer(reply, value);
      return STATUS_SUCCESS;
    }
    case 31: {
      MPDEV_LOG("Read PCI CFG address 0x%08x\n", p0);
      // Configuration space is read as one aligned 32-bit word, and all four of its bytes must lie
      // in the range that the check admits.
      if (p0 % 4 != 0 || !diag_pci_range_ok(p0, 4)) return Failed(reply, STATUS_INVALID_PARAMETER);
      ULONG value = 0;
      NdisMGetBusData(p.osdev->NdisHandle, PCI_WHICHSPACE_CONFIG, p0, &value, 4);
      Integer(reply, value);
      return STATUS_SUCCESS;
    }
    case 32:
      // Only the low 32 bits of the mapped base are logged; the cast drops the rest on a 64-bit
      // system.
      MPDEV_LOG("MPDEV: hif_sc->mem 0x%08x, Offset 0x%x\n", (ULONG)(ULONG_PTR)p.osdev->RegisterBase, p0);
      // The offset is checked before the access because a read outside the mapping would be a
      // kernel fault rather than an error status.
      if (!diag_reg_offset_ok(p.osdev, p0)) return Failed(reply, STATUS_INVALID_PARAMETER);
      Integer(reply, diag_reg_read(p.osdev, p0));
      return STATUS_SUCCESS;
    case 51: {
      UCHAR iso[3];
      wlan_get_country_iso(ic, (CHAR*)iso);
      // The country code is handed over as exactly three bytes without relying on a terminator;
      // Text adds one.
      Text(reply, (PCSTR)iso, 3);
      return STATUS_SUCCESS;
    }
    case 108:
      Integer(reply, kHostBuildVersion);
      return STATUS_SUCCESS;
    case 116: {
      auto* g3 = (MpConfigGroup3*)MpGetConfigGroup(adapter, MP_REG_GROUP_PROTOCOL);
      if (g3 == nullptr || g3->gAntennaDiversity == 0) return STATUS_SUCCESS;
      MPDEV_LOG("MPDEV: get antenna diverisity \n");
      ULONG value = 0;
      // Antenna diversity is read from parameter 81 but written to parameter 80. A row of the map
      // holds one number for both directions, so this pair is handled by cases 116 and 115.
      LONG r = (LONG)ol_cvn_get_config_param(p.scn, 81, &value);
      if (r != 0) return Failed(reply, Status(r));
      Integer(reply, value);
      return STATUS_SUCCESS;
    }
    case 117: {
      MPDEV_LOG("MPDEV: get ANI register \n");
      ULONG value = 0;
      // Reads the register itself rather than a configuration parameter, so the answer is what the
      // hardware holds now.
      NTSTATUS s = TargetRead(p.scn, BB_ANI_REG, &value);
      if (!NT_SUCCESS(s)) return Failed(reply, s);
      Integer(reply, value);
      return STATUS_SUCCESS;
    }
    default:
      MPDEV_LOG("MPDEV: %s: not match command id.\n", "adapt_ctrl_get_param");
      return Failed(reply, STATUS_NOT_SUPPORTED);
  }
}

// Map first, then the switch, as in the adapter read handler. The parameter setter takes a
// pointer, hence the local copies of p0 made before such calls.
NTSTATUS adapt_ctrl_set_param(PADAPTER adapter, ULONG id, const MPDEV_ARGS* args, MPDEV_REPLY* reply) {
  AdapterParts p;
  if (!Parts(adapter, "adapt_ctrl_set_param", &p)) return STATUS_UNSUCCESSFUL;
  ieee80211_radio* ic = &p.scn->radio;
  const ULONG p0 = args->param[0], p1 = args->param[1], p2 = args->param[2];
  char str[MPDEV_STRING_AREA + 1] = {};
  if (args->str_count > 0) MpDevGetSubstring(args->str, 0, str);
  if (const ParamMap* m = Find(kConfigParams, sizeof(kConfigParams) / sizeof(kConfigParams[0]), id); m != nullptr) {
    if (id == 103) MPDEV_LOG("iwpriv: Set chatter mode, value=%d\n", p0);
    ULONG value = p0;
    return Status((LONG)ol_cvn_set_config_param(p.scn, (int)m->param, &value));
  }
  switch (id) {
    case 30: return TargetWrite(p.scn, p0, p1);
    case 31:
      MPDEV_LOG("Write PCI CFG address 0x%x = 0x%x\n", p0, p1);
      // The same limits as for the read: a multiple of 4, with the whole word inside the admitted
      // range.
      if (p0 % 4 != 0 || !diag_pci_range_ok(p0, 4)) return STATUS_INVALID_PARAMETER;
      NdisMSetBusData(p.osdev->NdisHandle, PCI_WHICHSPACE_CONFIG, p0, (PVOID)&p1, 4);
      return STATUS_SUCCESS;
    case 32:
      MPDEV_LOG("MPDEV: Set 0x%x = 0x%x\n", p0, p1);
      if (!diag_reg_offset_ok(p.osdev, p0)) return STATUS_INVALID_PARAMETER;
      diag_reg_write(p.osdev, p0, p1);
      return STATUS_SUCCESS;
    case 51: return wlan_set_countrycode(ic, str, 0, 0);
    case 54: return wmi_unified_test_recovery_send(adapter, p0, p1);
    // The same forced hang as command 54, with the delay fixed at 0.
    case 123: return wmi_unified_test_recovery_send(adapter, p0, 0);
    case 55: {
      // The register's address depends on the chip: device ids 0x3E and 0x41 have it at 0x18048,
      // the others at 0x28048.
      ULONG address = p.osdev->DeviceId == 0x3E || p.osdev->DeviceId == 0x41 ? 0x18048u : 0x28048u;
      ULONG value = 0;
      NTSTATUS s = TargetRead(p.scn, address, &value);
      if (!NT_SUCCESS(s)) return s;
      // Changes bit 7 alone and keeps the other bits, which is why the word is read first: 0x15
      // becomes 0x95 when p0 is 1. Any other p0, 2 included, clears the bit.
      value = p0 == 1 ? value | 0x80u : value & ~0x80u;
      return TargetWrite(p.scn, address, value);
    }
    case 78:
      MpSetOidSetBar(p0);
      return STATUS_SUCCESS;
    case 79:
      // The tool names the status; only success or an error status can complete the request.
      if (p0 == 0) return STATUS_SUCCESS;
      // Example: 0xC000000D is returned unchanged, while 0x00000103, STATUS_PENDING, becomes
      // STATUS_UNSUCCESSFUL.
      if (p0 == 0xFFFFFFFFu || p0 < 0xC0000000u) return STATUS_UNSUCCESSFUL;
      return (NTSTATUS)p0;
    case 109:
      MPDEV_LOG("iwpriv: Dump FW memory \n");
      // A dump that is running or already taken is kept: the command reports success and does not
      // start another.
      if (MpAdapterTestStatus(adapter, MP_ADAPTER_DUMP_RUNNING | MP_ADAPTER_DUMPED)) {
        MPDEV_LOG("%s:Target already dumpped, skip dumpping target\n", "adapt_ctrl_set_param");
        return STATUS_SUCCESS;
      }
      wmi_unified_pdev_set_param(p.scn->wmi_handle, 25, 0);
      // Set before the wait, so that a request arriving while this one waits or dumps can see it
      // and return early.
      MpAdapterSetStatus(adapter, MP_ADAPTER_DUMP_RUNNING);
      // Waits without a time limit, so the command must run below dispatch level. The mutex
      // belongs to the thread that acquired it, and that same thread has to release it.
      KeWaitForSingleObject(&adapter->DumpMutex, Executive, KernelMode, FALSE, nullptr);
      ol_cvn_dump_target_ext(adapter, 0, 1);
      KeReleaseMutex(&adapter->DumpMutex, FALSE);
      MpAdapterClearStatus(adapter, MP_ADAPTER_DUMP_RUNNING);
      // Puts back pdev parameter 25, which was set to 0 for the length of the dump. An early
      // return added between the two calls would leave it at 0.
      wmi_unified_pdev_set_param(p.scn->wmi_handle, 25, 1);
      return STATUS_SUCCESS;
    case 113: {
      MpLogPrint(0, "OL", nullptr, "%s, Set MAS to %s\n", "adapt_ctrl_set_param", p0 != 0 ? "enable" : "disable");
      ULONG r = wmi_unified_pdev_enable_disable_adaptive_ocs(p.scn->wmi_handle, p0 != 0);
      if (r != 0) {
        MpLogPrint(0, "OL", nullptr, "%s:Warning failed to call wmi_unified_pdev_enable_disable_adaptive_ocs \n",
                   "adapt_ctrl_set_param");
      }
      return r == 0 ? STATUS_SUCCESS : Status((LONG)r);
    }
    case 114: {
      MpLogPrint(0, "OL", nullptr, "%s, Disable MAS first\n", "adapt_ctrl_set_param");
      // Adaptive scheduling is switched off before a fixed quota is sent. A failure here is logged
      // and does not stop the quota from being tried.
      ULONG off = wmi_unified_pdev_enable_disable_adaptive_ocs(p.scn->wmi_handle, 0);
      if (off != 0) {
        MpLogPrint(0, "OL", nullptr,
                   "%s:Warning failed to call wmi_unified_pdev_enable_disable_adaptive_ocs to disable MAS\n",
                   "adapt_ctrl_set_param");
      }
      MpLogPrint(0, "OL", nullptr, "%s: Set MAS time quota, ch1=%d Mhz, time=%d, ch2=%d Mhz, time=%d\n",
                 "adapt_ctrl_set_param", p0, p2, p1, 100 - p2);
      // p2 is the first channel's share in percent and the second gets the rest: 30 gives 30 and
      // 70. With 0 or 100 one channel would get no time, and above 100 the unsigned subtraction
      // would wrap, so none of these is sent.
      if (p2 >= 1 && p2 <= 99) return (NTSTATUS)wlan_set_chan_time_quota(ic, p0, p2, p1, 100 - p2);
      MpLogPrint(0, "OL", nullptr,
                 "%s: Warning fail, channel's time quota is not correct (%d), should be in the 0 ~ 100\n",
                 "adapt_ctrl_set_param", p2);
      return off == 0 ? STATUS_SUCCESS : Status((LONG)off);
    }
    case 115: {
      auto* g3 = (MpConfigGroup3*)MpGetConfigGroup(adapter, MP_REG_GROUP_PROTOCOL);
      // Without the configuration group, or with diversity turned off in it, the command succeeds
      // and changes nothing.
      if (g3 == nullptr || g3->gAntennaDiversity == 0) return STATUS_SUCCESS;
      MPDEV_LOG("MPDEV: set antenna diverisity input param0 0x%x\n", p0);
      ULONG value = p0;
      return Status((LONG)ol_cvn_set_config_param(p.scn, 80, &value));
    }
    case 118: {
      MPDEV_LOG("MPDEV: set ANI register: input param0 0x%x\n", p0);
      NTSTATUS s = TargetWrite(p.scn, BB_ANI_REG, p0);
      // Parameter 82 is given the value only after the register took it, so a failed write leaves
      // it alone. The status returned is that of the register write.
      if (NT_SUCCESS(s)) {
        ULONG value = p0;
        ol_cvn_set_config_param(p.scn, 82, &value);
      }
      return s;
    }
    case 120:
      // The file is read from the drivers directory: a path of the tool's choosing is refused.
      if (!PlainFileName(str)) return STATUS_INVALID_PARAMETER;
      if (ic->ic_download_ctl_bin == nullptr) return STATUS_NOT_SUPPORTED;
      // Goes through CtlStatus rather than Status, because this download can also answer 14, which
      // Status would let through as a success.
      return CtlStatus((ULONG)ic->ic_download_ctl_bin(ic, str));
    case 107:
      MPDEV_LOG("iwpriv: PRIV_SPECTRAL_PARAM,param=%u,value=%u\n", p0, p1);
      return STATUS_SUCCESS;
    default:
      MPDEV_LOG("MPDEV: %s: command id %d not support.\n", "adapt_ctrl_set_param", id);
      return STATUS_NOT_SUPPORTED;
  }
}

// ----- Forced hang --------------------------------------------------------------------------------------------------

NTSTATUS wmi_unified_test_recovery_send(PADAPTER adapter, ULONG type, ULONG delay) {
  // Hang types 1 to 6 are accepted. The check precedes the allocation, so a refused type has no
  // buffer to give back.
  if (type < 1 || type > 6) {
    MPDEV_LOG("MPDEV: not valid hang type:%d\n", type);
    return STATUS_INVALID_PARAMETER;
  }
  ol_cvn_softc* scn = MpDevScn(adapter);
  wmi_buf_t buf = scn != nullptr ? wmi_buf_alloc(scn->wmi_handle, 12) : nullptr;
  // A missing device context and a failed allocation both end here and give the same status.
  if (buf == nullptr) {
    MPDEV_LOG("%s: wmi_buf_alloc failed\n", "wmi_unified_test_recovery_send");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The header's length of 8 covers the two words after it, type and delay, and not the 4-byte
  // header itself; the whole message is 12 bytes, the size allocated above. A field added here
  // must change both numbers.
  ULONG cmd[3] = {WMITLV_SET_HDR(0x98, 8), type, delay};
  std::memcpy(buf->data, cmd, sizeof(cmd));
  ULONG status = wmi_unified_cmd_send(scn->wmi_handle, buf, sizeof(cmd), WMI_FORCE_FW_HANG_CMDID);
  // WMI_REFUSED is translated explicitly; any other non-zero result is passed on as the status.
  return status == 0 ? STATUS_SUCCESS : status == WMI_REFUSED ? STATUS_UNSUCCESSFUL : (NTSTATUS)status;
}
