// The packet log: per-packet diagnostics of the firmware (transmit, receive and rate-control records) kept in a ring in
// host memory for the tools. The firmware is told what to produce by WMI commands; its messages arrive through the
// data path's event subscriptions and become records with a 12-byte header; the oldest records are overwritten.
#pragma once

#include "diag/diag_neighbours.h"

#define PKTLOG_MAGIC_NUM 0x007607B9u
#define PKTLOG_VERSION 10010u
#define PKTLOG_DEFAULT_BUFSIZE 0x100000
#define PKTLOG_DEFAULT_MASK 0x3Fu
#define PKTLOG_BUF_HEADER_SIZE 20u  // magic, version, read, write and wrap offsets
#define PKTLOG_REC_HEADER_SIZE 12u
#define PKTLOG_TX_IDENTITY_SIZE 12u
#define PKTLOG_TX_CTRL_SIZE 240u    // type 1: identity and 228 payload bytes
#define PKTLOG_TX_DESC_SIZE 412u    // type 3: 28 payload bytes and up to 192 descriptor words
#define PKTLOG_TX_DESC_IDS 192u
#define PKTLOG_RX_DESC_SIZE 248u
#define PKTLOG_RX_TS_OFFSET 88u     // the timestamp lies this far before a received frame's data

// Event kinds (bits of state_mask).
#define PKTLOG_EVENT_TX 0x1u
#define PKTLOG_EVENT_RX 0x2u
#define PKTLOG_EVENT_RCFIND 0x4u
#define PKTLOG_EVENT_RCUPDATE 0x8u

// Log types of records.
#define PKTLOG_TYPE_TX_CTRL 1u
#define PKTLOG_TYPE_TX_STAT 2u
#define PKTLOG_TYPE_TX_MSDU_ID 3u
#define PKTLOG_TYPE_TX_FRM_HDR 4u
#define PKTLOG_TYPE_RX_REMOTE 5u
#define PKTLOG_TYPE_TX_VIRT_ADDR 8u

#pragma pack(push, 1)
typedef struct pktlog_hdr {
  USHORT flags;
  USHORT missed_cnt;
  USHORT log_type;
  USHORT size;
  ULONG timestamp;
} pktlog_hdr;
#pragma pack(pop)
static_assert(sizeof(pktlog_hdr) == PKTLOG_REC_HEADER_SIZE, "a packet-log record header is 12 bytes");

typedef struct ath_pktlog_info {
  PUCHAR buf;            // buffer_size + 20 bytes, or null
  volatile LONG state_mask;
  volatile LONG paused_mask;
  LONG buffer_size;
  KSPIN_LOCK log_lock;
  ULONG start_time[2];   // up-time (ms) when logging was last enabled
} ath_pktlog_info;

struct pktlog_device;
typedef struct pktlog_dev_ops {
  NTSTATUS (*init)(ol_cvn_softc* scn);
  LONG (*enable)(ol_cvn_softc* scn, ULONG mask);
  NTSTATUS (*setsize)(ol_cvn_softc* scn, LONG size);
  LONG (*disable)(ol_cvn_softc* scn);
} pktlog_dev_ops;

typedef struct pktlog_device {
  const pktlog_dev_ops* ops;
  ath_pktlog_info* pl_info;
  ol_cvn_softc* scn;
  PVOID osdev;
  ULONG tgt_pktlog_enabled;
} pktlog_device;

typedef struct pktlog_attach_ops {
  NTSTATUS (*attach)(ol_cvn_softc* scn);
  VOID (*detach)(ol_cvn_softc* scn);
} pktlog_attach_ops;

// The tool-facing table: start, stop, set size, read header, read data.
typedef struct pktlog_tool_ops {
  NTSTATUS (*start)(ol_cvn_softc* scn, ULONG mask);
  NTSTATUS (*stop)(ol_cvn_softc* scn);
  NTSTATUS (*set_size)(ol_cvn_softc* scn, LONG size);
  NTSTATUS (*read_header)(ol_cvn_softc* scn, PVOID buf, ULONG len, PULONG needed, PULONG written);
  NTSTATUS (*read_data)(ol_cvn_softc* scn, PVOID buf, ULONG len, PULONG needed, PULONG written);
} pktlog_tool_ops;

// The two global tables (null until installed at adapter allocation).
extern const pktlog_attach_ops* g_pktlog_attach_ops;
extern const pktlog_tool_ops* g_pktlog_tool_ops;

VOID pktlog_tables_install();
pktlog_device* pktlog_dev_get(ol_cvn_softc* scn);
VOID pktlog_dev_set_scn(ol_cvn_softc* scn);
NTSTATUS pktlog_alloc_buf(ol_cvn_softc* scn);
VOID pktlog_buf_free(ol_cvn_softc* scn);
NTSTATUS pktlog_attach(ol_cvn_softc* scn);
VOID pktlog_detach(ol_cvn_softc* scn);
NTSTATUS pktlog_setup_11ac(ol_cvn_softc* scn);
LONG pktlog_enable(ol_cvn_softc* scn, ULONG mask);
NTSTATUS pktlog_setsize(ol_cvn_softc* scn, LONG size);
LONG pktlog_stop(ol_cvn_softc* scn);
LONG pktlog_wmi_send_cmd(ol_cvn_softc* scn, ULONG mask, ULONG cmd_id);
NTSTATUS pktlog_start_logging(ol_cvn_softc* scn, ULONG mask);
NTSTATUS pktlog_reset(ol_cvn_softc* scn);
NTSTATUS pktlog_set_size(ol_cvn_softc* scn, LONG size);
NTSTATUS pktlog_read_header(ol_cvn_softc* scn, PVOID buf, ULONG len, PULONG needed, PULONG written);
NTSTATUS pktlog_read_data(ol_cvn_softc* scn, PVOID buf, ULONG len, PULONG needed, PULONG written);

// The data path's event callback.
VOID pktlog_event_cb(ol_txrx_pdev* pdev, ULONG event, PVOID data);
