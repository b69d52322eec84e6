// Tracing events of the management frames that start or end an association, through the driver's provider.
#include "core/driver_entry.h"
#include "umac/mgmt/mgmt_frame.h"

// Writes one event made of the vap and node pointers as 64-bit ids, two addresses, then up to
// three 16-bit values. Descriptors hold only addresses, so the locals must live until EtwWrite
// returns.
void mgmt_trace_frame(const EVENT_DESCRIPTOR* event, ieee80211_vap* vap, ieee80211_node* ni, const UCHAR* a,
                      const UCHAR* b, const USHORT* values, ULONG count) {
  if (!MpEtwEventIsEnabled(event->Id) || MpEtwRegHandle == 0) return;
  constexpr ULONG kMaxValues = 3;
  if (count > kMaxValues) count = kMaxValues;
  const ULONGLONG vap_id = (ULONGLONG)(ULONG_PTR)vap;
  const ULONGLONG node_id = (ULONGLONG)(ULONG_PTR)ni;
  // Stands in for a null address, so the later fields keep their offsets.
  static const UCHAR kNone[IEEE80211_ADDR_LEN] = {};
  EVENT_DATA_DESCRIPTOR data[4 + kMaxValues];
  EventDataDescCreate(&data[0], &vap_id, sizeof(vap_id));
  EventDataDescCreate(&data[1], &node_id, sizeof(node_id));
  EventDataDescCreate(&data[2], a != nullptr ? a : kNone, IEEE80211_ADDR_LEN);
  EventDataDescCreate(&data[3], b != nullptr ? b : kNone, IEEE80211_ADDR_LEN);
  // With count 1 the reason lands in data[4] and five descriptors are written.
  for (ULONG i = 0; i < count; ++i) EventDataDescCreate(&data[4 + i], &values[i], sizeof(USHORT));
  EtwWrite(MpEtwRegHandle, event, nullptr, 4 + count, data);
}
