// Target-to-host HTT messages: every message of the HTT endpoint arrives here from HTC's receive completion on the
// interrupt-service thread, is decoded and handed to the host data path's handler of its type; the readers the
// receive handlers use on indications and the acknowledgement record of transmit completions.
//
// A message is read only within its length: one too short for the fields its type carries (counts and offsets
// inside it included) is dropped with a log line and counted as an error.
#include <cstring>

#include "core/log.h"
#include "datapath/dp_neighbours.h"
#include "datapath/htt_rx.h"

namespace {

// Assembles the value byte by byte in little-endian order, so a field may sit at any offset of a
// message without an aligned read.
ULONG Get16(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8; }
ULONG Get32(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }

// A packet completed with this status is freed like other failed ones but does not raise
// htc_err_cnt.
constexpr ULONG kHtcStatusFlushed = 16;

// Bytes a transmit-completion message of `count` ids needs: the ids, padded to an even count.
ULONG ComplBytes(ULONG count) { return 4 + 2 * ((count + 1) & ~1u); }

// True means the caller must drop the message; the log line and the error count are already done
// here, but freeing the buffer stays with the caller.
bool TooShort(htt_instance* pdev, ULONG type, ULONG have, ULONG need) {
  if (have >= need) return false;
  MpLogPrint(0, "OL", nullptr, "[HTT] %s: message type %d cut short (%d of %d bytes), dropped\n",
             "htt_t2h_msg_handler", type, have, need);
  InterlockedIncrement((volatile LONG*)&pdev->htc_err_cnt);
  return true;
}

// Applies the odd-count rule of transmit completions: a non-padding slot after the last id replaces that id.
VOID FixOddCount(PUCHAR msg, ULONG count) {
  // An even count has no padding slot, so there is nothing to inspect.
  if ((count & 1) == 0) return;
  PUCHAR pad = msg + 4 + 2 * count;
  // With 3 ids at bytes 4, 6 and 8 the slot is at byte 10; anything but 0xFFFF there overwrites
  // the id at byte 8. ComplBytes counts the padded slot, so the length check has already covered
  // this read.
  ULONG value = Get16(pad);
  if (value != 0xFFFF) std::memcpy(pad - 2, pad, 2);
}

// The length a message of each type needs at least, from its fixed fields and the counts it carries.
ULONG NeededBytes(ULONG type, const UCHAR* msg, ULONG len) {
  switch (type) {
    case HTT_T2H_MSG_TYPE_VERSION_CONF:
    case HTT_T2H_MSG_TYPE_PEER_UNMAP:
    case HTT_T2H_MSG_TYPE_RX_ADDBA:
    case HTT_T2H_MSG_TYPE_RX_DELBA:
    case HTT_T2H_MSG_TYPE_TX_CREDIT_UPDATE_IND:
    case HTT_T2H_MSG_TYPE_RX_OFFLOAD_DELIVER_IND:
      return 4;
    case HTT_T2H_MSG_TYPE_RX_FLUSH:
      return 8;
    case HTT_T2H_MSG_TYPE_PEER_MAP:
    case HTT_T2H_MSG_TYPE_MGMT_TX_COMPL_IND:
      return 12;
    case HTT_T2H_MSG_TYPE_PKTLOG:
      return 10;
    // Covers the 8-byte Michael key at byte 4 and the 16-byte receive counter at byte 12. Word 7
    // is optional and is tested separately where it is read.
    case HTT_T2H_MSG_TYPE_SEC_IND:
      return 28;
    case HTT_T2H_MSG_TYPE_TX_COMPL_IND:
    case HTT_T2H_MSG_TYPE_TX_INSPECT_IND: {
      // The counts may only be read once the fixed part is known to be there. Returning that
      // part's size, which is more than len, makes the caller drop the message; the cases below do
      // the same.
      if (len < 4) return 4;
      ULONG need = ComplBytes(msg[2]);
      if (type == HTT_T2H_MSG_TYPE_TX_COMPL_IND && (msg[3] & 1)) need += 4;  // the acknowledgement record
      return need;
    }
    // The n descriptor bytes start at byte 48 and the 4-byte range entries follow at the next word
    // boundary. With n = 5 and 2 ranges the bytes end at 53, the entries start at 56 and the
    // message needs 64 bytes.
    case HTT_T2H_MSG_TYPE_RX_IND: {
      if (len < 48) return 48;
      ULONG n = Get16(msg + 44);
      ULONG ranges = msg[7];
      ULONG need = 48 + n;
      ULONG range_end = ((n + 51) / 4) * 4 + 4 * ranges;
      return need > range_end ? need : range_end;
    }
    // Same layout as RX_IND with a 12-byte front part: n = 5 ends at byte 17, so the range entries
    // start at byte 20.
    case HTT_T2H_MSG_TYPE_RX_FRAG_IND: {
      if (len < 12) return 12;
      ULONG n = Get16(msg + 8);
      ULONG ranges = msg[7];
      ULONG need = 12 + n;
      ULONG range_end = ((n + 3) / 4 + 3) * 4 + 4 * ranges;
      return need > range_end ? need : range_end;
    }
    case HTT_T2H_MSG_TYPE_RX_PN_IND:
      return len < 8 ? 8 : 8 + msg[6];
    // Each MSDU takes an 8-byte record after the 8-byte header, so a count of 3 needs 32 bytes.
    case HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND:
      return len < 8 ? 8 : 8 + 8 * Get16(msg + 6);
    // A type without a case needs just its type byte; a handler added for such a type needs a case
    // here before it reads further fields.
    default:
      return 1;
  }
}

// Messages that take buffers from the receive ring or act on what was taken from it.
bool ReceiveSide(ULONG type) {
  switch (type) {
    case HTT_T2H_MSG_TYPE_RX_IND:
    case HTT_T2H_MSG_TYPE_RX_FLUSH:
    case HTT_T2H_MSG_TYPE_RX_FRAG_IND:
    case HTT_T2H_MSG_TYPE_RX_PN_IND:
    case HTT_T2H_MSG_TYPE_RX_OFFLOAD_DELIVER_IND:
    case HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ----- Dispatch ----------------------------------------------------------------------------------------------------------

VOID htt_t2h_msg_handler(PVOID context, HTC_PACKET* packet) {
  auto* pdev = (htt_instance*)context;
  yvf_nbuf_t buf = packet != nullptr ? packet->pNetBuf : nullptr;
  if (buf == nullptr) return;
  if (packet->Status != A_OK) {
    if (packet->Status != (LONG)kHtcStatusFlushed) InterlockedIncrement((volatile LONG*)&pdev->htc_err_cnt);
    __yvf_nbuf_free(buf);
    return;
  }
  PUCHAR msg = yvf_nbuf_data(buf);
  ULONG len = yvf_nbuf_len(buf);
  if (msg == nullptr || len == 0) {
    __yvf_nbuf_free(buf);
    return;
  }
  ULONG type = msg[0];
  // The field reads below, and those in htt_t2h_lp_msg_handler, have no length checks for their
  // fixed fields and rely on this one.
  if (TooShort(pdev, type, len, NeededBytes(type, msg, len))) {
    __yvf_nbuf_free(buf);
    return;
  }
  // The acquire read keeps the ring accesses of the handlers below from being moved ahead of this
  // check.
  if (ReceiveSide(type) && ReadAcquire(&pdev->rx_live) == 0) {
    HTT_MSG_LOG("%s: message %d for a receive side that is down dropped\n", "htt_t2h_msg_handler", type);
    __yvf_nbuf_free(buf);
    return;
  }
  ol_txrx_pdev* txrx = pdev->txrx_pdev;
  // Messages of 1 to 3 bytes can pass the length check if their type has no case there, so word 0
  // is read whole only when it is present.
  ULONG word0 = len >= 4 ? Get32(msg) : msg[0];
  switch (type) {
    case HTT_T2H_MSG_TYPE_RX_IND: {
      ULONG peer_id = word0 >> 16;
      ULONG tid = (word0 >> 8) & 0x1F;
      ULONG n = Get16(msg + 44);
      ULONG ranges = msg[7];
      // A mismatch between the message and the configured reorder mode is only logged; the message
      // is still processed.
      if (pdev->rx_full_reorder_offload) {
        MpLogPrint(0, "OL", nullptr, "+= rx reorder full offloaded, but partial offload HTT msg still in use.\n");
      }
      // Counted in 32-bit words, not bytes: n = 5 gives 14, byte 56. It must be set before the
      // handler runs, because htt_rx_ind_mpdu_range_entry finds the ranges through it.
      pdev->rx_ring.mpdu_range_offset = (n + 51) / 4;
      pdev->rx_ring.fw_desc_bytes_consumed = 0;
      HTT_MSG_LOG("T2H_RX_IND: peer id %d, tid %d, num_msdu_bytes %d, num_mpdu_ranges %d\n", peer_id, tid, n, ranges);
      ol_rx_indication_handler(txrx, buf, peer_id, tid, ranges);
      break;
    }
    case HTT_T2H_MSG_TYPE_TX_COMPL_IND:
    case HTT_T2H_MSG_TYPE_TX_INSPECT_IND: {
      ULONG count = msg[2];
      // Patches the message in place, so it has to come before the ids are copied out.
      FixOddCount(msg, count);
      if (type == HTT_T2H_MSG_TYPE_TX_INSPECT_IND) {
        HTT_MSG_LOG("T2H_TX_INSPECT_IND: num_msdus %d\n", count);
        break;
      }
      ULONG status = (word0 >> 8) & 0x7;
      HTT_MSG_LOG("T2H_TX_COMPL_IND: status %d, num_msdus %d\n", status, count);
      // The message is copied so that its 16-bit ids are read aligned; the header stays in front of them (the
      // acknowledgement record's flag is its byte 3).
      USHORT words[2 + 256 + 2];
      // The count is one byte, so the largest copy is 4 + 2 * 256 + 4 = 520 bytes, exactly the
      // size of the 260-entry array.
      std::memcpy(words, msg, ComplBytes(count) + ((msg[3] & 1) ? 4 : 0));
      ol_tx_completion_handler(txrx, count, status, words + 2);
      break;
    }
    case HTT_T2H_MSG_TYPE_RX_PN_IND: {
      ULONG peer_id = (word0 >> 8) & 0xFFFF;
      ULONG tid = msg[3];
      ULONG start = msg[4], end = msg[5], count = msg[6];
      const UCHAR* list = count != 0 ? msg + 8 : nullptr;
      HTT_MSG_LOG("T2H_RX_PN_IND: peer_id %d, tid %d, seq_num_start %d, seq_num_end %d, pn_ie_cnt %d, pn_ie %p\n",
                  peer_id, tid, start, end, count, list);
      ol_rx_pn_ind_handler(txrx, peer_id, tid, start, end, count, list);
      break;
    }
    case HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND: {
      ULONG tid = (word0 >> 8) & 0x1F;
      ULONG offload = (word0 >> 13) & 1;
      ULONG frag = (word0 >> 14) & 1;
      ULONG peer_id = Get16(msg + 2);
      if (!pdev->rx_full_reorder_offload) {
        MpLogPrint(0, "OL", nullptr, "+= rx reorder partial offloaded, but full offload HTT msg in use.\n");
      }
      HTT_MSG_LOG("%s - peer_id = %d, tid = %d, offload_ind = %d\n", "htt_t2h_msg_handler", peer_id, tid, offload);
      // Fragments share this message type with whole frames; bit 14 of word 0 alone selects the
      // handler.
      if (frag) {
        ol_rx_frag_indication_handler(txrx, buf, peer_id, tid);
      } else {
        ol_rx_in_order_indication_handler(txrx, buf, peer_id, tid, offload);
      }
      break;
    }
    default:
      // The buffer passes to this handler, which frees it. Returning instead of breaking avoids a
      // second free below.
      htt_t2h_lp_msg_handler(pdev, buf);
      return;
  }
  __yvf_nbuf_free(buf);
}

// Handles the types the first switch leaves over and frees the buffer at the end, so a case must
// break rather than return. The caller must have checked the length; nothing here does so for the
// fixed fields.
VOID htt_t2h_lp_msg_handler(htt_instance* pdev, yvf_nbuf_t buf) {
  PUCHAR msg = yvf_nbuf_data(buf);
  ULONG len = yvf_nbuf_len(buf);
  ULONG type = msg[0];
  ULONG word0 = len >= 4 ? Get32(msg) : msg[0];
  ol_txrx_pdev* txrx = pdev->txrx_pdev;
  switch (type) {
    case HTT_T2H_MSG_TYPE_VERSION_CONF: {
      pdev->tgt_ver_minor = msg[1];
      pdev->tgt_ver_major = msg[2];
      MpLogPrint(0, "OL", nullptr, "target uses HTT version %d.%d; host uses %d.%d\n", pdev->tgt_ver_major,
                 pdev->tgt_ver_minor, HTT_HOST_VERSION_MAJOR, HTT_HOST_VERSION_MINOR);
      // Either version difference is only logged; the versions are stored and the driver carries
      // on.
      if (pdev->tgt_ver_major != HTT_HOST_VERSION_MAJOR) {
        MpLogPrint(0, "OL", nullptr, "*** Incompatible host/target HTT versions!\n");
      }
      if (pdev->tgt_ver_minor != HTT_HOST_VERSION_MINOR) {
        MpLogPrint(0, "OL", nullptr, "*** Warning: host/target HTT versions are different, though compatible!\n");
      }
      break;
    }
    case HTT_T2H_MSG_TYPE_RX_FLUSH: {
      // Here the peer id lies in bytes 1 and 2, unlike the map, unmap and security messages, which
      // carry it in bytes 2 and 3.
      ULONG peer_id = (word0 >> 8) & 0xFFFF;
      ULONG tid = msg[3];
      // The message's value 1 becomes action 0 and every other value becomes 1, while the log line
      // prints the raw byte.
      ULONG action = msg[5] == 1 ? 0 : 1;
      ULONG start = msg[6], end = msg[7];
      HTT_MSG_LOG("T2H_RX_FLUSH: peer_id %d, tid %d, seq_num_start %d, seq_num_end %d, action %d\n", peer_id, tid,
                  start, end, msg[5]);
      ol_rx_flush_handler(txrx, peer_id, tid, start, end, action);
      break;
    }
    case HTT_T2H_MSG_TYPE_PEER_MAP: {
      ULONG vdev_id = msg[1];
      ULONG peer_id = Get16(msg + 2);
      // Points into the message, so the address is valid only until the buffer is freed below.
      const UCHAR* mac = msg + 4;
      HTT_MSG_LOG("T2H_PEER_MAP: peer_id %d, vdev_id %d mac_addr %02x:%02x:%02x:%02x:%02x:%02x\n", peer_id, vdev_id,
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      ol_rx_peer_map_handler(txrx, peer_id, vdev_id, mac, 1);
      break;
    }
    case HTT_T2H_MSG_TYPE_PEER_UNMAP: {
      ULONG peer_id = Get16(msg + 2);
      HTT_MSG_LOG("T2H_PEER_UNMAP: peer_id %d\n", peer_id);
      ol_rx_peer_unmap_handler(txrx, peer_id);
      break;
    }
    case HTT_T2H_MSG_TYPE_RX_ADDBA: {
      // The fields are packed into word 0 above the type byte: 0x00524000 plus the type gives
      // window 64, TID 2 and peer 5. The peer id therefore has 12 bits.
      ULONG win = (word0 >> 8) & 0xFF, tid = (word0 >> 16) & 0xF, peer_id = word0 >> 20;
      HTT_MSG_LOG("T2H_RX_ADDBA: peer_id %d, tid %d, win_sz %d\n", peer_id, tid, win);
      ol_rx_addba_handler(txrx, peer_id, tid, win, 0, 0);
      break;
    }
    case HTT_T2H_MSG_TYPE_RX_DELBA: {
      ULONG tid = (word0 >> 16) & 0xF, peer_id = word0 >> 20;
      HTT_MSG_LOG("T2H_RX_DELBA: peer_id %d, tid %d\n", peer_id, tid);
      ol_rx_delba_handler(txrx, peer_id, tid);
      break;
    }
    case HTT_T2H_MSG_TYPE_RX_FRAG_IND: {
      ULONG tid = (word0 >> 8) & 0x1F;
      ULONG peer_id = Get16(msg + 2);
      ULONG n = Get16(msg + 8);
      HTT_MSG_LOG("T2H_RX_FRAG_IND: peer_id %d, tid %d, num_msdu_bytes %d\n", peer_id, tid, n);
      // In words again: n = 5 gives 2 + 3 = 5, which is byte 20, matching the length computed in
      // NeededBytes.
      pdev->rx_ring.mpdu_range_offset = (n + 3) / 4 + 3;
      pdev->rx_ring.fw_desc_bytes_consumed = 0;
      // Must come before the indication handler, since the flag it sets is what ends the pop after
      // one buffer.
      htt_rx_frag_mark_last(pdev);
      ol_rx_frag_indication_handler(txrx, buf, peer_id, tid);
      break;
    }
    case HTT_T2H_MSG_TYPE_SEC_IND: {
      ULONG sec_type = (word0 >> 8) & 0x7F, unicast = (word0 >> 15) & 1;
      ULONG peer_id = Get16(msg + 2);
      HTT_MSG_LOG("T2H_SEC_IND: peer_id %d, sec_type %d, is_unicast %d\n", peer_id, sec_type, unicast);
      // Word 7, when the target sends it, names the group key's index (bits 0-1): only that key's replay numbers
      // start over, the key it replaces keeps its own.
      const ULONG key_idx = len >= HTT_SEC_IND_KEY_IDX_BYTES ? (ULONG)(msg[28] & 3) : OL_RX_KEY_IDX_UNKNOWN;
      ol_rx_sec_ind_handler(txrx, peer_id, sec_type, unicast, msg + 4, msg + 12, key_idx);
      break;
    }
    case HTT_T2H_MSG_TYPE_PKTLOG: {
      ULONG log_type = Get16(msg + 8);
      HTT_MSG_LOG("T2H_PKTLOG: pl_hdr %x, log_type %d\n", Get32(msg + 4), log_type);
      ULONG event = 0;
      // Several log types share one event; an unlisted type leaves event at 0 and no subscriber is
      // called.
      switch (log_type) {
        case 1: case 2: case 3: case 4: case 8: event = WDI_EVENT_TX_STATUS; break;
        case 5: event = WDI_EVENT_RX_DESC; break;
        case 6: event = WDI_EVENT_RATE_FIND; break;
        case 7: event = WDI_EVENT_RATE_UPDATE; break;
        default: break;
      }
      // The subscribers get the bytes that arrived with their count: the message's own size field is the target's.
      pktlog_msg_view view = {msg + 4, len - 4};
      // The view lives on the stack and points into the message, so neither outlasts this case.
      if (event != 0) wdi_event_handler(event, txrx, &view);
      break;
    }
    case HTT_T2H_MSG_TYPE_MGMT_TX_COMPL_IND: {
      ULONG desc_id = Get32(msg + 4), status = Get32(msg + 8);
      HTT_MSG_LOG("T2H_MGMT_TX_COMPL_IND: desc_id %d, status %d\n", desc_id, status);
      ol_tx_mgmt_completion_handler(txrx, status, desc_id & 0xFFFF);
      break;
    }
    case HTT_T2H_MSG_TYPE_TX_CREDIT_UPDATE_IND: {
      // The 16-bit amount is sign-extended first, then bit 8 of word 0 flips its sign: an amount
      // of 5 with the bit set becomes -5. Negating as a LONG also handles -32768.
      LONG delta = (SHORT)Get16(msg + 2);
      if ((word0 >> 8) & 1) delta = -delta;
      ol_tx_target_credit_incr(txrx, delta);
      break;
    }
    case HTT_T2H_MSG_TYPE_RX_OFFLOAD_DELIVER_IND: {
      ULONG count = Get16(msg + 2);
      HTT_MSG_LOG("%s:data buffered by fw in chatter mode. msdn count:0x%x\n", "htt_t2h_lp_msg_handler", count);
      ol_rx_offload_deliver_ind_handler(txrx, buf, count);
      break;
    }
    default:
      break;
  }
  __yvf_nbuf_free(buf);
}

// ----- Readers ---------------------------------------------------------------------------------------------------------

namespace {
// Bit `bit` of word 0 of an indication, or all ones when the buffer holds no word.
ULONG IndicationBit(yvf_nbuf_t msg, ULONG bit, PCSTR fn) {
  PUCHAR p = yvf_nbuf_data(msg);
  // The error value is nonzero, so a caller that only tests for nonzero sees the bit as set. An
  // RX_IND that passed the dispatch check has at least 48 bytes and does not get here.
  if (p == nullptr || yvf_nbuf_len(msg) < 4) {
    MpLogPrint(0, "OL", nullptr, "[HTT] ERROR: %s got unexpected invalid data\n", fn);
    return 0xFFFFFFFFu;
  }
  return (Get32(p) >> bit) & 1;
}
}  // namespace

ULONG htt_rx_ind_flush(htt_instance*, yvf_nbuf_t msg) { return IndicationBit(msg, 13, "htt_rx_ind_flush"); }
ULONG htt_rx_ind_release(htt_instance*, yvf_nbuf_t msg) { return IndicationBit(msg, 14, "htt_rx_ind_release"); }

// Word 1 packs four 6-bit sequence numbers, the flush pair in bits 0-11. A word of 0x283 gives
// start 3 and end 10. The length is not checked, so the message must be an RX_IND that passed the
// dispatcher.
VOID htt_rx_ind_flush_seq_range(htt_instance*, yvf_nbuf_t msg, PULONG start, PULONG end) {
  ULONG w1 = Get32(yvf_nbuf_data(msg) + 4);
  *start = w1 & 0x3F;
  *end = (w1 >> 6) & 0x3F;
}

// The release pair sits above the flush pair, in bits 12-23 of the same word, under the same
// length precondition.
VOID htt_rx_ind_release_seq_range(htt_instance*, yvf_nbuf_t msg, PULONG start, PULONG end) {
  ULONG w1 = Get32(yvf_nbuf_data(msg) + 4);
  *start = (w1 >> 12) & 0x3F;
  *end = (w1 >> 18) & 0x3F;
}

// Uses the word offset stored by the dispatcher for the message in hand, so it is valid only while
// that message is handled. With an offset of 14, index 1 is read at byte 60.
VOID htt_rx_ind_mpdu_range_entry(htt_instance* pdev, yvf_nbuf_t msg, ULONG index, PULONG count, PULONG status) {
  ULONG offset = (pdev->rx_ring.mpdu_range_offset + index) * 4;
  // An entry past the end reports zero MPDUs, so the callers' loops over the count pop nothing for
  // it.
  if (offset + 4 > yvf_nbuf_len(msg)) {
    *count = 0;
    *status = 0;
    return;
  }
  const UCHAR* entry = yvf_nbuf_data(msg) + offset;
  *status = entry[0];
  *count = entry[1];
}

// Needs ids to point just behind the 4-byte message header, as in the copy the dispatcher makes.
// Returns 0 and leaves both outputs untouched when the message has no record.
ULONG htt_tx_compl_ack_record_get(const USHORT* ids, ULONG count, PULONG value, PUSHORT desc_id) {
  // Byte 3 of the message sits right before the ids.
  const UCHAR* bytes = (const UCHAR*)ids;
  if ((bytes[-1] & 1) == 0) return 0;
  // The record follows the padded ids: with 3 ids it starts 8 bytes after the first one.
  const UCHAR* record = bytes + 2 * ((count + 1) & ~1u);
  *desc_id = (USHORT)Get16(record);
  *value = record[2];
  return 1;
}
