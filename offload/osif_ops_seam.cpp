// seam: filled by the static osif operation table of offload control. Until it lands this stand-in holds the entries
// the NIC layer's accessors call, as the table gives them: the cipher answer (every cipher supported), the radio
// states in the device handle's radio flags (bit 23 hardware, bit 24 software), the key-cache size 32, the surprise
// removal that marks the target gone, and the shared stubs of the empty operations; every other slot is empty.
#include "core/seam_recorder.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_softc.h"

namespace {

constexpr ULONG kHwRadioOn = 0x00800000u;
constexpr ULONG kSwRadioOn = 0x01000000u;

ULONG stub_return_zero(cvn_dev*) { return 0; }
ULONG stub_return_zero_u(cvn_dev*, ULONG) { return 0; }
ULONG stub_return_32(cvn_dev*) { return 32; }
VOID stub_noop(cvn_dev*) {}
PVOID stub_return_null(cvn_dev*) { return nullptr; }
PVOID stub_return_null_u(cvn_dev*, ULONG) { return nullptr; }
ULONG stub_return_arg3(cvn_dev*, ULONG, ULONG value) { return value; }
NDIS_STATUS stub_return_zero_5(cvn_dev*, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }
NDIS_STATUS stub_return_zero_4(cvn_dev*, ULONG, ULONG, ULONG, ULONG) { return 0; }
ULONG cipher_nop_ok(cvn_dev*, ULONG) { return 1; }
ULONG get_sw_radio_state(cvn_dev* dev) { return (dev->radio_flags & kSwRadioOn) ? 1 : 0; }
ULONG get_hw_radio_state(cvn_dev* dev) { return (dev->radio_flags & kHwRadioOn) ? 1 : 0; }
VOID set_sw_radio_state(cvn_dev* dev, UCHAR state) {
  dev->radio_flags = (dev->radio_flags & ~kSwRadioOn) | ((state & 1u) ? kSwRadioOn : 0);
}
VOID flush_pending_frames(cvn_dev*) { MpSeamCall("ol_cvn_flush_pending_frames", 0); }
VOID surprise_removed(ol_cvn_softc* scn) {
  if (scn != nullptr) ol_cvn_set_target_status(scn, OL_TARGET_STATUS_HALTED);
}
ULONG get_device_counters(ol_cvn_softc* scn, ULONGLONG* out) {
  if (scn == nullptr) return 0;
  for (int i = 0; i < 5; i++) out[i] = 0;
  return 1;
}

struct Table {
  PVOID slots[257] = {};
  Table() {
    slots[0] = (PVOID)stub_return_zero_u;
    slots[1] = (PVOID)stub_return_zero_u;
    slots[2] = (PVOID)cipher_nop_ok;
    slots[40] = (PVOID)stub_return_zero;
    slots[45] = (PVOID)flush_pending_frames;
    slots[70] = (PVOID)stub_return_zero_5;
    slots[74] = (PVOID)stub_noop;
    slots[75] = (PVOID)stub_noop;
    slots[83] = (PVOID)stub_return_32;
    slots[84] = (PVOID)get_sw_radio_state;
    slots[85] = (PVOID)get_hw_radio_state;
    slots[86] = (PVOID)set_sw_radio_state;
    slots[103] = (PVOID)stub_return_zero_4;
    slots[106] = (PVOID)surprise_removed;
    slots[109] = (PVOID)stub_return_null_u;
    slots[111] = (PVOID)stub_return_null;
    slots[112] = (PVOID)stub_return_null;
    slots[181] = (PVOID)stub_return_zero_u;
    slots[183] = (PVOID)stub_return_zero_5;
    slots[184] = (PVOID)stub_return_zero_5;
    slots[192] = (PVOID)get_device_counters;
    slots[194] = (PVOID)stub_return_zero_u;
    slots[220] = (PVOID)stub_return_zero_5;
    slots[235] = (PVOID)stub_return_zero_u;
    slots[236] = (PVOID)stub_return_arg3;
    slots[256] = (PVOID)stub_noop;
  }
};
const Table kTable;

}  // namespace

const PVOID* const ol_cvn_osif_ops = kTable.slots;
