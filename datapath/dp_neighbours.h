// What the data path uses of its neighbours: the port layer, the driver core and its own receive side.
#pragma once

#include "datapath/ol_txrx.h"

// ----- Port layer: the port record's fields the data path reads and changes ------------------------------------------
// The port record (ports/port.h) keeps them at its head, in the view below, which the port layer fills when it
// attaches the vap's data-path vdev (Port11AttachVapTxrx) and gives the data path through MpPortDataPath.
// What the monitor path hands the port's receive interface with each frame.
typedef struct _MP_RX_METADATA {
  LONG RssiDbm;
  ULONG RateKbps;
  ULONG PhyMode;
  ULONG ChannelMhz;
  ULONGLONG Timestamp;
} MP_RX_METADATA;
typedef VOID (*MP_PORT_RX_INDICATE)(PVOID Handle, yvf_nbuf_t Frame, const MP_RX_METADATA* Metadata);
typedef struct _MP_PORT_RX_OPS {
  PVOID Slot0;
  PVOID Slot1;
  MP_PORT_RX_INDICATE IndicateFrame;  // slot 2: one frame with its metadata
} MP_PORT_RX_OPS;

typedef struct _MP_PORT_DATAPATH {
  ULONG PortType;                 // 1 station, 2 access point, 3 Wi-Fi Direct device, 5 group owner, 9
  ULONG PortNumber;               // 0xFFFF: none
  ULONG PortState;                // 1 initialising, 2 operational
  UCHAR MacAddress[6];
  PVOID Radio;
  struct ieee80211_vap* Vap;      // null once the vap is deleted
  ol_txrx_vdev* TxRxVdev;         // the data-path vdev handle
  ol_txrx_vdev* TxEntryVdev;      // the transmit entry {vdev, function}
  ol_txrx_tx_fp TxEntry;
  ol_txrx_tx_fp TxEntryNonStd;
  volatile LONG PendingTxData;
  volatile LONG PendingTxMgmt;
  PVOID RxContext;                // the receive side's context of the port
  // The monitor path: frames waiting for the port's receive interface, one caller draining them.
  PADAPTER Adapter;
  NDIS_SPIN_LOCK MonitorLock;
  yvf_nbuf_t MonitorHead;
  yvf_nbuf_t MonitorTail;
  BOOLEAN MonitorDraining;
  PVOID RxHandle;
  const MP_PORT_RX_OPS* RxOps;
} MP_PORT_DATAPATH, *PMP_PORT_DATAPATH;
#define MP_PORT_TYPE_EXTSTA 1u
#define MP_PORT_STATE_OPERATIONAL 2u
// The data path's view at the head of the port record (ports/port_base.cpp).
PMP_PORT_DATAPATH MpPortDataPath(PMP_PORT port);

// The port's receive filter (ports/port_base.cpp): its packet filter (NDIS packet-type bits), the platform's
// multicast list (up to `max` addresses written to `mcast`, their count returned in `count`) and the receive
// context's state pair.
VOID MpPortRxFilterState(PMP_PORT_DATAPATH port, PULONG packet_filter, UCHAR (*mcast)[6], ULONG max, PULONG count,
                         PULONG state_a, PULONG state_b);

// The station role's completion hook of frames the driver built for a port (ports/station.cpp).
VOID StaCcxTxCompleteHook(PNET_BUFFER_LIST chain, ULONG arg2, ULONG arg3, UCHAR completion_flag);

// ----- Driver core (core/hang_check.cpp) ----------------------------------------------------------------------------
// 0xC0230011 outside the running state.
NDIS_STATUS MPProcessCheckForHang(PADAPTER adapter, ULONG flags);

// ----- Receive side of the data path -------------------------------------------------------------------------------
// TAL receive (datapath/tal_rx.cpp).
NDIS_STATUS TalRxInitialize(ol_txrx_pdev* pdev);
VOID TalRxDeinitialize(ol_txrx_pdev* pdev);
VOID osif_tal_rx_deliver_data(PVOID osif_vdev, USHORT peer_local_id, yvf_nbuf_t msdus, UCHAR tid);
VOID TalHandler_RxStop(PVOID ctx, WDI_PORT_ID port, PNDIS_STATUS status);
VOID TalHandler_RxFlush(PVOID ctx, WDI_PORT_ID port);
VOID TalHandler_RxRestart(PVOID ctx, WDI_PORT_ID port);
VOID TalHandler_RxGetMpdus(PVOID ctx, WDI_PORT_ID port, UCHAR tid, PNET_BUFFER_LIST* out);
VOID TalHandler_RxReturnFrames(PVOID ctx, PNET_BUFFER_LIST chain);
LONG TalHandler_RxResume(PVOID ctx);
VOID TalHandler_RxPause(PVOID ctx);
VOID TalHandler_RxThrottle(PVOID ctx, ULONG value);
VOID TalHandler_RxPpduRssi(PVOID ctx, PNET_BUFFER_LIST frame, PUCHAR rssi);

// ----- Receive indications, reorder and delivery (datapath/ol_rx*.cpp) ----------------------------------------------
VOID ol_rx_stamp_test_frame(ol_txrx_pdev* pdev, yvf_nbuf_t msdu);
VOID ol_rx_frag_indication_handler(ol_txrx_pdev* pdev, yvf_nbuf_t msg, ULONG peer_id, ULONG tid);
VOID ol_rx_indication_handler(ol_txrx_pdev* pdev, yvf_nbuf_t msg, ULONG peer_id, ULONG tid, ULONG num_mpdu_ranges);
VOID ol_rx_flush_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid, ULONG start, ULONG end, ULONG action);
VOID ol_rx_addba_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid, ULONG win_sz, ULONG start, ULONG failed);
VOID ol_rx_delba_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid);
// `key_idx`: the group key's index (0..3), or OL_RX_KEY_IDX_UNKNOWN, which starts every group key's numbers over.
VOID ol_rx_sec_ind_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG sec_type, ULONG is_unicast,
                           const UCHAR* michael_key, const UCHAR* rx_pn, ULONG key_idx = OL_RX_KEY_IDX_UNKNOWN);
VOID ol_rx_pn_ind_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid, ULONG start, ULONG end, ULONG count,
                          const UCHAR* list);
VOID ol_rx_offload_deliver_ind_handler(ol_txrx_pdev* pdev, yvf_nbuf_t msg, ULONG count);
VOID ol_rx_in_order_indication_handler(ol_txrx_pdev* pdev, yvf_nbuf_t msg, ULONG peer_id, ULONG tid,
                                       ULONG offload);
VOID ol_rx_peer_state_init(ol_txrx_pdev* pdev, ol_txrx_peer* peer);
// Under the device's receive-queue lock: every frame the peer's windows hold is freed.
VOID ol_rx_peer_queues_cleanup(ol_txrx_peer* peer);
VOID ol_rx_in_order_deliver(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus);
VOID ol_rx_pn_check_and_deliver(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus);
VOID ol_rx_deliver(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus);
VOID ol_rx_discard(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus);

// ----- Monitor receive of the offload layer (offload/ol_rx_monitor.cpp) ------------------------------------------------
VOID osif_rx_monitor(PVOID osif_vdev, yvf_nbuf_t frame, PVOID rx_status);
