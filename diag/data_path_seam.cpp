// seam: filled by the data path (diag/diag_neighbours.h). Until it lands, the data-path device is a record a test
// makes here: its event subscriber lists (the packet-log messages the target sends are delivered to them, as the
// data path's target-to-host path will), its packet-log device pointer, its transmit descriptors with their frames,
// and recordings of the throttle, aggregation and statistics calls.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/seam_recorder.h"
#include "diag/diag_neighbours.h"
#include "diag/seam_control.h"

namespace vk::seams::diag {
namespace {

// Both vectors own their bytes. diag_seam_tx_desc_find hands out pointers into them, so those
// pointers last until AddTxDesc reuses the id or ResetDataPath drops the record.
struct FakeTxDesc {
  std::vector<UCHAR> frame;
  std::vector<UCHAR> header;
};

struct FakePdev {
  // One list head per event id, indexed by the id minus WDI_EVENT_TX_STATUS. The + 1 gives
  // WDI_EVENT_LAST a slot of its own.
  wdi_event_subscribe* lists[WDI_EVENT_LAST - WDI_EVENT_TX_STATUS + 1] = {};
  PVOID pktlog_dev = nullptr;
  std::map<USHORT, std::unique_ptr<FakeTxDesc>> descs;
};

// Recursive because AddTxDesc, Subscribers and others hold it while they call Of, which takes it
// again; a plain mutex would deadlock there.
std::recursive_mutex g_lock;
// Held through unique_ptr so that a record keeps its address when the vector grows: that address
// is the handle NewPdev returns and Of compares.
std::vector<std::unique_ptr<FakePdev>> g_pdevs;
// The stand-in's lists for a data-path record it did not make (the real data path's, on an opened adapter): kept
// beside that record, never written into it.
std::map<PVOID, std::unique_ptr<FakePdev>> g_beside;
std::vector<DutyCycleCall> g_duty;
std::vector<std::vector<ULONG>> g_stats;
std::vector<std::pair<ULONG, ULONG>> g_aggr;  // (kind 0 A-MSDU / 1 A-MPDU, limit)

// Resolves a handle by address alone. Records from NewPdev are tried first; any other pointer is
// used as a map key and not dereferenced, and gets an empty record on first use. The result is
// therefore not null.
FakePdev* Of(PVOID pdev) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  for (const auto& made : g_pdevs) {
    if (made.get() == pdev) return made.get();
  }
  std::unique_ptr<FakePdev>& beside = g_beside[pdev];
  if (beside == nullptr) beside = std::make_unique<FakePdev>();
  return beside.get();
}

}  // namespace

PVOID NewPdev() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_pdevs.push_back(std::make_unique<FakePdev>());
  return g_pdevs.back().get();
}

void AddTxDesc(PVOID pdev, USHORT id, const std::vector<UCHAR>& frame, const std::vector<UCHAR>& header) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  auto d = std::make_unique<FakeTxDesc>();
  d->frame = frame;
  d->header = header;
  // A second descriptor with the same id replaces the first and frees its bytes.
  Of(pdev)->descs[id] = std::move(d);
}

size_t Subscribers(PVOID pdev, ULONG event) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  size_t n = 0;
  // The event becomes the array index directly, so callers must pass one from WDI_EVENT_TX_STATUS
  // to WDI_EVENT_LAST.
  for (wdi_event_subscribe* s = Of(pdev)->lists[event - WDI_EVENT_TX_STATUS]; s != nullptr; s = s->priv_next) n++;
  return n;
}

// Copies the list under the lock and calls back after releasing it, so a callback may subscribe or
// unsubscribe without disturbing the walk. A record unsubscribed meanwhile is still called and
// must stay alive until this returns.
void Deliver(PVOID pdev, ULONG event, PVOID data) {
  std::vector<wdi_event_subscribe*> subs;
  {
    std::lock_guard<std::recursive_mutex> lk(g_lock);
    for (wdi_event_subscribe* s = Of(pdev)->lists[event - WDI_EVENT_TX_STATUS]; s != nullptr; s = s->priv_next) {
      subs.push_back(s);
    }
  }
  for (wdi_event_subscribe* s : subs) s->callback((ol_txrx_pdev*)pdev, event, data);
}

// Returns a copy, as the two getters below do, so a test can read it without the lock while
// further calls are recorded.
std::vector<DutyCycleCall> DutyCycleCalls() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return g_duty;
}
std::vector<std::vector<ULONG>> StatsRequests() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return g_stats;
}
std::vector<std::pair<ULONG, ULONG>> AggregationCalls() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  return g_aggr;
}

// Handles from NewPdev and frames found through them are dead after this. The subscriber records
// belong to whoever subscribed them and are not freed.
void ResetDataPath() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_pdevs.clear();
  g_beside.clear();
  g_duty.clear();
  g_stats.clear();
  g_aggr.clear();
}

}  // namespace vk::seams::diag

using namespace vk::seams::diag;

int diag_seam_wdi_event_sub(PVOID pdev, wdi_event_subscribe* record, ULONG event) {
  if (pdev == nullptr || record == nullptr || event < WDI_EVENT_TX_STATUS || event > WDI_EVENT_LAST) return -1;
  // Asked before the list is touched, so a nonzero answer gives a failed subscription that leaves
  // no trace.
  if (MpSeamCall("wdi_event_sub", 0) != 0) return -1;
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // A reference to the slot itself, so the assignment below changes the list. Records go in at the
  // front: after subscribing A and then B, Deliver calls B first.
  wdi_event_subscribe*& head = Of(pdev)->lists[event - WDI_EVENT_TX_STATUS];
  record->priv_prev = nullptr;
  record->priv_next = head;
  if (head != nullptr) head->priv_prev = record;
  head = record;
  return 0;
}

// Looks the record up by address before using its links, so a record that is not on this event's
// list is left alone and the result is still 0.
int diag_seam_wdi_event_unsub(PVOID pdev, wdi_event_subscribe* record, ULONG event) {
  if (pdev == nullptr || record == nullptr || event < WDI_EVENT_TX_STATUS || event > WDI_EVENT_LAST) return -1;
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  wdi_event_subscribe*& head = Of(pdev)->lists[event - WDI_EVENT_TX_STATUS];
  for (wdi_event_subscribe* s = head; s != nullptr; s = s->priv_next) {
    if (s != record) continue;
    // Without a predecessor the record is the head, and the slot has to move on to the next one.
    if (s->priv_prev != nullptr) s->priv_prev->priv_next = s->priv_next; else head = s->priv_next;
    if (s->priv_next != nullptr) s->priv_next->priv_prev = s->priv_prev;
    s->priv_next = s->priv_prev = nullptr;
    return 0;
  }
  return 0;
}

// The null test comes first because Of would otherwise create a record under the null key.
PVOID diag_seam_pdev_pktlog_dev(PVOID pdev) { return pdev != nullptr ? Of(pdev)->pktlog_dev : nullptr; }
VOID diag_seam_pdev_set_pktlog_dev(PVOID pdev, PVOID pl_dev) {
  if (pdev != nullptr) Of(pdev)->pktlog_dev = pl_dev;
}

// When the id is unknown, out is left as it was. The netbuf handed out is the address of the frame
// vector, not of its bytes; diag_seam_nbuf_data turns it back into data and length.
BOOLEAN diag_seam_tx_desc_find(PVOID pdev, USHORT id, ol_tx_desc_view* out) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  auto it = Of(pdev)->descs.find(id);
  if (it == Of(pdev)->descs.end()) return FALSE;
  out->netbuf = &it->second->frame;
  out->tx_header = it->second->header.data();
  return TRUE;
}

const UCHAR* diag_seam_nbuf_data(PVOID netbuf, PULONG length) {
  auto* frame = (std::vector<UCHAR>*)netbuf;
  *length = (ULONG)frame->size();
  return frame->data();
}

const UCHAR* diag_seam_rx_buf_data(PVOID rxbuf) { return ((const RxBuffer*)rxbuf)->data; }
PVOID diag_seam_rx_buf_next(PVOID rxbuf) { return ((const RxBuffer*)rxbuf)->next; }

// The device argument is ignored, so calls for different devices end up in one list in call order.
VOID diag_seam_tx_throttle_set_duty_cycle_param(PVOID, ULONG param, ULONG value, ULONG level) {
  MpSeamCall("ol_tx_throttle_set_duty_cycle_param", 0);
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_duty.push_back({param, value, level});
}

VOID diag_seam_txrx_vdev_aggr_cfg(PVOID, ULONG limit) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_aggr.push_back({0, limit});
}

// Records the A-MPDU limit under kind 1; the last argument is not kept.
VOID diag_seam_txrx_aggr_cfg(PVOID, ULONG ampdu_limit, ULONG) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_aggr.push_back({1, ampdu_limit});
}

VOID diag_seam_txrx_fw_stats_get(PVOID, const ULONG request[16]) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // Copies all 16 words, so the caller's array need not outlive the call.
  g_stats.emplace_back(request, request + 16);
}
