// Fuzz target: the firmware's management receive event (and its channel-switch report) through the WMI receive
// routine, offload control's handlers and the 802.11 receive path, with random frames inside well-formed events.
// Byte 0: bit 0 the channel-switch report with the rest as its TLV block; bit 1 the rest as a management receive
// event's TLV block as it stands; otherwise bytes 1 to 8 fill the event's header (channel from a table that holds an
// unknown one, SNR, status, four chain RSSI bytes, phy mode), bit 2 of byte 0 makes the stated length longer than
// the frame, and the rest is the frame.
#include "fuzz/fuzz_support.h"
#include "fuzz/offload/frames_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  olfuzz::World* w = olfuzz::Setup();
  vkfuzz::Input input;
  if (size < 1 || size > 2400) return 0;
  if (data[0] & 0x1) {
    olfuzz::Deliver(w, WMI_CSA_HANDLING_EVENTID, data + 1, size - 1);
  } else if (data[0] & 0x2) {
    olfuzz::Deliver(w, WMI_MGMT_RX_EVENTID, data + 1, size - 1);
  } else if (size >= 9) {
    static const ULONG kChannels[] = {1, 6, 11, 13, 36, 14, 200, 0};
    const uint8_t* h = data + 1;
    const size_t frame = size - 9;
    const size_t padded = (frame + 3) & ~size_t(3);
    auto* block = new uint8_t[64 + padded]();
    size_t at = olfuzz::PutTlv(block, 44, 52);
    const ULONG stated = (ULONG)frame + ((data[0] & 0x4) ? h[7] : 0u);
    const ULONG fixed[13] = {kChannels[h[0] % 8], h[1], 1000, (ULONG)(h[6] % 16), stated, h[2], h[3], h[4], h[5],
                             0x80, 0, 0, 0};
    std::memcpy(block + at, fixed, sizeof(fixed));
    at += sizeof(fixed);
    at += olfuzz::PutTlv(block + at, WMITLV_TAG_ARRAY_BYTE, (ULONG)padded);
    if (frame != 0) std::memcpy(block + at, data + 9, frame);
    olfuzz::Deliver(w, WMI_MGMT_RX_EVENTID, block, at + padded);
    delete[] block;
  }
  olfuzz::DropNewNodes(w);
  return 0;
}
