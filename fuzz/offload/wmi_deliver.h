// What the offload fuzz targets share: one WMI event, its id and TLV block, through the WMI receive routine as HTC
// would hand it over.
#pragma once

#include <cstdint>
#include <cstring>

#include "offload/wmi_unified.h"

namespace olfuzz {

inline void DeliverWmiEvent(wmi_handle* wmi, ULONG id, const uint8_t* block, size_t size) {
  const size_t length = 4 + size;
  auto* message = new uint8_t[length];
  message[0] = (uint8_t)id;
  message[1] = (uint8_t)(id >> 8);
  message[2] = (uint8_t)(id >> 16);
  message[3] = 0;
  if (size != 0) std::memcpy(message + 4, block, size);
  wbuf buf = {};
  buf.type = WBUF_NONE;
  buf.head = buf.data = message;
  buf.length = buf.size = (ULONG)length;
  HTCPacketDesc packet = {};
  packet.pNetBuf = &buf;
  wmi_control_rx(wmi, &packet);
  delete[] message;
}

}  // namespace olfuzz
