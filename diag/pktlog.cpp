// The packet log: the tables, attach and detach, enabling the firmware's logging and the data path's subscriptions,
// the processors of the firmware's messages, the ring and its reader.
#include <cstring>

#include "core/byte_order.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "diag/pktlog.h"

// Used here for failures; progress messages such as "pktlog started" call MpLogPrint directly with
// 1 as the first argument.
#define PKTLOG_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

namespace {

// The enable command is a 4-byte TLV header, a word left at 0 and the firmware mask; the disable
// command ends after the zero word.
constexpr ULONG kEnableCmdSize = 12;
constexpr ULONG kDisableCmdSize = 8;
constexpr ULONG kEvents = WDI_EVENT_RATE_UPDATE - WDI_EVENT_TX_STATUS + 1;

pktlog_device g_pktlog_dev;
wdi_event_subscribe g_subscribers[kEvents];  // one per event 256 to 260, static as the data path keeps them
// The kinds (state_mask bits) whose records are on the data path's lists. A disable takes off exactly these: the
// state mask may have been paused to 0 by a reader meanwhile, and a record linked twice would close its list into a
// loop.
ULONG g_subscribed_kinds;
// The frame control, sequence control and address tails of the last frame seen. Header, beacon and
// MSDU id messages fill it and the next control message copies it into its record, so the order in
// which messages arrive decides which frame a control record names.
UCHAR g_frame_identity[PKTLOG_TX_IDENTITY_SIZE];

using namespace byte_order;

// The bits of state_mask and the data-path events each selects; the firmware's bit for each.
struct Kind {
  ULONG bit;
  // A 0 marks an unused second slot; Subscribe skips it.
  ULONG events[2];
  // The firmware numbers the kinds in its own way, so a state mask must go through FirmwareMask
  // before it is sent.
  ULONG fw_bit;
};
const Kind kKinds[] = {
    {PKTLOG_EVENT_TX, {WDI_EVENT_TX_STATUS, 0}, 2},
    {PKTLOG_EVENT_RX, {WDI_EVENT_RX_DESC, WDI_EVENT_RX_DESC_REMOTE}, 1},
    {PKTLOG_EVENT_RCFIND, {WDI_EVENT_RATE_FIND, 0}, 4},
    {PKTLOG_EVENT_RCUPDATE, {WDI_EVENT_RATE_UPDATE, 0}, 8},
};

// Brings the data path's subscriptions to the events of the kinds in `wanted`: the kinds' records not yet on their
// lists are put on, those of other kinds taken off. False when the data path refused one.
bool Subscribe(ol_txrx_pdev* pdev, ULONG wanted) {
  for (const Kind& k : kKinds) {
    const bool want = (wanted & k.bit) != 0, have = (g_subscribed_kinds & k.bit) != 0;
    if (want == have) continue;
    for (ULONG event : k.events) {
      if (event == 0) continue;
      wdi_event_subscribe* record = &g_subscribers[event - WDI_EVENT_TX_STATUS];
      if ((want ? wdi_event_sub(pdev, record, event) : wdi_event_unsub(pdev, record, event)) != 0) return false;
    }
    // The bit flips once all events of the kind have moved, so a repeated call with the same mask
    // changes nothing. Kinds moved before a refusal by a later one stay moved and stay noted here.
    g_subscribed_kinds ^= k.bit;
  }
  return true;
}

// Translates bit by bit: a mask with the TX and RCUPDATE bits becomes 2 | 8 = 10. Bits that match
// no kind are dropped.
ULONG FirmwareMask(ULONG mask) {
  ULONG fw = 0;
  for (const Kind& k : kKinds) {
    if (mask & k.bit) fw |= k.fw_bit;
  }
  return fw;
}

// Null for a null radio, for one without a log device and after detach; most entry points below
// test this result to learn whether there is a log at all.
ath_pktlog_info* Info(ol_cvn_softc* scn) {
  pktlog_device* dev = scn != nullptr ? scn->pl_dev : nullptr;
  return dev != nullptr ? dev->pl_info : nullptr;
}

// Zero means either stopped or paused by a reader; paused_mask tells the two apart.
LONG State(ath_pktlog_info* pl) { return ReadAcquire(&pl->state_mask); }

NTSTATUS ToolStart(ol_cvn_softc* scn, ULONG mask) { return pktlog_start_logging(scn, mask); }

const pktlog_dev_ops kDevOps = {pktlog_setup_11ac, pktlog_enable, pktlog_setsize, pktlog_stop};
const pktlog_attach_ops kAttachOps = {pktlog_attach, pktlog_detach};
const pktlog_tool_ops kToolOps = {ToolStart, pktlog_reset, pktlog_set_size, pktlog_read_header, pktlog_read_data};

// ----- The ring ------------------------------------------------------------------------------------------------------

struct Ring {
  // The buffer starts with a header: magic at 0, version at 4, then the read, write and wrap
  // offsets at 8, 12 and 16. These offsets count from the start of the data area, not of the
  // buffer.
  PUCHAR buf;
  // The size of the data area alone, without the buffer header.
  LONG S;
  // The offset of the oldest record, or -1 while nothing has been logged.
  LONG Read() const { return (LONG)Le32(buf + 8); }
  LONG Write() const { return (LONG)Le32(buf + 12); }
  // The offset of the last byte in use before the records continue at 0; the reader stops its
  // first part there.
  LONG Wrap() const { return (LONG)Le32(buf + 16); }
  VOID SetRead(LONG v) { Put32(buf + 8, (ULONG)v); }
  VOID SetWrite(LONG v) { Put32(buf + 12, (ULONG)v); }
  VOID SetWrap(LONG v) { Put32(buf + 16, (ULONG)v); }
  PUCHAR Data() { return buf + PKTLOG_BUF_HEADER_SIZE; }
  // The offset after the record at r (whose payload went to 0 when it did not fit after its header).
  LONG Advance(LONG r) {
    const LONG H = PKTLOG_REC_HEADER_SIZE;
    // The payload size is the 16-bit field at offset 6 of the record header. An offset at which no
    // whole header fits counts as an empty payload.
    LONG n = r >= 0 && r + H <= S ? Le16(Data() + r + 6) : 0;
    // With S 100 and a 12-byte header, a record at 60 with 40 payload bytes would end at 112, so
    // its payload lies at 0 to 39 and the next record starts at 40. With 20 payload bytes it ends
    // at 92; the 8 bytes left cannot hold a header, so the next record starts at 0.
    LONG next = r + H + n <= S ? r + H + n : n;
    return S - next < H ? 0 : next;
  }
};

VOID InitHeader(PUCHAR buf) {
  Put32(buf, PKTLOG_MAGIC_NUM);
  Put32(buf + 4, PKTLOG_VERSION);
  // A read offset of -1 marks the ring empty; the first record reserved then becomes the oldest
  // one.
  Put32(buf + 8, 0xFFFFFFFFu);
  Put32(buf + 12, 0);
  Put32(buf + 16, 0xFFFFFFFFu);
}

// Reserves a record (caller holds log_lock): the header is written, the payload's place is returned, or null.
PUCHAR GetBufIntsafe(ath_pktlog_info* pl, const pktlog_hdr& hdr) {
  Ring ring{pl->buf, pl->buffer_size};
  const LONG H = PKTLOG_REC_HEADER_SIZE, S = ring.S, size = hdr.size;
  LONG write = ring.Write();
  // A record must fit the ring, and a payload that goes to the start must not run over its own header.
  if (size + H > S || write < 0 || write + H > S) return nullptr;
  // With S 100, a 12-byte header and write at 40, a payload of 50 does not fit in the 48 bytes
  // behind its header, and at the start it would run over that header at 40, so the record is
  // refused. Nothing in the ring has changed at this point.
  if (S - (write + H) < size && size > write) return nullptr;
  LONG read = ring.Read();
  if (read == -1) {
    read = write;
  } else if (read >= write && read < write + H) {
    // The new header would land on the oldest record, so that record is given up before its size
    // field, which Advance needs, is overwritten.
    read = ring.Advance(read);
  }
  std::memcpy(ring.Data() + write, &hdr, H);
  LONG p = write + H;
  // The payload moves to the start and the bytes from p to the end fall out of use, so records
  // lying there are dropped first. With S 100, write 60 and size 40, p is 72: the wrap offset
  // becomes 71 and the payload fills 0 to 39.
  if (S - p < size) {
    while (read >= p && read < S) read = ring.Advance(read);
    ring.SetWrap(p - 1);
    p = 0;
    PADAPTER a = MpGlobalAdapter;
    PKEVENT event = a != nullptr ? __atomic_load_n(&a->PktlogEvent, __ATOMIC_ACQUIRE) : nullptr;
    // Signals that the ring has gone round. The spin lock is held here, so the call must not wait:
    // FALSE as the last argument keeps it legal at DISPATCH_LEVEL.
    if (event != nullptr) KeSetEvent(event, 0, FALSE);
  }
  while (read >= p && read < p + size) read = ring.Advance(read);
  ring.SetRead(read);
  LONG e = p + size;
  // A header is never split. With S 100 and e 92 the 8 bytes left are given up: write returns to 0
  // and the wrap offset 91 tells the reader where the records end.
  if (S - e < H) {
    ring.SetWrite(0);
    ring.SetWrap(e - 1);
  } else {
    ring.SetWrite(e);
  }
  return ring.Data() + p;
}

// Reserves and fills one record while logging is on; false when nothing was written.
BOOLEAN Log(ath_pktlog_info* pl, const pktlog_hdr& hdr, const UCHAR* payload, ULONG payload_len) {
  KIRQL irql;
  KeAcquireSpinLock(&pl->log_lock, &irql);
  BOOLEAN done = FALSE;
  // Both are tested under the lock. Reader pauses and pktlog_buf_free takes the ring away under
  // the same lock, so neither can happen between this test and the copy.
  if (State(pl) != 0 && pl->buf != nullptr) {
    PUCHAR place = GetBufIntsafe(pl, hdr);
    if (place != nullptr) {
      // Only hdr.size bytes were reserved, so payload_len must not be larger; every caller passes
      // the two equal.
      std::memcpy(place, payload, payload_len);
      done = TRUE;
    } else {
      PKTLOG_LOG("Invalid log_buf in %s\n", "pktlog_getbuf");
    }
  }
  KeReleaseSpinLock(&pl->log_lock, irql);
  return done;
}

// The message header as the record takes it; false when the delivered bytes do not hold header and payload.
BOOLEAN ParseMessage(const pktlog_msg_view* msg, pktlog_hdr* hdr, const UCHAR** payload) {
  if (msg == nullptr || msg->data == nullptr || msg->length < PKTLOG_REC_HEADER_SIZE) return FALSE;
  const UCHAR* d = msg->data;
  // The low half is the type and the high half the payload size: 0x00200001 is type 1 with 32
  // bytes.
  ULONG word = Le32(d + 4);
  hdr->flags = Le16(d);
  hdr->missed_cnt = Le16(d + 2);
  hdr->log_type = (USHORT)word;
  hdr->size = (USHORT)(word >> 16);
  hdr->timestamp = Le32(d + 8);
  *payload = d + PKTLOG_REC_HEADER_SIZE;
  // The length test at the top keeps this subtraction from going below 0. On false the header is
  // already filled in, but the payload must not be read.
  return hdr->size <= msg->length - PKTLOG_REC_HEADER_SIZE;
}

// The last two bytes of a 6-byte MAC address, the fifth as the high byte: an address ending in
// AB:CD gives 0xABCD.
USHORT Tail(const UCHAR* address) { return (USHORT)(address[4] << 8 | address[5]); }

// Reads an 802.11 header up to its sequence control at offsets 22 and 23, so the caller must
// supply at least 24 bytes.
VOID NoteFrameAddresses(const UCHAR* h) {
  const UCHAR* a1 = h + 4;
  const UCHAR* a2 = h + 10;
  const UCHAR* a3 = h + 16;
  const UCHAR *bssid, *src, *dst;
  // The To DS and From DS bits decide which address plays which part. To the DS the BSSID is
  // address 1, from the DS it is address 2; with neither or both set, address 3 is taken.
  switch (h[1] & 3) {
    case 1: bssid = a1; src = a2; dst = a3; break;
    case 2: bssid = a2; src = a3; dst = a1; break;
    default: bssid = a3; src = a2; dst = a1; break;
  }
  Put16(g_frame_identity, Le16(h));
  Put16(g_frame_identity + 2, Le16(h + 22));
  Put16(g_frame_identity + 4, Tail(bssid));
  Put16(g_frame_identity + 6, Tail(src));
  Put16(g_frame_identity + 8, Tail(dst));
  Put16(g_frame_identity + 10, 0);
}

ath_pktlog_info* InfoOfPdev(ol_txrx_pdev* pdev, PCSTR who) {
  pktlog_device* dev = pdev != nullptr ? pdev->pl_dev : nullptr;
  if (dev == nullptr || dev->pl_info == nullptr) {
    PKTLOG_LOG("Invalid pdev in %s\n", who);
    return nullptr;
  }
  return dev->pl_info;
}

// Header and beacon messages only update g_frame_identity and write no record; control, status and
// MSDU id messages write one. Other types are ignored with 0, and 0 does not mean that Log stored
// anything.
LONG ProcessTxInfo(ol_txrx_pdev* pdev, const pktlog_msg_view* msg) {
  ath_pktlog_info* pl = InfoOfPdev(pdev, "process_tx_info");
  if (pl == nullptr) return -1;
  pktlog_hdr hdr;
  const UCHAR* payload;
  if (!ParseMessage(msg, &hdr, &payload)) {
    PKTLOG_LOG("Invalid data in %s\n", "process_tx_info");
    return -1;
  }
  ol_cvn_softc* scn = pdev->pl_dev->scn;
  switch (hdr.log_type) {
    case PKTLOG_TYPE_TX_FRM_HDR:
      if (hdr.size >= 24) NoteFrameAddresses(payload);
      return 0;
    case PKTLOG_TYPE_TX_VIRT_ADDR: {
      if (hdr.size < 4) return 0;
      ULONG word = Le32(payload);
      // A top byte of 0xFF marks a beacon and the low 24 bits are the id to look up: 0xFF000003
      // asks for the header of id 3.
      if ((word >> 24) != 0xFF) return 0;
      const UCHAR* bcn = scn != nullptr ? ol_cvn_get_bcn_header(scn, word & 0xFFFFFF) : nullptr;
      if (bcn != nullptr) NoteFrameAddresses(bcn);
      return 0;
    }
    case PKTLOG_TYPE_TX_CTRL: {
      UCHAR record[PKTLOG_TX_CTRL_SIZE] = {};
      std::memcpy(record, g_frame_identity, PKTLOG_TX_IDENTITY_SIZE);
      // A longer payload is cut to the room behind the identity, while a shorter one leaves zeros.
      ULONG n = hdr.size < PKTLOG_TX_CTRL_SIZE - PKTLOG_TX_IDENTITY_SIZE ? hdr.size
                                                                         : PKTLOG_TX_CTRL_SIZE - PKTLOG_TX_IDENTITY_SIZE;
      std::memcpy(record + PKTLOG_TX_IDENTITY_SIZE, payload, n);
      // The size must match what is stored, because Advance finds the next record from it.
      hdr.size = PKTLOG_TX_CTRL_SIZE;
      Log(pl, hdr, record, sizeof(record));
      return 0;
    }
    case PKTLOG_TYPE_TX_STAT:
      Log(pl, hdr, payload, hdr.size);
      return 0;
    case PKTLOG_TYPE_TX_MSDU_ID: {
      // The payload is a 28-byte fixed part followed by 2-byte ids; without the whole fixed part
      // there is nothing to copy.
      if (hdr.size < 28) return -1;
      UCHAR record[PKTLOG_TX_DESC_SIZE] = {};
      std::memcpy(record, payload, 28);
      ULONG count = Le32(payload);
      ULONG ids = (hdr.size - 28) / 2;
      // The count comes from the message, so it is held to the ids that were delivered and then to
      // those a record can take. A payload of 40 bytes has room for (40 - 28) / 2 = 6 ids, so a
      // count of 10 becomes 6.
      if (count > ids) count = ids;
      if (count > PKTLOG_TX_DESC_IDS) count = PKTLOG_TX_DESC_IDS;
      // Counts the ids stored, apart from i, so that a skipped descriptor leaves no gap in the
      // record.
      ULONG collected = 0;
      for (ULONG i = 0; i < count; i++) {
        // The ids are the target's: a descriptor out of range or free (its first word then links the free list)
        // holds no frame.
        ol_tx_desc* desc = ol_tx_desc_find(pdev, Le16(payload + 28 + 2 * i));
        if (desc == nullptr || ReadAcquire(&desc->in_use) == 0 || desc->u.frame == nullptr ||
            desc->htt_desc == nullptr) {
          continue;
        }
        const UCHAR* frame = yvf_nbuf_data(desc->u.frame);
        // Twelve bytes cover the destination and source addresses read below. A shorter frame ends
        // the whole message without a record.
        if (frame == nullptr || yvf_nbuf_len(desc->u.frame) < 12) {
          PKTLOG_LOG("TX frame does not have a valid address\n");
          return -1;
        }
        const UCHAR* tx_header = (const UCHAR*)desc->htt_desc;
        const UCHAR* vap_mac =
            scn != nullptr ? ol_cvn_get_vap_record_by_vdev_id(&scn->radio, Le16(tx_header + 2) & 0x3F) : nullptr;
        // Each descriptor overwrites the address tails, so the last usable one of the message is
        // what the next control record shows. The frame and sequence control at offsets 0 and 2
        // stay as they were.
        Put16(g_frame_identity + 8, Tail(frame));
        Put16(g_frame_identity + 6, Tail(frame + 6));
        Put16(g_frame_identity + 4, vap_mac != nullptr ? Tail(vap_mac) : 0);
        // The id from the message only finds the descriptor; the record takes the 16-bit field at
        // offset 4 of its HTT descriptor instead.
        Put16(record + 28 + 2 * collected++, Le16(tx_header + 4));
      }
      hdr.size = PKTLOG_TX_DESC_SIZE;
      Log(pl, hdr, record, sizeof(record));
      return 0;
    }
    default:
      return 0;
  }
}

// Shared by the receive, rate-find and rate-update events, whose payload is stored unchanged.
// `who` only names the caller in the log.
LONG ProcessPlain(ol_txrx_pdev* pdev, const pktlog_msg_view* msg, PCSTR who) {
  ath_pktlog_info* pl = InfoOfPdev(pdev, who);
  if (pl == nullptr) return -1;
  pktlog_hdr hdr;
  const UCHAR* payload;
  if (!ParseMessage(msg, &hdr, &payload)) {
    PKTLOG_LOG("Invalid data in %s\n", who);
    return -1;
  }
  Log(pl, hdr, payload, hdr.size);
  return 0;
}

LONG ProcessRxRemote(ol_txrx_pdev* pdev, yvf_nbuf_t chain) {
  ath_pktlog_info* pl = InfoOfPdev(pdev, "process_rx_info_remote");
  if (pl == nullptr) return -1;
  if (chain == nullptr) {
    PKTLOG_LOG("Invalid data in %s\n", "process_rx_info_remote");
    return -1;
  }
  for (yvf_nbuf_t buf = chain; buf != nullptr; buf = buf->next) {
    // The receive descriptor sits in the buffer in front of the frame data.
    const UCHAR* data = HTCNetBufData(buf);
    // The headroom test makes sure that the PKTLOG_RX_DESC_SIZE bytes in front of the data belong
    // to the buffer. A failure ends the walk, but the records of earlier buffers in the chain
    // stay.
    if (data == nullptr || yvf_nbuf_headroom(buf) < PKTLOG_RX_DESC_SIZE) return -1;
    pktlog_hdr hdr = {2, 0, PKTLOG_TYPE_RX_REMOTE, PKTLOG_RX_DESC_SIZE, Le32(data - PKTLOG_RX_TS_OFFSET)};
    Log(pl, hdr, data - PKTLOG_RX_DESC_SIZE, PKTLOG_RX_DESC_SIZE);
  }
  return 0;
}

// Copies [from, to] of the data area, at most `room` bytes; the bytes copied.
ULONG CopyRange(Ring& ring, LONG from, LONG to, PUCHAR out, ULONG room) {
  // Both ends are inclusive, hence the + 1 below: 0 to 99 is 100 bytes. A wrap offset still at -1
  // fails this test and copies nothing.
  if (from < 0 || to < from || to >= ring.S) return 0;
  ULONG n = (ULONG)(to - from + 1);
  if (n > room) n = room;
  std::memcpy(out, ring.Data() + from, n);
  return n;
}

// The ring as seen without the log lock: only whether there is one (a stop may free it at any time after).
PUCHAR Buffer(ath_pktlog_info* pl) { return __atomic_load_n(&pl->buf, __ATOMIC_ACQUIRE); }

// The reader both reads share: the position counts the 8 buffer-header bytes first, then the records oldest first.
ULONG Reader(ath_pktlog_info* pl, ULONG position, PUCHAR out, ULONG len) {
  ULONG copied = 0;
  KIRQL irql;
  KeAcquireSpinLock(&pl->log_lock, &irql);
  // Another tool may have stopped the log (and freed its ring) since the caller looked.
  if (pl->buf == nullptr) {
    KeReleaseSpinLock(&pl->log_lock, irql);
    return 0;
  }
  // A read from position 0 pauses logging, so that the ring stands still until the records are
  // fetched. The mask is saved in paused_mask, from where pktlog_start_logging or pktlog_reset
  // puts it back.
  if (position == 0 && State(pl) != 0) {
    InterlockedExchange(&pl->paused_mask, State(pl));
    InterlockedExchange(&pl->state_mask, 0);
  }
  Ring ring{pl->buf, pl->buffer_size};
  for (; position < 8 && copied < len; position++) out[copied++] = pl->buf[position];
  LONG read = ring.Read();
  if (read >= 0 && read < ring.S && copied < len) {
    LONG write = ring.Write(), wrap = ring.Wrap();
    // A write offset of 0 means the last record ended at the top of the ring, so its last byte is
    // at the wrap offset.
    LONG last = write == 0 ? wrap : write - 1;
    // The records run over the end. With read 60, wrap 71 and write 40, bytes 60 to 71 are copied
    // first and then 0 to 39, 52 in all: a 12-byte header and its 40-byte payload.
    if (read > last) {
      copied += CopyRange(ring, read, wrap, out + copied, len - copied);
      copied += CopyRange(ring, 0, last, out + copied, len - copied);
    } else {
      copied += CopyRange(ring, read, last, out + copied, len - copied);
    }
  }
  KeReleaseSpinLock(&pl->log_lock, irql);
  return copied;
}

}  // namespace

// Both pointers are null until pktlog_tables_install has run.
const pktlog_attach_ops* g_pktlog_attach_ops = nullptr;
const pktlog_tool_ops* g_pktlog_tool_ops = nullptr;

VOID pktlog_tables_install() {
  g_pktlog_attach_ops = &kAttachOps;
  g_pktlog_tool_ops = &kToolOps;
}

// One static device serves every radio; the argument is not used.
pktlog_device* pktlog_dev_get(ol_cvn_softc*) { return &g_pktlog_dev; }

VOID pktlog_dev_set_scn(ol_cvn_softc* scn) {
  g_pktlog_dev.scn = scn;
  g_pktlog_dev.osdev = scn != nullptr ? scn->sc_osdev : nullptr;
}

// Stores the new ring without looking for an old one, so it may be called only while pl->buf is
// null, as pktlog_enable checks. Allocating and clearing are done before the lock is taken, which
// then covers only the pointer.
NTSTATUS pktlog_alloc_buf(ol_cvn_softc* scn) {
  ath_pktlog_info* pl = Info(scn);
  if (pl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* buf = (PUCHAR)yvs_amem_alloc((yvs_amem_instance*)scn->yvs_instance,
                                     (ULONG)pl->buffer_size + PKTLOG_BUF_HEADER_SIZE, nullptr);
  if (buf == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buf, 0, (size_t)pl->buffer_size + PKTLOG_BUF_HEADER_SIZE);
  KIRQL irql;
  KeAcquireSpinLock(&pl->log_lock, &irql);
  __atomic_store_n(&pl->buf, buf, __ATOMIC_RELEASE);
  KeReleaseSpinLock(&pl->log_lock, irql);
  return STATUS_SUCCESS;
}

VOID pktlog_buf_free(ol_cvn_softc* scn) {
  ath_pktlog_info* pl = Info(scn);
  if (pl == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&pl->log_lock, &irql);
  PUCHAR buf = pl->buf;
  // The pointer is cleared under the lock and the memory freed after it. Log and Reader hold the
  // lock for as long as they use the ring, so none is still inside it by then.
  __atomic_store_n(&pl->buf, (PUCHAR) nullptr, __ATOMIC_RELEASE);
  KeReleaseSpinLock(&pl->log_lock, irql);
  if (buf != nullptr) yvs_amem_free((yvs_amem_instance*)scn->yvs_instance, buf);
}

NTSTATUS pktlog_attach(ol_cvn_softc* scn) {
  pktlog_device* dev = scn->pl_dev;
  auto* pl = (ath_pktlog_info*)yvs_amem_alloc((yvs_amem_instance*)scn->yvs_instance, sizeof(ath_pktlog_info), nullptr);
  if (pl == nullptr) {
    PKTLOG_LOG("%s: allocation failed for pl_info\n", "pktlog_attach");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  dev->ops = &kDevOps;
  // Must be set before init runs, because pktlog_setup_11ac reaches the structure through
  // scn->pl_dev. The ring itself is not allocated until logging is first enabled.
  dev->pl_info = pl;
  dev->tgt_pktlog_enabled = 0;
  return dev->ops->init(scn);
}

VOID pktlog_detach(ol_cvn_softc* scn) {
  pktlog_device* dev = scn->pl_dev;
  if (dev == nullptr || dev->pl_info == nullptr) return;
  // The ring goes first, since it is found through pl_info. Clearing pl_info afterwards makes a
  // second detach return at once.
  pktlog_buf_free(scn);
  yvs_amem_free((yvs_amem_instance*)scn->yvs_instance, dev->pl_info);
  dev->pl_info = nullptr;
}

NTSTATUS pktlog_setup_11ac(ol_cvn_softc* scn) {
  ath_pktlog_info* pl = Info(scn);
  // This also clears the ring pointer without freeing it, so it may run only on a structure that
  // has no ring yet.
  std::memset(pl, 0, sizeof(*pl));
  KeInitializeSpinLock(&pl->log_lock);
  pl->buffer_size = PKTLOG_DEFAULT_BUFSIZE;
  for (wdi_event_subscribe& s : g_subscribers) s = {pktlog_event_cb, nullptr, nullptr, nullptr};
  g_subscribed_kinds = 0;  // a new data-path device has fresh lists
  MpLogPrint(1, nullptr, nullptr, "Initializing Pktlogs for 11ac\n");
  return STATUS_SUCCESS;
}

LONG pktlog_wmi_send_cmd(ol_cvn_softc* scn, ULONG mask, ULONG cmd_id) {
  // Every other command id is built as a disable command.
  const BOOLEAN enable = cmd_id == WMI_PDEV_PKTLOG_ENABLE_CMDID;
  const ULONG len = enable ? kEnableCmdSize : kDisableCmdSize;
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, len);
  if (buf == nullptr) {
    PKTLOG_LOG("%s:wmi_buf_alloc failed\n", "pktlog_wmi_send_cmd");
    return -1;
  }
  UCHAR cmd[kEnableCmdSize] = {};
  Put32(cmd, enable ? WMITLV_SET_HDR(0xA5, 8) : WMITLV_SET_HDR(0xA6, 4));
  if (enable) Put32(cmd + 8, FirmwareMask(mask));
  std::memcpy(buf->data, cmd, len);
  ULONG status = wmi_unified_cmd_send(scn->wmi_handle, buf, len, cmd_id);
  // A refused enable is reported, while a refused disable counts as done; for a disable only the
  // failed allocation returns -1.
  return enable && status != 0 ? -1 : 0;
}

LONG pktlog_stop(ol_cvn_softc* scn) { return pktlog_wmi_send_cmd(scn, 0, WMI_PDEV_PKTLOG_DISABLE_CMDID); }

// Returns 0, -1, or the allocation's NTSTATUS as a LONG; pktlog_start_logging turns these into a
// status. A missing radio or log counts as success.
LONG pktlog_enable(ol_cvn_softc* scn, ULONG mask) {
  if (scn == nullptr) {
    PKTLOG_LOG("%s, scn is NULL", "pktlog_enable");
    return 0;
  }
  pktlog_device* dev = scn->pl_dev;
  ath_pktlog_info* pl = Info(scn);
  if (pl == nullptr) return 0;
  ol_txrx_pdev* pdev = scn->txrx_pdev;
  if (mask != 0) {
    // The firmware is already logging, so only the state mask changes; the ring, the subscriptions
    // and the firmware's mask stay as they are.
    if (dev->tgt_pktlog_enabled) {
      InterlockedExchange(&pl->state_mask, (LONG)mask);
      return 0;
    }
    if (Buffer(pl) == nullptr && pktlog_alloc_buf(scn) != STATUS_SUCCESS) {
      PKTLOG_LOG("%s: Unable to allocate buffer\n", "pktlog_enable");
      return (LONG)STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    KeAcquireSpinLock(&pl->log_lock, &irql);
    // Empties the ring for the new run, also when it is kept from an earlier one. The null test is
    // needed because the lock was not held since the ring was looked up.
    if (pl->buf != nullptr) InitHeader(pl->buf);
    KeReleaseSpinLock(&pl->log_lock, irql);
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    pl->start_time[0] = pl->start_time[1] = (ULONG)now.QuadPart;
    if (pdev == nullptr) {
      PKTLOG_LOG("Invalid pdev in %s\n", "pktlog_enable");
      return -1;
    }
    // The callbacks are in place before the firmware is told to log, so its first messages find a
    // receiver.
    if (!Subscribe(pdev, mask)) {
      PKTLOG_LOG("Unable to subscribe to the WDI %s\n", "pktlog_enable");
      return -1;
    }
    if (pktlog_wmi_send_cmd(scn, mask, WMI_PDEV_PKTLOG_ENABLE_CMDID) != 0) {
      PKTLOG_LOG("Device cannot be enabled, %s\n", "pktlog_enable");
      return -1;
    }
    dev->tgt_pktlog_enabled = 1;
    // Set last: until then Log sees 0 and drops whatever arrives, so a failure above leaves
    // logging off.
    InterlockedExchange(&pl->state_mask, (LONG)mask);
    return 0;
  }
  if (dev->tgt_pktlog_enabled) {
    // The reverse of the start: the firmware is told to stop before the callbacks are taken off.
    pktlog_stop(scn);
    dev->tgt_pktlog_enabled = 0;
    if (!Subscribe(pdev, 0)) {
      PKTLOG_LOG("Cannot unsubscribe pktlog from the WDI\n");
      return -1;
    }
  }
  InterlockedExchange(&pl->state_mask, 0);
  return 0;
}

NTSTATUS pktlog_setsize(ol_cvn_softc* scn, LONG size) {
  ath_pktlog_info* pl = Info(scn);
  if (pl == nullptr || size < 0) return STATUS_INVALID_PARAMETER;
  if (size == pl->buffer_size) return STATUS_SUCCESS;
  if (State(pl) != 0) {
    PKTLOG_LOG("Logging should be disabled before changing bufer size\n");
    return STATUS_INVALID_PARAMETER;
  }
  char text[16];
  VkSnprintf(text, sizeof(text), "%d", size);
  MpLogPrint(1, nullptr, nullptr, "I am setting the size of the pktlog buffer:%s\n", text);
  // The ring has the old size, so it is given up here and the next enable allocates one of the new
  // size. A size of 0 only frees the ring and keeps the configured size.
  pktlog_buf_free(scn);
  if (size != 0) pl->buffer_size = size;
  return STATUS_SUCCESS;
}

NTSTATUS pktlog_start_logging(ol_cvn_softc* scn, ULONG mask) {
  ath_pktlog_info* pl = Info(scn);
  if (pl == nullptr) return STATUS_SUCCESS;
  if (State(pl) != 0) return STATUS_SUCCESS;
  // Taking the mask with an exchange lets only one caller resume a paused log. A resume ignores
  // `mask` and keeps the records already in the ring.
  LONG paused = InterlockedExchange(&pl->paused_mask, 0);
  if (paused != 0) {
    InterlockedExchange(&pl->state_mask, paused);
    return STATUS_SUCCESS;
  }
  LONG r = scn->pl_dev->ops->enable(scn, mask == 0 ? PKTLOG_DEFAULT_MASK : mask);
  if (r == 0) MpLogPrint(1, nullptr, nullptr, "pktlog started\n");
  // -1 stands for a general failure; any other value is already an NTSTATUS, such as
  // STATUS_INSUFFICIENT_RESOURCES from the allocation.
  return r == 0 ? STATUS_SUCCESS : (NTSTATUS)(r == -1 ? STATUS_UNSUCCESSFUL : r);
}

NTSTATUS pktlog_reset(ol_cvn_softc* scn) {
  ath_pktlog_info* pl = Info(scn);
  if (pl == nullptr) return STATUS_SUCCESS;
  LONG paused = InterlockedExchange(&pl->paused_mask, 0);
  // A paused log is made running again first. Otherwise the test below would take it for stopped
  // and leave the firmware logging and the ring allocated.
  if (paused != 0) InterlockedExchange(&pl->state_mask, paused);
  if (State(pl) == 0) {
    MpLogPrint(1, nullptr, nullptr, "pktlog already stopped\n");
    return STATUS_SUCCESS;
  }
  LONG r = scn->pl_dev->ops->enable(scn, 0);
  if (r != 0) return STATUS_UNSUCCESSFUL;
  MpLogPrint(1, nullptr, nullptr, "pktlog stopped\n");
  InterlockedExchange(&pl->state_mask, 0);
  InterlockedExchange(&pl->paused_mask, 0);
  // The records go with the ring, so a tool must read them before it resets.
  pktlog_buf_free(scn);
  return STATUS_SUCCESS;
}

NTSTATUS pktlog_set_size(ol_cvn_softc* scn, LONG size) {
  ath_pktlog_info* pl = Info(scn);
  // While logging is on the request is ignored, yet success is returned.
  if (pl == nullptr || State(pl) != 0) return STATUS_SUCCESS;
  NTSTATUS status = scn->pl_dev->ops->setsize(scn, size);
  if (status == STATUS_SUCCESS) MpLogPrint(1, nullptr, nullptr, "set pktlog size: %d\n", size);
  return status;
}

NTSTATUS pktlog_read_header(ol_cvn_softc* scn, PVOID buf, ULONG len, PULONG needed, PULONG written) {
  ath_pktlog_info* pl = Info(scn);
  *written = 0;
  if (pl == nullptr || Buffer(pl) == nullptr) return STATUS_SUCCESS;
  // Only the magic and the version are returned. Reading them also pauses the log, so this call
  // belongs before pktlog_read_data.
  if (len < 8) {
    *needed = 8;
    return STATUS_INVALID_PARAMETER;
  }
  *written = Reader(pl, 0, (PUCHAR)buf, 8);
  return STATUS_SUCCESS;
}

NTSTATUS pktlog_read_data(ol_cvn_softc* scn, PVOID buf, ULONG len, PULONG needed, PULONG written) {
  ath_pktlog_info* pl = Info(scn);
  *written = 0;
  if (pl == nullptr || Buffer(pl) == nullptr) return STATUS_SUCCESS;
  // The caller must offer room for the whole data area, however few records there are; *needed is
  // set only on this path. The read starts at position 8 and so does not pause the log itself.
  if (len < (ULONG)pl->buffer_size) {
    *needed = (ULONG)pl->buffer_size;
    return STATUS_INVALID_PARAMETER;
  }
  *written = Reader(pl, 8, (PUCHAR)buf, (ULONG)pl->buffer_size);
  return STATUS_SUCCESS;
}

// The type of `data` depends on the event: a buffer chain for WDI_EVENT_RX_DESC_REMOTE, a message
// view for the other four. Failures are only logged, as there is no result to return to the data
// path.
VOID pktlog_event_cb(ol_txrx_pdev* pdev, ULONG event, PVOID data) {
  switch (event) {
    case WDI_EVENT_TX_STATUS:
      if (ProcessTxInfo(pdev, (const pktlog_msg_view*)data) != 0) PKTLOG_LOG("Unable to process TX info\n");
      break;
    case WDI_EVENT_RX_DESC:
      if (ProcessPlain(pdev, (const pktlog_msg_view*)data, "process_rx_info") != 0) {
        PKTLOG_LOG("Unable to process RX info\n");
      }
      break;
    case WDI_EVENT_RX_DESC_REMOTE:
      if (ProcessRxRemote(pdev, (yvf_nbuf_t)data) != 0) PKTLOG_LOG("Unable to process RX info\n");
      break;
    case WDI_EVENT_RATE_FIND:
      if (ProcessPlain(pdev, (const pktlog_msg_view*)data, "process_rate_find") != 0) {
        PKTLOG_LOG("Unable to process RC_FIND info\n");
      }
      break;
    case WDI_EVENT_RATE_UPDATE:
      if (ProcessPlain(pdev, (const pktlog_msg_view*)data, "process_rate_update") != 0) {
        PKTLOG_LOG("Unable to process RC_UPDATE\n");
      }
      break;
    default:
      break;
  }
}
