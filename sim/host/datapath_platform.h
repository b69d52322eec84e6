// The platform's side of the WDI data path, as a peer of the driver's TAL: it initialises and starts the data path
// through the handlers the driver registered, keeps transmit queues of NET_BUFFER_LISTs with their frame metadata,
// initialises each frame's target descriptor, lets the driver dequeue and send, takes transfer and send
// completions and releases each frame once both came (or its transfer failed), takes management frames the driver
// injects and sends them the same way, records pauses, restarts and peers, and confirms peer deletions at once or
// later (a second confirm on request).
//
// Frames come from a pool of NET_BUFFER_LISTs whose buffers the bus space maps once, so that a steady stream of
// frames allocates nothing.
//
// A station port is made as the driver makes one: a station vap created through the 802.11 core (offload control
// gives it its firmware vdev and its data-path vdev) and associated with its access point, whose BSS node becomes a
// firmware peer (the firmware maps it to the host's data path) and a data-path peer. Its port record carries only
// what the data path reads (the view at the record's head) and is registered with the vap's data-path vdev.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "datapath/dp_neighbours.h"
#include "platform/kernel/sim_control.h"
#include "ports/port.h"
#include "platform/ndis/ndis_wdi_data.h"
#include "umac/core/vap.h"

namespace vk::host {

struct DataPathOptions {
  uint8_t port_slots = 4;
  uint32_t frames = 2048;            // frames the platform can hold at once
  uint32_t frame_bytes = 2048;
  bool sync_delete_confirm = true;   // PeerDeleteIndication completes at once (status 0)
  bool record_frames = true;         // keep a record of every finished frame
  uint32_t rx_metadata = 1024;       // metadata records for received frames
};

// A frame the driver indicated.
struct ReceivedFrame {
  uint16_t port = 0;
  uint8_t tid = 0;
  uint32_t flags = 0;                // the indication's flags
  uintptr_t checksum = 0;            // the list's receive checksum word
  uint64_t indication = 0;           // which indication brought it (counted from 1)
  std::vector<uint8_t> bytes;
};

// A station port as the data path sees it (the adapter's port list points at its record), with its vap and the
// vap's data-path vdev.
struct StationPort {
  MP_PORT port;
  MP_PORT_DATAPATH& view() { return *MpPortDataPath(&port); }
  ieee80211_vap* vap;
  ol_txrx_vdev* vdev;
  ULONG number;
  bool owns_vap;  // made by CreateStationPort: the port's deletion deletes the vap
};

// What became of one frame.
struct FrameOutcome {
  uint16_t frame_id = 0;
  bool mgmt = false;
  uint32_t transfers = 0;           // transfer completions
  uint32_t sends = 0;               // send completions
  uint32_t transfer_status = 0;
  uint32_t send_status = 0;
};

struct PauseRecord {
  bool pause;
  uint16_t port;
  uint16_t peer;
  uint32_t tid_mask;
  uint32_t reason;
};

struct PeerRecord {
  uint16_t port;
  uint16_t peer;
  uint8_t mac[6];
  bool deleted;
};

class DataPathPlatform {
 public:
  explicit DataPathPlatform(const DataPathOptions& options = {});
  ~DataPathPlatform();
  DataPathPlatform(const DataPathPlatform&) = delete;
  DataPathPlatform& operator=(const DataPathPlatform&) = delete;

  // ----- The data path (the driver must be loaded and its adapter open) -------------------------------------------
  NDIS_STATUS Initialize(PVOID adapter_context);
  NDIS_STATUS Start(USHORT* descriptors = nullptr);
  void Stop();
  void Deinitialize();
  const NDIS_WDI_DATA_HANDLERS& handlers() const { return handlers_; }
  PVOID context() const { return context_; }
  ol_txrx_pdev* pdev() const { return (ol_txrx_pdev*)context_; }
  const NDIS_WDI_DATA_API& callbacks() const { return api_; }

  // ----- Ports ---------------------------------------------------------------------------------------------------
  // A station port `number` whose vap (the radio's next address) is associated with `bssid`; added to the data
  // path (its self and group peers announced). Null when the vap or its BSS node cannot be created.
  StationPort* CreateStationPort(ULONG number, const uint8_t bssid[6]);
  // A port `number` for a vap the caller made (station or access point) and keeps: registered with the vap's
  // data-path vdev and added to the data path. Null when the number or the vap cannot take a port.
  StationPort* AddPort(ULONG number, ieee80211_vap* vap);
  // Deletes the port from the data path and forgets it; a port CreateStationPort made takes its BSS node and vap
  // with it (the firmware deletes and unmaps the peer). The caller deletes its own vap after this.
  void DeletePort(ULONG number);
  StationPort* port(ULONG number);
  // Installs a pairwise key for the peer `peer_mac` of port `number` in the firmware, as the supplicant's key
  // plumbing does after the handshake: CCMP (16 bytes), or TKIP (32: the key, then the Michael keys of the
  // authenticator's and the supplicant's frames); the driver's status of the command.
  ULONG InstallPairwiseKey(ULONG number, const uint8_t peer_mac[6], const uint8_t* tk, bool tkip = false);
  // Installs a key of port `number` in the firmware: the pairwise key of `peer_mac`, or a group key with its key
  // index (the peer address then names the BSS); CCMP (16 bytes) or TKIP (32); `rsc`: the receive counter the key
  // starts from.
  ULONG InstallKey(ULONG number, const uint8_t peer_mac[6], const uint8_t* material, bool group, uint8_t key_ix,
                   bool tkip = false, uint64_t rsc = 0);

  // ----- Transmit ---------------------------------------------------------------------------------------------------
  // Queues a frame (its bytes as the driver gets them: an 802.11 header and an LLC/SNAP header) on a port after
  // initialising its target descriptor; the driver's status (the frame is not queued unless 0).
  // `parts` splits the frame into that many NET_BUFFERs (at most kMaxParts), each over its own MDL.
  static constexpr uint32_t kMaxParts = 8;
  NDIS_STATUS Queue(uint16_t port, const uint8_t* frame, size_t length, uint8_t ext_tid = 0, uint16_t* frame_id = nullptr,
                    uint32_t checksum_request = 0, uint32_t parts = 1);
  // Lets the driver send every queued frame.
  void Send();
  void Abort(uint16_t port, uint16_t peer);
  // Blocks until every frame the driver accepted was released (false when that took longer than `ms` on the
  // kernel's clock). Simulated time moves on only while the whole world waits, and stops at the release.
  bool WaitReleased(uint32_t ms = 10000);

  std::vector<FrameOutcome> Outcomes();
  uint64_t accepted();
  uint64_t released();
  uint64_t in_flight();
  // Completions for frames the platform did not have with the driver, and second completions of a frame.
  uint64_t stray_completions();
  uint64_t injected();
  void ClearOutcomes();
  // Frame ids of each send completion call, in order.
  std::vector<uint16_t> SendCallSizes();

  // ----- Receive -------------------------------------------------------------------------------------------------
  // What a connect completion does: the driver may indicate from now on.
  void ResumeReceive();
  // Frames taken in each indication are kept (not returned) until ReturnHeld when `hold` is set.
  void HoldReceived(bool hold);
  size_t ReturnHeld();
  // The status written back to the driver by each indication (0: go on; anything else pauses it).
  void SetIndicationStatus(NDIS_STATUS status);
  // Recorded when `record_frames` is set; the counts always.
  std::vector<ReceivedFrame> Received();
  void ClearReceived();
  uint64_t received();
  uint64_t indications();
  uint64_t flush_confirms();
  size_t rx_metadata_in_use();

  // ----- Peers, pauses --------------------------------------------------------------------------------------------
  std::vector<PeerRecord> Peers();
  // Deletions waiting for the platform's confirm (asynchronous mode): (port, peer).
  std::vector<std::pair<uint16_t, uint16_t>> PendingDeletes();
  void ConfirmDelete(uint16_t port, uint16_t peer);
  std::vector<PauseRecord> Pauses();

 private:
  struct Entry {
    PNET_BUFFER_LIST nbl = nullptr;
    PMDL mdl = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t bus = 0;
    WDI_FRAME_METADATA md = {};
    FrameOutcome outcome;
    bool busy = false;
    bool releasing = false;
    PNET_BUFFER extra_nb[kMaxParts] = {};  // the frame's NET_BUFFERs after the first
    PMDL extra_mdl[kMaxParts] = {};
  };
  struct Injected {
    WDI_FRAME_METADATA md = {};
    FrameOutcome outcome;
    bool releasing = false;
  };

  std::unique_ptr<Injected> TakeInjectedLocked(PNET_BUFFER_LIST nbl);
  static VOID Dequeue(NDIS_HANDLE h, ULONG, UCHAR, USHORT, PNET_BUFFER_LIST* out);
  static VOID TransferComplete(NDIS_HANDLE h, ULONG status, PNET_BUFFER_LIST list);
  static VOID SendComplete(NDIS_HANDLE h, ULONG status, USHORT count, PUSHORT ids, ULONG);
  static VOID PauseInd(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG mask, ULONG reason);
  static VOID RestartInd(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG mask, ULONG reason);
  static VOID Inject(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid, PNET_BUFFER_LIST list,
                     ULONG, ULONG, ULONG, ULONG);
  static VOID PeerCreate(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONGLONG mac);
  static VOID PeerDelete(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, PNDIS_STATUS status);
  static VOID RxIndication(NDIS_HANDLE h, ULONG flags, WDI_PORT_ID port, UCHAR tid, ULONG, PNDIS_STATUS status);
  static VOID RxFlushConfirm(NDIS_HANDLE h);
  static PWDI_FRAME_METADATA AllocateMetadata(NDIS_HANDLE h);
  static VOID FreeMetadata(NDIS_HANDLE h, PWDI_FRAME_METADATA list);

  // Notes a completion; true when the frame is now done with (and was not before).
  bool NoteLocked(FrameOutcome& o, bool* releasing, bool transfer, ULONG status);
  void ReleaseData(Entry& e);
  void FreeParts(Entry& e);
  void ReleaseInjected(PNET_BUFFER_LIST nbl);
  void NotifyIfIdleLocked();  // the caller holds lock_

  DataPathOptions options_;
  PVOID adapter_ = nullptr;
  PVOID context_ = nullptr;
  NDIS_WDI_DATA_HANDLERS handlers_ = {};
  NDIS_WDI_DATA_API api_ = {};
  NDIS_HANDLE pool_ = nullptr;
  NDIS_HANDLE nb_pool_ = nullptr;
  std::vector<uint16_t> send_calls_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_;
  std::mutex lock_;
  kernel::Condition idle_;
  PNET_BUFFER_LIST data_head_ = nullptr, data_tail_ = nullptr;
  PNET_BUFFER_LIST mgmt_head_ = nullptr, mgmt_tail_ = nullptr;
  bool dequeue_mgmt_ = false;
  std::mutex send_lock_;  // one send handler at a time: the dequeue answers for the one that runs
  std::map<PNET_BUFFER_LIST, std::unique_ptr<Injected>> injected_;
  std::map<uint16_t, PNET_BUFFER_LIST> injected_by_id_;
  uint16_t next_mgmt_id_ = 0x8000;
  uint64_t accepted_ = 0, released_ = 0, stray_ = 0, injected_count_ = 0;
  std::vector<FrameOutcome> outcomes_;
  std::vector<PeerRecord> peers_;
  std::vector<std::pair<uint16_t, uint16_t>> pending_deletes_;
  std::vector<PauseRecord> pauses_;
  std::map<ULONG, std::unique_ptr<StationPort>> ports_;
  // Receive.
  std::vector<WDI_FRAME_METADATA> rx_md_;
  std::vector<PWDI_FRAME_METADATA> rx_md_free_;
  std::vector<ReceivedFrame> received_frames_;
  std::vector<PNET_BUFFER_LIST> held_;
  bool hold_ = false;
  NDIS_STATUS ind_status_ = NDIS_STATUS_SUCCESS;
  uint64_t received_ = 0, indications_ = 0, flush_confirms_ = 0;
};

}  // namespace vk::host
