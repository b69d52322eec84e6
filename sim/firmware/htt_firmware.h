// The HTT side of the simulated firmware (HTC service 0x300): what a real target does with the host's data-path
// messages and frames. Runs on the chip's thread behind the firmware's HTC layer.
//
// - VERSION_REQ is answered with VERSION_CONF of the configured version; the receive-ring configuration and every
//   other host message are kept (type and words).
// - A transmitted frame arrives as the HTC payload: the 16-byte transmit descriptor and the frame's first bytes up
//   to the download length. The target fetches the whole frame by bus address: for a data frame (packet type 1)
//   the descriptor's word 2 points to the fragment list, {bus address, length} pairs ended by address 0 (at most
//   16); for a management frame (packet type 3) word 2 points to the frame itself, of word 1's length. The frame
//   goes on the air (AirOutput) with the firmware's sequence number in a data frame's header; the air's outcome
//   completes it: TX_COMPL_IND for data (status 0 acknowledged or group-addressed, 2 not acknowledged; ids padded
//   with 0xFFFF to an even count), MGMT_TX_COMPL_IND for management frames. Completions of data frames are sent
//   in groups of `completion_batch` (FlushCompletions sends a partial group). A unicast data frame for a receiver
//   the vdev has no peer for (see SetPeerLookup) is not sent: TX_INSPECT_IND names it to the host and it is
//   completed as discarded.
// - Transmit credits can be granted or taken back. Peers are mapped and unmapped by the WMI side (WmiFirmware) when
//   the host creates and deletes them there, with the messages built here.
// - Receive: the ring the host configured (RX_RING_CFG) is read from the target's own index up to the host's;
//   HearData writes a frame heard for a peer into the next posted buffer, as the hardware leaves it (receive
//   descriptor, native Wi-Fi: the 802.11 header without QoS control, then the payload), and indicates it: RX_IND
//   under partial reorder offload, the target keeping each TID's block-ack window (frames without QoS control on
//   the non-QoS TID, 16) and releasing in-order runs (a frame behind the window or repeated inside it goes up with
//   an error status), or RX_IN_ORD_PADDR_IND by bus address under full reorder offload; HearBurst indicates frames
//   heard back to back several per message.
//   ADDBA and DELBA are sent on request (a DELBA after the release of whatever the window still holds, from its
//   start), RX_FLUSH when a block-ack request moves an agreement's window (HearBar);
//   the security indication (SEC_IND) whenever the host installs a data key
//   for a peer (the WMI side sends it ahead of the install's completion), or on request: it carries the key's
//   receive counter (RSC) as the starting PN and, in a word 7 behind the fields the host has always read, the
//   key's index. A protected frame is decrypted with the key the host installed for the peer (CCMP or TKIP): the
//   descriptor marks it decrypted and carries the packet number read from the frame (TKIP: its sequence counter)
//   and the index of the key that decrypted it (word 3 bits 30-31: a group key's is the one its header names, a
//   pairwise key's the one the host installed it under); one that does not decrypt (no key, a cipher the hardware here
//   does not do, a CCMP MIC or TKIP ICV that fails) is dropped and counted, never indicated. Under full reorder
//   offload the target checks packet numbers itself, per peer, key (unicast or group) and TID, from the key's RSC,
//   before the Michael MIC, and drops a replay (counted); a frame failing its Michael MIC does not move the
//   counter. Under partial offload it runs the same check on the frames each release gives up, in sequence order,
//   and a release that holds a replay goes up as RX_PN_IND (the range and the reorder slots that failed) instead;
//   the host checks them as well; a frame whose Michael MIC fails is checked as it is heard, and a replay of one is
//   dropped (counted) rather than reported. Frames kept for a sleeping host are delivered at its wake-up (DeliverKept).
//   A TKIP frame
//   whose Michael MIC fails goes up with the MIC-error flag in its firmware descriptor byte (and the MIC-error
//   status under partial offload). A fragment goes up raw in an RX_FRAG_IND of its own, decrypted with its cipher
//   header and trailer left in place, for the host to join.
// Where the Parts leave the target's behaviour open it does the simplest thing a real target would.
//
// Knobs: another version, a completion status, completions withheld (ReleaseWithheld sends them later) or sent
// twice, and any message sent raw.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <tuple>
#include <mutex>
#include <vector>

#include "sim/chip/htc_firmware.h"
#include "sim/chip/target_chip.h"
#include "sim/firmware/air_output.h"
#include "sim/firmware/wmi_firmware.h"

namespace vk::firmware {

struct HttFirmwareConfig {
  uint8_t version_major = 3;
  uint8_t version_minor = 26;
  uint32_t completion_batch = 1;
  uint16_t channel_mhz = 2412;
};

enum class HttCompletionMode { Normal, Withhold, Duplicate };

// A frame the host handed the target.
struct HttTxFrame {
  uint32_t word0 = 0;
  uint8_t pkt_type = 0, vdev_id = 0, ext_tid = 0;
  uint16_t length = 0, desc_id = 0;
  uint32_t download = 0;          // bytes of the frame that came with the descriptor
  bool head_matches = false;      // those bytes equal the start of the frame fetched by bus address
  bool fetched = false;
  std::vector<uint8_t> frame;
};

// A frame the target heard for one of its peers.
struct HttRxFrame {
  std::vector<uint8_t> mpdu;      // as on the air (802.11 header, QoS or not, and payload), without FCS
  uint16_t peer_id = 0;
  uint8_t vdev_id = 0;            // only for frames the target delivers itself (DeliverKept)
};

// The key the hardware holds for a peer (see WmiFirmware::RxKey).
using HttKeyLookup = std::function<std::optional<WmiKey>(uint16_t peer_id, bool group, uint8_t key_id)>;

struct HttHostMessage {
  uint8_t type = 0;
  std::vector<uint32_t> words;
};

class HttFirmware {
 public:
  HttFirmware(chip::TargetChip& chip, chip::ChipHtcFirmware& htc, const HttFirmwareConfig& config = {});
  ~HttFirmware();
  HttFirmware(const HttFirmware&) = delete;
  HttFirmware& operator=(const HttFirmware&) = delete;

  // A new boot forgets frames waiting for their completion.
  void Boot();
  void SetAir(AirOutput* air);

  // ----- Knobs ---------------------------------------------------------------------------------------------------
  void SetVersion(uint8_t major, uint8_t minor);
  void SetCompletionMode(HttCompletionMode mode);
  void SetCompletionStatus(uint8_t status);  // replaces the air's outcome (0xFF: the air decides)
  void SetCompletionBatch(uint32_t frames);
  void SetRecording(bool on);                // keep frames and messages (off for benchmarks)

  // ----- Target to host ------------------------------------------------------------------------------------------
  bool CreditUpdate(int16_t delta);
  bool SendRaw(const std::vector<uint8_t>& message);
  // Completes the frames held back so far with `status`; how many.
  size_t ReleaseWithheld(uint8_t status);
  // The packet-log event mask WMI_PDEV_PKTLOG_ENABLE set (0 after the disable). With its transmit bit (2) every
  // data frame's completion is followed by a PKTLOG message carrying a transmit-status record (log type 2: the
  // descriptor id, the completion status and the frame's extended TID), as a target logs what it sent.
  void SetPktlogMask(uint32_t mask);
  // WMI_PEER_FLUSH_TIDS: the data frames the target still holds for the peer `mac` of vdev `vdev_id` on the TIDs of
  // `tids` (bit per extended TID; held-back completions stand for frames still queued in the target) are dropped
  // and completed as discarded, one message each; how many. Frames of other peers and TIDs stay.
  size_t FlushPeer(uint32_t vdev_id, const uint8_t mac[6], uint32_t tids);
  void FlushCompletions();

  // ----- Receive -------------------------------------------------------------------------------------------------
  // The firmware of versions 0x5020000, 0x5020001 and 0x5030000 hands received frames back by bus address in
  // order (full reorder offload), the others in MPDU ranges the host reorders; the host reads the same versions
  // and, with its registry switch at its default, agrees. A host whose switch is off needs a firmware set to match.
  void SetRxFullOffload(bool on);
  // Which receivers the target has peers for, by vdev (without it every receiver counts as known).
  void SetPeerLookup(std::function<bool(uint8_t vdev_id, const uint8_t mac[6])> lookup);
  // Where the hardware finds the keys the host installed.
  void SetKeyLookup(HttKeyLookup lookup);
  // False when the host has no buffer posted (the frame is lost and counted), the frame cannot be taken, or it is
  // protected and does not decrypt with the peer's installed key (dropped by the hardware and counted).
  bool HearData(const HttRxFrame& frame);
  // Frames heard back to back, indicated as a real target does: frames of one peer and TID together, in order or
  // not (up to 64 by bus address under full reorder offload; up to 63 in one RX_IND otherwise, which releases
  // what they complete at the window's start). How many the host was given.
  size_t HearBurst(const std::vector<HttRxFrame>& frames);
  // Frames the target kept while the host slept, handed over once it is awake as frames the target delivers
  // itself: it has decrypted them and checked their packet numbers (a frame that does not decrypt, is a replay or
  // fails its Michael MIC is dropped); each goes, as native Wi-Fi, into the next posted buffer behind the target's
  // record {MSDU length, peer id, vdev id, TID, firmware byte}. Under partial reorder offload one
  // RX_OFFLOAD_DELIVER_IND counts them (the host pops them at its read index); under full reorder offload in-order
  // indications with the offload bit name them by bus address. How many the host was given.
  size_t DeliverKept(const std::vector<HttRxFrame>& frames);
  bool AddBa(uint16_t peer_id, uint8_t tid, uint8_t window, uint16_t ssn);
  // Ends the agreement: the frames its window holds are released first (RX_FLUSH, or RX_PN_IND without those whose
  // packet number failed), then DELBA.
  bool DelBa(uint16_t peer_id, uint8_t tid);
  // The peer's block-ack request (BAR) with starting sequence `ssn` on an agreement's TID: the target moves its
  // window up to `ssn` (and past the frames it holds in order behind it) and sends RX_FLUSH releasing what it held
  // below, for the host's window to follow. False (nothing sent) without an agreement or when `ssn` does not move
  // the window.
  bool HearBar(uint16_t peer_id, uint8_t tid, uint16_t ssn);
  bool SecInd(uint16_t peer_id, uint8_t sec_type, bool unicast, const uint8_t michael[8], const uint8_t pn[16],
              uint8_t key_id = 0);
  uint64_t rx_no_buffer();
  // Frames dropped by the target's own replay check (full reorder offload).
  uint64_t rx_replays();
  uint64_t rx_indicated();
  uint64_t rx_decrypt_failed();

  // ----- Observations (each waits until the chip has handled what the host wrote) ------------------------------------
  std::vector<HttTxFrame> TxFrames();
  std::vector<HttHostMessage> Messages();
  uint64_t tx_frames();
  uint64_t completions_sent();   // descriptor ids reported in completion messages
  size_t withheld();

  // ----- Messages as the target builds them --------------------------------------------------------------------------
  static std::vector<uint8_t> VersionConf(uint8_t major, uint8_t minor);
  static std::vector<uint8_t> TxComplInd(uint8_t status, const std::vector<uint16_t>& ids);
  static std::vector<uint8_t> TxInspectInd(const std::vector<uint16_t>& ids);
  static std::vector<uint8_t> MgmtTxComplInd(uint16_t desc_id, uint32_t status);
  static std::vector<uint8_t> PeerMap(uint16_t peer_id, uint8_t vdev_id, const uint8_t mac[6]);
  static std::vector<uint8_t> PeerUnmap(uint16_t peer_id);
  static std::vector<uint8_t> CreditUpdateInd(int16_t delta);
  // The message carries the key's index in word 7 (bits 0-1) behind the Part-given fields.
  static std::vector<uint8_t> SecIndMsg(uint16_t peer_id, uint8_t sec_type, bool unicast, const uint8_t michael[8],
                                        const uint8_t pn[16], uint8_t key_id = 0);
  // What the target tells the host when a key is installed for a peer (empty for a key that protects no data):
  // the data path's cipher, unicast or group, and the Michael key of the peer's frames (`access_point`: the
  // target's vdev is the authenticator).
  static std::vector<uint8_t> SecIndForKey(uint16_t peer_id, const WmiKey& key, bool access_point);

 private:
  // Where a data frame was going: its vdev, extended TID and receiver address.
  struct TxDest {
    uint8_t vdev_id = 0, tid = 0;
    std::array<uint8_t, 6> ra = {};
  };
  struct Pending {
    uint16_t desc_id;
    bool mgmt;
    bool acked;
    TxDest dest = {};
  };
  void OnFrame(const std::vector<uint8_t>& payload);
  void OnTxFrame(const std::vector<uint8_t>& payload);
  void OnStatus(uint64_t cookie, bool acked);
  void Complete(const std::vector<Pending>& done, uint8_t status_override);
  bool Fetch(uint32_t word2, uint8_t pkt_type, uint16_t length, std::vector<uint8_t>* frame);
  // The next posted receive buffer's bus address (the target's index moves on), or 0 when none is posted.
  uint32_t TakeRxBufferLocked();
  // What the hardware made of a frame heard: the frame as it was before protection, and its packet number.
  struct Heard {
    std::vector<uint8_t> plain;  // only for a protected frame
    bool decrypted = false;
    bool dropped = false;        // protected and not decrypted: the hardware drops it
    bool mic_failed = false;     // TKIP: decrypted, its Michael MIC wrong
    size_t trailer = 0;          // the cipher's bytes behind the body (CCMP MIC, TKIP ICV)
    uint64_t pn = 0;
    bool group = false;          // decrypted with a group key
    uint8_t key_id = 0;          // the index of the key that decrypted it
    uint64_t rsc = 0;            // the receive counter the key was installed with
    std::vector<uint8_t> key;    // the key it decrypted with
  };
  // The target's replay check under full reorder offload, per peer, key and TID (the two group keys of a rekey
  // live side by side, each with its own counter); whether the frame is a replay (counted).
  bool ReplayLocked(uint16_t peer_id, uint8_t tid, const Heard& heard);
  struct LastPn {
    bool valid = false;
    uint64_t pn = 0;
  };
  bool Decrypt(const HttRxFrame& f, Heard* heard);
  // Decrypts each protected frame of `frames` (a failure marks it dropped and is counted).
  std::vector<Heard> DecryptAll(const HttRxFrame* frames, size_t count);
  size_t Hear(const HttRxFrame* frames, size_t count);

  struct RxRing {
    uint32_t idx_paddr = 0, base = 0, size = 0, rd = 0;
  };
  struct BaWindow {
    uint8_t window = 1;
    uint16_t start = 0;
    bool started = false;
    bool agreed = false;          // set up by an ADDBA (not a TID that merely saw frames)
    std::set<uint16_t> held;      // sequence numbers stored at the host and not released
    // The protected frames held, for the packet-number check a release runs on them in sequence order.
    std::map<uint16_t, Heard> pn_of;
    // Moves the window up so that `seq` is its last slot, forgetting what it held below; whether it held any there,
    // with the range the host must release for it.
    bool MoveUpTo(uint16_t seq, uint16_t* rel_start, uint16_t* rel_end);
    // Where the start would be once `seq` is held.
    uint16_t StartWith(uint16_t seq) const;
    // Holds `seq`; at the start, the start moves past every frame held in sequence.
    void Hold(uint16_t seq);
  };

  // The target's packet-number check under host reorder: run on the frames a release of `count` sequence numbers
  // from `start` gives up, in sequence order; the host's reorder slot of each that fails (counted as a replay).
  std::vector<uint8_t> PnFailuresLocked(uint16_t peer_id, uint8_t tid, BaWindow& ba, uint16_t start, uint16_t count);

  chip::TargetChip& chip_;
  chip::ChipHtcFirmware& htc_;
  HttFirmwareConfig config_;
  std::mutex lock_;
  // Held by whatever fills the host's receive buffers or moves a reorder window, from taking the state under lock_
  // until its messages are sent: the host reads its ring in the order the messages come, so two senders (the air
  // and the WMI side, say) must not let their messages pass each other. Taken before lock_; nothing blocks under it.
  std::mutex send_order_;
  AirOutput* air_ = nullptr;
  HttCompletionMode mode_ = HttCompletionMode::Normal;
  uint8_t status_override_ = 0xFF;
  bool recording_ = true;
  std::vector<HttTxFrame> frames_;
  std::vector<HttHostMessage> messages_;
  std::vector<uint16_t> batch_;       // data completions waiting for their group
  std::vector<Pending> withheld_;
  std::map<uint16_t, TxDest> tx_dest_;  // data frames on their way, by descriptor id
  uint32_t pktlog_mask_ = 0;
  uint32_t pktlog_time_ = 0;  // the records' timestamps count up
  // The PKTLOG message of a data frame's transmit status, when the mask asks for one (else empty).
  std::vector<uint8_t> PktlogTxStatLocked(uint16_t desc_id, uint8_t status, uint8_t tid);
  uint64_t tx_count_ = 0;
  uint64_t completed_ = 0;
  uint16_t seq_ = 0;
  RxRing rx_ring_;
  bool rx_full_offload_ = false;
  std::map<std::pair<uint16_t, uint8_t>, BaWindow> ba_;
  HttKeyLookup keys_;
  std::function<bool(uint8_t, const uint8_t*)> peers_;
  uint64_t rx_no_buffer_ = 0, rx_indicated_ = 0, rx_decrypt_failed_ = 0, rx_replays_ = 0;
  std::map<std::tuple<uint16_t, bool, uint8_t, std::vector<uint8_t>>, LastPn> last_pn_;
};

}  // namespace vk::firmware
