// The WMI side of the simulated firmware.
#include "sim/firmware/wmi_firmware.h"
#include "sim/firmware/wmi_firmware_internal.h"

#include <algorithm>
#include <cstring>

#include "offload/wmi_ids.h"
#include "offload/wmi_tlv.h"
#include "platform/dma/sim_dma.h"
#include "sim/chip/wmi_peer.h"
#include "sim/firmware/htt_firmware.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

constexpr uint32_t kMemReqTag = 34;
constexpr uint32_t kPhyErrFixedTag = 0x27;
constexpr uint32_t kPhyErrRadarCode = 5;
// OnInit writes this into the first and last word of each memory chunk the host hands over.
constexpr uint32_t kChunkPattern = 0xC0DEFACEu;
constexpr uint32_t kInitFixedHeader = 0x004A001Cu;  // tag 74, 28 bytes
constexpr uint32_t kRfKillTag = 231;
constexpr uint32_t kStartRespTag = 40, kStoppedTag = 41, kKeyCompleteTag = 42, kKickoutTag = 43;

// The RF-kill state event: the radio state (2 on, 1 off) in the last word of its fixed parameters.
std::vector<uint8_t> RfKillTlvs(bool radio_on) {
  std::vector<uint8_t> body(12, 0);
  Put32(body, 8, radio_on ? 2u : 1u);
  return chip::WmiTlvBytes(kRfKillTag, body);
}

}  // namespace


// Puts the firmware back to where no command has arrived yet. The command log, the errors and the
// event counts are not touched, so they run on across a reboot.
void WmiFirmware::Boot() {
  std::lock_guard<std::mutex> lk(lock_);
  init_.reset();
  pdev_params_.clear();
  regdomain_.reset();
  scan_channels_.clear();
  scan_batches_.clear();
  radio_freq_ = 0;
  radio_dfs_ = false;
  // The addresses are read out of the vdevs, so they must be taken back before the map is cleared.
  for (const auto& v : vdevs_) RemoveAddressLocked(v.second.mac);
  vdevs_.clear();
  peers_.clear();
  // With both limits at 0, creating a vdev or a peer is refused until an init command brings new
  // ones.
  max_vdevs_ = max_peers_ = 0;
  if (scan_) {
    // The timer ids live in the scan record, so the timers are cancelled before it goes.
    for (air::Medium::TimerId id : scan_->timers) air_.Cancel(id);
    scan_.reset();
  }
  host_by_cookie_.clear();
  beacon_run_.clear();
  nlo_.clear();
  csa_reported_.clear();
  suspended_ = false;
  // A rebooted firmware has forgotten the host's sleep: it no longer holds frames back as wake candidates.
  wow_enabled_ = false;
  host_woken_ = false;
  wow_wake_.reset();
  wow_held_mgmt_.clear();
  wow_held_data_.clear();
  wow_release_data_.clear();
  wow_patterns_.clear();
  wow_magic_.clear();
  wow_arp_.clear();
  wow_events_ = 0;
  wow_gtk_.reset();
  chatter_mode_ = 0;
  coalescing_filters_.clear();
  // Frames held or waiting for delivery are dropped here, not passed to the host.
  coalesced_.clear();
  coalesced_release_.clear();
}

// ----- Events the firmware builds ----------------------------------------------------------------------------------

std::vector<uint8_t> WmiFirmware::ServiceReadyTlvs(const WmiFirmwareConfig& c) {
  // Fixed parameters: offsets below are from the TLV header, so the body holds them 4 bytes earlier.
  std::vector<uint8_t> fixed(124, 0);
  // Takes offsets counted from the TLV header: put(76, ...) writes at body byte 72.
  auto put = [&](size_t offset, uint32_t v) { Put32(fixed, offset - 4, v); };
  put(4, c.build_version);
  for (int i = 0; i < 6; i++) put(8 + 4 * i, c.abi[i]);
  put(32, 0x1u);
  put(36, 0x2u);
  put(40, c.num_rf_chains);
  put(44, c.ht_cap);
  put(48, c.vht_cap);
  put(52, c.vht_mcs);
  put(56, c.min_tx_power);
  put(60, c.max_tx_power);
  put(72, c.bcn_template_cap);
  // Must equal the number of request TLVs appended below, which comes from the same list.
  put(76, (uint32_t)c.mem_requests.size());
  put(80, c.max_scan_channels);
  put(84, c.hw_subversion);
  // Body byte 84 is offset 88 from the header, directly behind the subversion word. That leaves 40
  // bytes of the body for the board data.
  std::memcpy(fixed.data() + 84, c.board_data_info, sizeof(c.board_data_info));
  std::vector<uint8_t> hal(36, 0);
  const uint32_t hal_words[9] = {c.eeprom_rd, c.eeprom_rd_ext, c.regcap1, c.regcap2, c.wireless_modes,
                                 c.low_2ghz,  c.high_2ghz,     c.low_5ghz, c.high_5ghz};
  std::memcpy(hal.data(), hal_words, sizeof(hal_words));
  std::vector<uint8_t> bitmap(128, 0);
  for (uint32_t s : c.services) {
    // One bit per service, lowest bit first: service 37 is bit 5 of byte 4. The 128 bytes hold ids
    // up to 1023, and larger ones are left out.
    if (s < 1024) bitmap[s / 8] |= (uint8_t)(1u << (s % 8));
  }
  std::vector<uint8_t> requests;
  for (const WmiMemRequest& r : c.mem_requests) {
    std::vector<uint8_t> body(16, 0);
    Put32(body, 0, r.req_id);
    Put32(body, 4, r.unit_size);
    Put32(body, 8, r.flags);
    Put32(body, 12, r.units);
    Append(requests, chip::WmiTlvBytes(kMemReqTag, body));
  }
  std::vector<uint8_t> block = chip::WmiTlvBytes(32, fixed);
  Append(block, chip::WmiTlvBytes(33, hal));
  Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_UINT32, bitmap));
  Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_STRUC, requests));
  // An array without content still gets its TLV header, so the number and order of the TLVs stay
  // the same.
  Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_UINT32, {}));
  return block;
}

// The body is the six ABI words, the address at 24 with two zero bytes behind it, and the status
// at 32.
std::vector<uint8_t> WmiFirmware::ReadyTlvs(const uint32_t abi[6], const uint8_t mac[6], uint32_t status) {
  std::vector<uint8_t> body(36, 0);
  std::memcpy(body.data(), abi, 24);
  std::memcpy(body.data() + 24, mac, 6);
  Put32(body, 32, status);
  return chip::WmiTlvBytes(35, body);
}

// Builds an event with a single radar record: a 40-byte head, the report's data and four zero
// bytes. With 10 bytes of data the record is 54 bytes long, which is what the fixed part states,
// and the byte array around it is padded to 56.
std::vector<uint8_t> WmiFirmware::PhyErrTlvs(const air::RadarReport& report, uint32_t freq) {
  const uint32_t len = (uint32_t)report.data.size();
  std::vector<uint8_t> record(40, 0);
  Put32(record, 0, report.tstamp);
  // The same frequency goes into both halves of the word: 5500 gives 0x157C157C.
  Put32(record, 4, freq | (freq << 16));
  // Signal strength in the low byte, 20 in the next, the radar code from bit 16 up: a strength of
  // 30 gives 0x0005141E.
  Put32(record, 8, (uint32_t)report.rssi | (20u << 8) | (kPhyErrRadarCode << 16));
  for (int chain = 0; chain < 4; chain++) Put32(record, 12 + 4 * chain, report.rssi);
  Put32(record, 28, 0xFFA0FFA0u);
  Put32(record, 32, 0xFFA0FFA0u);
  Put32(record, 36, len);
  Append(record, report.data);
  record.resize(record.size() + 4, 0);  // the next record starts 44 bytes plus the data after this one
  std::vector<uint8_t> fixed(16, 0);
  Put32(fixed, 0, 1);
  Put32(fixed, 4, (uint32_t)report.fulltsf);
  Put32(fixed, 8, (uint32_t)(report.fulltsf >> 32));
  // Taken before the padding, so it is the record's true length and not that of the array.
  Put32(fixed, 12, (uint32_t)record.size());
  std::vector<uint8_t> bytes = record;
  bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
  std::vector<uint8_t> block = chip::WmiTlvBytes(kPhyErrFixedTag, fixed);
  Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_BYTE, bytes));
  return block;
}

// ----- The host's messages -----------------------------------------------------------------------------------------

void WmiFirmware::OnSetupComplete() {
  // Sent without lock_, and counted afterwards, so a reader who sees the count go up knows the
  // event has been handed to HTC.
  htc_.SendToService(WMI_CONTROL_SVC, Message(WMI_SERVICE_READY_EVENTID, ServiceReadyTlvs(config_)));
  std::lock_guard<std::mutex> lk(lock_);
  service_ready_sent_++;
}

// Applies one host command. Each handler is offered the command and passes over ids that are not
// its own; they change state under lock_ and only collect replies. Sending, and the callbacks to
// other parts, come after lock_ is let go.
void WmiFirmware::OnFrame(uint16_t service, const std::vector<uint8_t>& payload) {
  if (service != WMI_CONTROL_SVC || payload.size() < 4) return;
  chip::WmiCommand command = chip::DecodeWmiCommand(payload);
  std::vector<Reply> replies;
  // Taken before lock_ and kept until the replies are sent, so a second command cannot slip its
  // replies in between this one's state change and its replies.
  std::unique_lock<std::mutex> order(order_);
  {
    std::lock_guard<std::mutex> lk(lock_);
    OnVdevCommand(command.id, command.tlv_block, replies);
    OnPeerCommand(command.id, command.tlv_block, replies);
    OnAirCommandLocked(command.id, command.tlv_block, replies);
    OnReportCommand(command.id, command.tlv_block, replies);
    OnWowCommandLocked(command.id, command.tlv_block, replies);
    OnChatterCommandLocked(command.id, command.tlv_block, replies);
    // Logged whether or not a handler accepted it, so refused commands show up in Commands() too.
    commands_.push_back({command.id, command.tlv_block});
    const std::vector<uint8_t>& t = command.tlv_block;
    switch (command.id) {
      case WMI_PDEV_SET_PARAM_CMDID:
        if (t.size() >= 16) pdev_params_.push_back({Get32(t.data() + 8), Get32(t.data() + 12)});
        // Configuring the RF-kill line is answered at once with the switch's present state, so the
        // host need not wait for a change to learn it.
        if (t.size() >= 16 && Get32(t.data() + 8) == WMI_PDEV_PARAM_HW_RFKILL_CONFIG && !rfkill_silent_) {
          replies.push_back({WMI_CONTROL_SVC, Message(WMI_RFKILL_STATE_CHANGE_EVENTID, RfKillTlvs(rfkill_radio_on_))});
        }
        break;
      case WMI_PDEV_SET_REGDOMAIN_CMDID:
        if (t.size() >= 28) {
          regdomain_ = WmiRegDomain{Get32(t.data() + 8), Get32(t.data() + 12), Get32(t.data() + 16),
                                    Get32(t.data() + 20), Get32(t.data() + 24)};
        }
        break;
      case WMI_SCAN_CHAN_LIST_CMDID:
        if (t.size() >= 16) {
          const uint32_t n = Get32(t.data() + 4), flags = Get32(t.data() + 8);
          scan_batches_.push_back({n, flags});
          // Flags of 0 start a new list; a batch with other flags adds to the channels already
          // there.
          if (flags == 0) scan_channels_.clear();
          // Stops at the claimed count or at the last whole 28-byte entry, whichever comes first:
          // a block of 72 bytes holds two entries, even if the count says three.
          for (uint32_t i = 0; i < n && 16 + 28 * (size_t)(i + 1) <= t.size(); i++) {
            const uint8_t* r = t.data() + 16 + 28 * i;
            scan_channels_.push_back({Get32(r + 4), Get32(r + 16), Get32(r + 20), Get32(r + 24)});
          }
        }
        break;
      default:
        break;
    }
  }
  SendInOrder(replies);
  order.unlock();
  // Runs after both locks are released. This is where frames that the chatter command let go are
  // taken onward.
  DeliverCoalesced();
  DeliverWowHeld();
  // These handlers take lock_ themselves, and the mutex is not recursive, so they cannot run
  // inside the block above.
  if (command.id == WMI_INIT_CMDID) OnInit(command.tlv_block);
  if (command.id == WMI_PEER_FLUSH_TIDS_CMDID) OnPeerFlush(command.tlv_block);
  if (command.id == WMI_PDEV_PKTLOG_ENABLE_CMDID || command.id == WMI_PDEV_PKTLOG_DISABLE_CMDID) {
    OnPktlog(command.id, command.tlv_block);
  }
}

// The enable's event mask at 8; the disable carries none.
void WmiFirmware::OnPktlog(uint32_t id, const std::vector<uint8_t>& t) {
  // A disable reaches the sink as a mask of 0.
  uint32_t mask = 0;
  if (id == WMI_PDEV_PKTLOG_ENABLE_CMDID) {
    if (t.size() < 12) return;
    mask = Get32(t.data() + 8);
  }
  std::function<void(uint32_t)> sink;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Copied under the lock and called outside it, so the sink may call back into this class
    // without a deadlock.
    sink = pktlog_sink_;
  }
  if (sink) sink(mask);
}

// The vdev at 4, the peer's address at 8, the TID mask at 16. A flush for a peer the target does not have finds
// no frame to drop.
void WmiFirmware::OnPeerFlush(const std::vector<uint8_t>& t) {
  if (t.size() < 20) return;
  std::function<void(uint32_t, const uint8_t*, uint32_t)> flush;
  {
    std::lock_guard<std::mutex> lk(lock_);
    flush = peer_flush_;
  }
  // The address points into the command block and is valid only for the length of the call.
  if (flush) flush(Get32(t.data() + 4), t.data() + 8, Get32(t.data() + 16));
}

// Checks the init command's layout and answers it. Faults in the layout are gathered in the record
// and do not stop the exchange: the record is stored and the ready event still goes out, unless
// the configuration withholds it.
void WmiFirmware::OnInit(const std::vector<uint8_t>& t) {
  WmiInitRecord rec;
  rec.length = (uint32_t)t.size() + 4;
  auto error = [&](const std::string& e) { rec.layout_errors.push_back(e); };
  // The fixed part: a header word, 24 bytes of ABI version, the chunk count at 28, 44 words of
  // resource configuration from 32, and the chunk array's header at 208, which ends at 212.
  if (t.size() < 212) {
    error("shorter than its fixed part");
  } else {
    if (Get32(t.data()) != kInitFixedHeader) error("fixed TLV header");
    std::memcpy(rec.abi, t.data() + 4, 24);
    rec.num_chunks = Get32(t.data() + 28);
    // Tag 75 with a length of 172 bytes, that is 43 words behind the header.
    if (Get32(t.data() + 32) != 0x004B00ACu) error("resource configuration header");
    // The header word is kept as element 0, so the configuration's own words start at index 1.
    for (size_t i = 0; i < 44; i++) rec.resource_config.push_back(Get32(t.data() + 32 + 4 * i));
    const uint32_t array = Get32(t.data() + 208);
    if (WMITLV_GET_TLVTAG(array) != WMITLV_TAG_ARRAY_STRUC) error("chunk array tag");
    const uint32_t bytes = WMITLV_GET_TLVLEN(array);
    if (bytes != 16 * rec.num_chunks) error("chunk array length");
    if (t.size() < 212 + (size_t)bytes) error("chunks beyond the command");
    // The count comes from the host, so the loop also stops at the last chunk that lies whole
    // within the block.
    for (uint32_t i = 0; i < rec.num_chunks && 212 + 16 * (size_t)(i + 1) <= t.size(); i++) {
      const uint8_t* c = t.data() + 212 + 16 * i;
      WmiInitRecord::Chunk chunk{Get32(c), Get32(c + 4), Get32(c + 8), Get32(c + 12), false};
      // Tag 76 with 12 bytes: the three words that follow the header.
      if (chunk.header != 0x004C000Cu) error("chunk header");
      // The firmware uses the memory at once: a pattern at its start and its end.
      uint32_t pattern = kChunkPattern;
      // The length test comes first because the second write's address subtracts 4 from the end. A
      // chunk of exactly 4 bytes has the same word written twice.
      chunk.reachable = chunk.length >= 4 && dma::Write(chunk.address, &pattern, 4) &&
                        dma::Write(chunk.address + chunk.length - 4, &pattern, 4);
      if (!chunk.reachable) error("chunk not reachable at its bus address");
      // An unreachable chunk is recorded as well, with its flag left false.
      rec.chunks.push_back(chunk);
    }
  }
  uint32_t abi[6];
  std::memcpy(abi, rec.abi, sizeof(abi));
  bool withhold;
  {
    std::lock_guard<std::mutex> lk(lock_);
    init_ = rec;
    // The configuration is filled only if the fixed part was complete. Otherwise the earlier
    // limits stay, which after a boot are 0.
    if (rec.resource_config.size() > 2) {
      max_vdevs_ = rec.resource_config[1];
      max_peers_ = rec.resource_config[2];
    }
    withhold = config_.withhold_ready;
  }
  if (withhold) return;
  // The ready event repeats the host's own ABI words, except that the third can be replaced from
  // the configuration.
  if (config_.ready_namespace) abi[2] = *config_.ready_namespace;
  htc_.SendToService(WMI_CONTROL_SVC, Message(WMI_READY_EVENTID, ReadyTlvs(abi, config_.mac, config_.ready_status)));
  std::lock_guard<std::mutex> lk(lock_);
  ready_sent_++;
}

// ----- Observations and the air ------------------------------------------------------------------------------------

std::vector<WmiCommandRecord> WmiFirmware::Commands() {
  // Called before lock_ is taken: a command that the flush brought to OnFrame would need that lock
  // itself. The other observers that flush keep the same order.
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return commands_;
}

// Leaves flushing and locking to Commands(), so it must not be called with lock_ held.
std::vector<uint32_t> WmiFirmware::CommandIds() {
  std::vector<uint32_t> ids;
  for (const WmiCommandRecord& c : Commands()) ids.push_back(c.id);
  return ids;
}

// Empty after a boot until an init command arrives. A malformed one is returned too, with its
// layout_errors filled.
std::optional<WmiInitRecord> WmiFirmware::Init() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return init_;
}

std::vector<std::pair<uint32_t, uint32_t>> WmiFirmware::PdevParams() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return pdev_params_;
}

std::optional<WmiRegDomain> WmiFirmware::RegDomain() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return regdomain_;
}

std::vector<WmiScanChannel> WmiFirmware::ScanChannels() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return scan_channels_;
}

// One entry per channel list command, with the count the host claimed, even where fewer channels
// fitted in the block.
std::vector<WmiScanBatch> WmiFirmware::ScanBatches() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return scan_batches_;
}

uint32_t WmiFirmware::service_ready_sent() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return service_ready_sent_;
}

uint32_t WmiFirmware::ready_sent() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return ready_sent_;
}

// Reads the count without a flush, since ReportRadar raises it directly and not through a host
// command.
uint32_t WmiFirmware::phyerr_events() {
  std::lock_guard<std::mutex> lk(lock_);
  return phyerr_events_;
}

// Writes the same two fields as a vdev start, so whichever came last decides what ReportRadar
// does.
void WmiFirmware::SetRadioChannel(uint32_t freq, bool dfs) {
  std::lock_guard<std::mutex> lk(lock_);
  radio_freq_ = freq;
  radio_dfs_ = dfs;
}

// Returns false without sending when no channel is set or the channel does not require radar
// detection. The frequency is copied so that the event can be sent without lock_.
bool WmiFirmware::ReportRadar(const air::RadarReport& report) {
  uint32_t freq;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (!radio_dfs_ || radio_freq_ == 0) return false;
    freq = radio_freq_;
    phyerr_events_++;
  }
  return htc_.SendToService(WMI_CONTROL_SVC, Message(WMI_PHYERR_EVENTID, PhyErrTlvs(report, freq)));
}

bool WmiFirmware::SendEvent(uint32_t id, const std::vector<uint8_t>& tlvs) {
  return htc_.SendToService(WMI_CONTROL_SVC, Message(id, tlvs));
}

// The fixed part carries the message's true length, because the array is padded to whole words: 10
// bytes travel as 12, and the host needs the 10 to cut the padding off.
bool WmiFirmware::SendNanEvent(const std::vector<uint8_t>& message) {
  constexpr uint32_t kNanEventFixedTag = 258;
  std::vector<uint8_t> fixed(4, 0);
  Put32(fixed, 0, (uint32_t)message.size());
  std::vector<uint8_t> bytes = message;
  bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
  std::vector<uint8_t> block = chip::WmiTlvBytes(kNanEventFixedTag, fixed);
  Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_BYTE, bytes));
  return SendEvent(WMI_NAN_EVENTID, block);
}

}  // namespace vk::firmware

namespace vk::firmware {

// ----- Vdevs and peers ------------------------------------------------------------------------------------------------

void WmiFirmware::OnVdevCommand(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  // The install-key id closes a range of ids, and the two station power-save commands lie apart
  // from it. All of them carry the vdev id at 4.
  const bool vdev_cmd = (id >= WMI_VDEV_CREATE_CMDID && id <= WMI_VDEV_INSTALL_KEY_CMDID) ||
                        id == WMI_STA_POWERSAVE_MODE_CMDID || id == WMI_STA_POWERSAVE_PARAM_CMDID;
  if (!vdev_cmd || t.size() < 8) return;
  const uint32_t vid = Get32(t.data() + 4);
  auto it = vdevs_.find(vid);
  auto unknown = [&](const char* what) { errors_.push_back(std::string(what) + " for unknown vdev " + std::to_string(vid)); };
  switch (id) {
    case WMI_VDEV_CREATE_CMDID: {
      if (t.size() < 24) return;
      if (it != vdevs_.end()) return errors_.push_back("vdev " + std::to_string(vid) + " created twice");
      // The limit comes from the init command, so a create that arrives before it is refused.
      if (vdevs_.size() >= max_vdevs_) return errors_.push_back("vdev beyond the limit");
      WmiVdev v;
      v.id = vid;
      v.type = Get32(t.data() + 8);
      v.subtype = Get32(t.data() + 12);
      std::memcpy(v.mac, t.data() + 16, 6);
      vdevs_[vid] = v;
      AddAddressLocked(v.mac);
      return;
    }
    case WMI_VDEV_DELETE_CMDID:
      if (it == vdevs_.end()) return unknown("delete");
      // Peers refer to their vdev by id, so the host has to delete them first; otherwise they
      // would be left pointing at nothing.
      for (const WmiPeer& p : peers_)
        if (p.vdev_id == vid) return errors_.push_back("vdev " + std::to_string(vid) + " deleted with peers");
      // Held frames and the address are dealt with while the entry still exists, as the erase
      // below ends the iterator.
      FlushAbsenceHeldLocked(it->second);
      RemoveAddressLocked(it->second.mac);
      beacon_run_.erase(vid);
      vdevs_.erase(it);
      return;
    default:
      break;
  }
  if (it == vdevs_.end()) return unknown("command");
  WmiVdev& v = it->second;
  switch (id) {
    case WMI_VDEV_START_REQUEST_CMDID:
    case WMI_VDEV_RESTART_REQUEST_CMDID: {
      const bool restart = id == WMI_VDEV_RESTART_REQUEST_CMDID;
      v.started = true;
      // The frequency at 88 needs a block of 92 bytes and the centre at 92 needs 96. Without the
      // latter, the centre falls back to the frequency itself.
      v.freq = t.size() >= 92 ? Get32(t.data() + 88) : 0;
      v.center_freq = t.size() >= 96 ? Get32(t.data() + 92) : v.freq;
      // A restart (a channel switch) keeps the vdev's beacon interval: its request carries none.
      if (!restart) v.beacon_interval = t.size() >= 16 ? Get32(t.data() + 12) : 0;
      // So does its hidden-network flag (bit 0 of the start request's flags).
      if (!restart) v.hidden_ssid = t.size() >= 24 && (Get32(t.data() + 20) & 0x1u) != 0;
      (restart ? v.restarts : v.starts)++;
      // One radio serves all vdevs, so the one started last sets the channel on which radar is
      // reported.
      radio_freq_ = v.freq;
      // The channel's info word (bit 10: radar detection required there) says whether radar is reported.
      radio_dfs_ = t.size() >= 104 && (Get32(t.data() + 100) & (1u << 10)) != 0;
      TuneLocked(v.freq);
      // The vdev is already started at this point; just the answer is held back, as with the stop
      // and key commands below.
      if (withhold_start_) return;
      std::vector<uint8_t> body(36, 0);
      Put32(body, 0, vid);
      // Tells the host which request is being answered: 0 for a start, 1 for a restart.
      Put32(body, 8, restart ? 1 : 0);
      out.push_back({WMI_CONTROL_SVC, Message(WMI_VDEV_START_RESP_EVENTID, chip::WmiTlvBytes(kStartRespTag, body))});
      return;
    }
    case WMI_VDEV_UP_CMDID:
      v.up = true;
      // A shorter command still brings the vdev up but leaves the association id and BSSID as they
      // were.
      if (t.size() >= 20) {
        v.aid = Get32(t.data() + 8);
        std::memcpy(v.bssid, t.data() + 12, 6);
      }
      // Type 1 is an access point and starts to beacon once it is up.
      if (v.type == 1) ScheduleBeaconLocked(vid);
      if (v.type == 2) ScheduleLinkWatchLocked(vid);
      return;
    case WMI_VDEV_DOWN_CMDID:
      v.up = false;
      FlushAbsenceHeldLocked(v);
      beacon_run_.erase(vid);
      return;
    case WMI_VDEV_STOP_CMDID: {
      // A stopped vdev is down too, whether or not the host brought it down first: it neither beacons nor answers
      // probe requests, and frames for it are no longer taken.
      v.started = false;
      v.up = false;
      FlushAbsenceHeldLocked(v);
      beacon_run_.erase(vid);
      if (withhold_stopped_) return;
      std::vector<uint8_t> body(4, 0);
      Put32(body, 0, vid);
      out.push_back({WMI_CONTROL_SVC, Message(WMI_VDEV_STOPPED_EVENTID, chip::WmiTlvBytes(kStoppedTag, body))});
      return;
    }
    case WMI_VDEV_SET_PARAM_CMDID:
      if (t.size() >= 16) v.params[Get32(t.data() + 8)] = Get32(t.data() + 12);
      return;
    case WMI_STA_POWERSAVE_MODE_CMDID:
      if (t.size() >= 12) v.ps_mode = Get32(t.data() + 8);
      return;
    case WMI_STA_POWERSAVE_PARAM_CMDID:
      if (t.size() >= 16) v.ps_params[Get32(t.data() + 8)] = Get32(t.data() + 12);
      return;
    case WMI_VDEV_INSTALL_KEY_CMDID: {
      // The key's length at 84 is the last fixed word that is read, hence 88 bytes.
      if (t.size() < 88) return;
      const uint8_t* mac = t.data() + 8;
      WmiPeer* peer = nullptr;
      for (WmiPeer& p : peers_)
        if (p.vdev_id == vid && SameMac(p.mac, mac)) peer = &p;
      // Group keys name the vap's own or the BSS address, which are peers of the vdev; a group key naming no peer
      // is acknowledged and kept nowhere.
      WmiKey key{Get32(t.data() + 16), Get32(t.data() + 20), Get32(t.data() + 24), Get32(t.data() + 84), {}};
      std::memcpy(&key.rsc, t.data() + 28, 8);
      // The key bytes start at 100. The copy is limited to what the block really holds: a stated
      // length of 32 in a block of 116 bytes yields 16.
      if (t.size() > 100) key.material.assign(t.begin() + 100, t.begin() + 100 + std::min<size_t>(key.key_len, t.size() - 100));
      // A delete for a peer already gone is nothing to do: its keys went with it.
      if (peer == nullptr && (key.flags & 1) == 0 && key.cipher != 0) return errors_.push_back("key for unknown peer");
      if (peer != nullptr) {
        tx_pn_.erase({MacKey(peer->mac), key.key_ix});  // a new key counts from 1 again
        auto& keys = peer->keys;
        // Any key at the same index goes first, so an index never holds two. With cipher 0 nothing
        // is put back, which makes it the delete.
        keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const WmiKey& k) { return k.key_ix == key.key_ix; }),
                   keys.end());
        if (key.cipher != 0) keys.push_back(key);
        // The receive side learns the peer's new key before any frame under it: the data path starts that key's
        // replay state over and knows the cipher it defragments and checks Michael MICs with (type 1: an access
        // point, whose stations send with the other Michael key).
        std::vector<uint8_t> sec_ind = HttFirmware::SecIndForKey((uint16_t)peer->peer_id, key, v.type == 1);
        // Queued ahead of the completion event below, so the receive side is told before the host
        // hears that the key is in place.
        if (!sec_ind.empty()) out.push_back({HTT_DATA_MSG_SVC, std::move(sec_ind)});
      }
      if (withhold_key_) return;
      // The completion repeats the vdev, the address, the key index and the flags, by which the
      // host can match it to its request.
      std::vector<uint8_t> body(24, 0);
      Put32(body, 0, vid);
      std::memcpy(body.data() + 4, mac, 6);
      Put32(body, 12, key.key_ix);
      Put32(body, 16, key.flags);
      out.push_back({WMI_CONTROL_SVC,
                     Message(WMI_VDEV_INSTALL_KEY_COMPLETE_EVENTID, chip::WmiTlvBytes(kKeyCompleteTag, body))});
      return;
    }
    default:
      return;
  }
}

// Runs under lock_ from OnFrame. An association only updates an existing peer and gets no reply.
// Create and delete change the peer table and queue the matching HTT map or unmap message, which
// tells the host the peer's id.
void WmiFirmware::OnPeerCommand(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  if (id == WMI_PEER_ASSOC_CMDID) {
    // The peer's address at 4, its vdev at 12, its association id at 20, its flags at 24; the rate tables behind
    // them matter not here.
    constexpr uint32_t kPeerFlagPmf = 0x8000000;
    if (t.size() < 28) return;
    const uint32_t vid = Get32(t.data() + 12);
    for (WmiPeer& p : peers_) {
      if (p.vdev_id != vid || !SameMac(p.mac, t.data() + 4)) continue;
      p.pmf = (Get32(t.data() + 24) & kPeerFlagPmf) != 0;
      // The low 14 bits hold the id, so a value sent as 0xC001 becomes 1.
      p.aid = (uint16_t)(Get32(t.data() + 20) & 0x3FFF);
    }
    return;
  }
  if ((id != WMI_PEER_CREATE_CMDID && id != WMI_PEER_DELETE_CMDID) || t.size() < 16) return;
  const uint32_t vid = Get32(t.data() + 4);
  const uint8_t* mac = t.data() + 8;
  if (vdevs_.count(vid) == 0) return errors_.push_back("peer command for unknown vdev " + std::to_string(vid));
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const WmiPeer& p) { return p.vdev_id == vid && SameMac(p.mac, mac); });
  std::vector<uint8_t> msg;
  if (id == WMI_PEER_CREATE_CMDID) {
    if (it != peers_.end()) return errors_.push_back("peer created twice");
    // As with vdevs, the limit is 0 until an init command has set it.
    if (peers_.size() >= max_peers_) return errors_.push_back("peer beyond the limit");
    WmiPeer p;
    p.vdev_id = vid;
    std::memcpy(p.mac, mac, 6);
    // The lowest id no live peer holds: the target's peer table is bounded and its ids come back when peers go.
    p.peer_id = 0;
    // With ids 0, 1 and 3 in use, the new peer gets 2. The search ends because the table is
    // finite, and the new peer must not be in it yet.
    while (std::any_of(peers_.begin(), peers_.end(), [&](const WmiPeer& q) { return q.peer_id == p.peer_id; })) {
      p.peer_id++;
    }
    peers_.push_back(p);
    msg = HttFirmware::PeerMap((uint16_t)p.peer_id, (uint8_t)vid, mac);
    htt_peer_messages_.push_back({true, vid, p.peer_id, {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}});
  } else {
    if (it == peers_.end()) return errors_.push_back("delete of unknown peer");
    // The unmap message and its log entry read the peer's id, and its held frames are flushed,
    // before the erase makes the iterator invalid.
    msg = HttFirmware::PeerUnmap((uint16_t)it->peer_id);
    htt_peer_messages_.push_back({false, vid, it->peer_id, {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}});
    FlushPsHeldLocked(*it);
    peers_.erase(it);
  }
  out.push_back({HTT_DATA_MSG_SVC, msg});
}

std::map<uint32_t, WmiVdev> WmiFirmware::Vdevs() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return vdevs_;
}

std::vector<WmiPeer> WmiFirmware::Peers() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return peers_;
}

// Finds the key for a received frame. A pairwise key is looked for on the given peer alone and
// key_id is ignored; a group key is looked for on every peer of the same vdev and must match
// key_id, because it may be stored under the vap's own or the BSS address.
std::optional<WmiKey> WmiFirmware::RxKey(uint16_t peer_id, bool group, uint8_t key_id) {
  std::lock_guard<std::mutex> lk(lock_);
  auto of = std::find_if(peers_.begin(), peers_.end(), [&](const WmiPeer& p) { return p.peer_id == peer_id; });
  if (of == peers_.end()) return std::nullopt;
  for (const WmiPeer& p : peers_) {
    if (p.vdev_id != of->vdev_id || (!group && &p != &*of)) continue;
    for (const WmiKey& k : p.keys) {
      const bool is_group = (k.flags & kWmiKeyFlagGroup) != 0;
      if (is_group == group && (!group || k.key_ix == key_id)) return k;
    }
  }
  return std::nullopt;
}

// Unlike Peers(), this does not flush, so it tells what has been applied so far.
bool WmiFirmware::HasPeer(uint32_t vdev_id, const uint8_t mac[6]) {
  std::lock_guard<std::mutex> lk(lock_);
  return std::any_of(peers_.begin(), peers_.end(),
                     [&](const WmiPeer& p) { return p.vdev_id == vdev_id && std::memcmp(p.mac, mac, 6) == 0; });
}

// Replaces the earlier callback. OnPeerFlush works on a copy, so a call already under way may
// still use the old one.
void WmiFirmware::SetPeerFlush(std::function<void(uint32_t, const uint8_t*, uint32_t)> flush) {
  std::lock_guard<std::mutex> lk(lock_);
  peer_flush_ = std::move(flush);
}

void WmiFirmware::SetPktlogSink(std::function<void(uint32_t)> sink) {
  std::lock_guard<std::mutex> lk(lock_);
  pktlog_sink_ = std::move(sink);
}

void WmiFirmware::SetDataSink(std::function<void(const std::vector<uint8_t>&, uint16_t)> sink) {
  std::lock_guard<std::mutex> lk(lock_);
  data_sink_ = std::move(sink);
}

// A log of every map and unmap queued, in order. Boot does not clear it, so it can name peers that
// are long gone.
std::vector<WmiHttPeerMessage> WmiFirmware::HttPeerMessages() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return htt_peer_messages_;
}

std::vector<std::string> WmiFirmware::Errors() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return errors_;
}

uint32_t WmiFirmware::max_vdevs() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return max_vdevs_;
}

uint32_t WmiFirmware::max_peers() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return max_peers_;
}

void WmiFirmware::WithholdStartResponses(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  withhold_start_ = on;
}

void WmiFirmware::WithholdStoppedEvents(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  withhold_stopped_ = on;
}

void WmiFirmware::WithholdKeyCompletions(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  withhold_key_ = on;
}

// The new state is stored even when events are silenced, so it is there for the next RF-kill
// configuration command once they are allowed again.
void WmiFirmware::SetRfKillSwitch(bool radio_on) {
  bool silent;
  {
    std::lock_guard<std::mutex> lk(lock_);
    rfkill_radio_on_ = radio_on;
    silent = rfkill_silent_;
  }
  if (!silent) htc_.SendToService(WMI_CONTROL_SVC, Message(WMI_RFKILL_STATE_CHANGE_EVENTID, RfKillTlvs(radio_on)));
}

void WmiFirmware::SilenceRfKill(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  rfkill_silent_ = on;
}

// Only sends the event: the peer stays in the table until the host deletes it. The address is at 0
// and the reason at 8 in the body. Returns what the send reports.
bool WmiFirmware::KickOut(const uint8_t mac[6], uint32_t reason) {
  std::vector<uint8_t> body(16, 0);
  std::memcpy(body.data(), mac, 6);
  Put32(body, 8, reason);
  return htc_.SendToService(WMI_CONTROL_SVC, Message(WMI_PEER_STA_KICKOUT_EVENTID, chip::WmiTlvBytes(kKickoutTag, body)));
}

}  // namespace vk::firmware
