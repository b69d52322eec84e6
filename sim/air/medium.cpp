/*
 * Runs the simulated air as a queue of events in time order, driven by one kernel timer whose
 * deferred call enters Run. Transmit queues a frame with its sender, StartLocked posts an event
 * for the end of its airtime, and Arrive then settles who heard it, whether it is retried and what
 * is sent next. lock_ guards the shared state, and methods ending in Locked expect the caller to
 * hold it. Participant callbacks run with it released, while busy_ counts them so that Detach can
 * wait for them to return.
 */
#include "sim/air/medium.h"

#include <algorithm>

namespace vk::air {

// ----- Channels ----------------------------------------------------------------------------------------------

uint16_t Channel::FrequencyMhz() const {
  // Channel 6 gives 2437 MHz. Channel 14 lies off the 5 MHz grid, where the formula would give
  // 2477.
  if (band == Band::k2GHz) return number == 14 ? 2484 : static_cast<uint16_t>(2407 + 5 * number);
  return static_cast<uint16_t>(5000 + 5 * number);
}

Channel Channel::Of(uint8_t number, uint8_t width_mhz) {
  return Channel{number, number <= 14 ? Band::k2GHz : Band::k5GHz, width_mhz};
}

std::optional<Channel> Channel::FromFrequency(uint16_t mhz) {
  if (mhz == 2484) return Channel::Of(14);
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) return Channel::Of(static_cast<uint8_t>((mhz - 2407) / 5));
  // Being a multiple of 5 isn't enough: 5185 gives number 37, which IsValidChannel rejects.
  if (mhz >= 5180 && mhz <= 5825 && mhz % 5 == 0) {
    Channel c{static_cast<uint8_t>((mhz - 5000) / 5), Band::k5GHz, 20};
    if (IsValidChannel(c)) return c;
  }
  return std::nullopt;
}

// In 5 GHz the numbers up to 144 are multiples of 4, while those from 149 are one more than a
// multiple of 4. The width isn't checked.
bool IsValidChannel(const Channel& c) {
  if (c.band == Band::k2GHz) return c.number >= 1 && c.number <= 14;
  uint8_t n = c.number;
  if (n % 4 == 0 && ((n >= 36 && n <= 64) || (n >= 100 && n <= 144))) return true;
  return n >= 149 && n <= 165 && n % 4 == 1;
}

// ----- Capture -----------------------------------------------------------------------------------------------

namespace {

constexpr uint64_t kInterframe100ns = 340;
constexpr uint32_t kLinktypeRadiotap = 127;
constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ULL;  // 1970-01-01 in system time

// Rates count in units of 500 kb/s, so these are 1, 2, 5.5 and 11 Mb/s. The answer picks both the
// preamble length and the modulation flag in the capture.
bool IsCck(uint16_t rate_500kbps) { return rate_500kbps == 2 || rate_500kbps == 4 || rate_500kbps == 11 ||
                                           rate_500kbps == 22; }

void Put32(std::FILE* f, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

// Radiotap: flags, rate, channel (frequency and flags), antenna signal and noise in dBm.
Bytes Radiotap(const Channel& ch, uint16_t rate_500kbps, int signal_dbm) {
  uint16_t chflags = ch.band == Band::k2GHz ? 0x0080 : 0x0100;
  chflags |= IsCck(rate_500kbps) ? 0x0020 : 0x0040;
  uint16_t freq = ch.FrequencyMhz();
  // 16 is the length of this header, low octet first. 0x6E sets present bits 1, 2, 3, 5 and 6, and
  // the fields must follow in that bit order.
  return {0, 0, 16, 0, 0x6E, 0, 0, 0,
          0,  // flags: no FCS at the end
          static_cast<uint8_t>(rate_500kbps), static_cast<uint8_t>(freq), static_cast<uint8_t>(freq >> 8),
          static_cast<uint8_t>(chflags), static_cast<uint8_t>(chflags >> 8),
          static_cast<uint8_t>(static_cast<int8_t>(signal_dbm)), static_cast<uint8_t>(Medium::kNoiseDbm)};
}

}  // namespace

bool Medium::OpenCapture(const std::string& path) {
  std::lock_guard<std::mutex> lk(lock_);
  // An open capture is closed first. If the new file can't be opened, capture_ is left null and
  // frames go to the history alone.
  if (capture_) std::fclose(capture_);
  capture_ = std::fopen(path.c_str(), "wb");
  if (!capture_) return false;
  Put32(capture_, 0xA1B2C3D4);
  uint8_t version[4] = {2, 0, 4, 0};
  std::fwrite(version, 1, 4, capture_);
  Put32(capture_, 0);  // time zone
  Put32(capture_, 0);  // accuracy
  Put32(capture_, 65535);
  Put32(capture_, kLinktypeRadiotap);
  return true;
}

void Medium::CloseCapture() {
  std::lock_guard<std::mutex> lk(lock_);
  if (capture_) std::fclose(capture_);
  capture_ = nullptr;
}

void Medium::RecordLocked(const AirRecord& r) {
  history_.push_back(r);
  if (history_.size() > kHistoryLimit) history_.pop_front();
  if (!capture_) return;
  LARGE_INTEGER sys;
  KeQuerySystemTime(&sys);
  // Turns interrupt time into wall time by taking the record's age from the current system time.
  // An ACK is stamped slightly ahead, so its unsigned age can wrap, and the subtraction wraps it
  // back.
  uint64_t t = static_cast<uint64_t>(sys.QuadPart) - (Now100ns() - r.time_100ns) - kUnixEpochIn100ns;
  Bytes rt = Radiotap(r.channel, r.rate_500kbps, r.power_dbm - default_loss_);
  uint32_t n = static_cast<uint32_t>(rt.size() + r.mpdu.size());
  Put32(capture_, static_cast<uint32_t>(t / 10000000));
  Put32(capture_, static_cast<uint32_t>(t % 10000000 / 10));
  // Captured length and original length are the same, as frames are written whole.
  Put32(capture_, n);
  Put32(capture_, n);
  std::fwrite(rt.data(), 1, rt.size(), capture_);
  std::fwrite(r.mpdu.data(), 1, r.mpdu.size(), capture_);
  std::fflush(capture_);
}

std::vector<AirRecord> Medium::History() const {
  std::lock_guard<std::mutex> lk(lock_);
  return std::vector<AirRecord>(history_.begin(), history_.end());
}

void Medium::ClearHistory() {
  std::lock_guard<std::mutex> lk(lock_);
  history_.clear();
}

// ----- Events ------------------------------------------------------------------------------------------------

Medium::Medium() {
  KeInitializeTimer(&timer_);
  KeInitializeDpc(&dpc_, TimerDpc, this);
}

Medium::~Medium() {
  {
    std::unique_lock<std::mutex> lk(lock_);
    // From here PostLocked refuses new events and Run stops after its current one. Destroying the
    // medium from inside an event would wait for that same event without end.
    closing_ = true;
    events_.clear();
    timers_.clear();
    idle_.Wait(lk, [&] { return !running_; });
  }
  // A deferred call may already be queued and would use this object, so the timer is cancelled
  // first and the queue flushed after. This stays outside the lock, which Run needs in order to
  // finish.
  KeCancelTimer(&timer_);
  KeFlushQueuedDpcs();
  CloseCapture();
}

uint64_t Medium::Now100ns() { return KeQueryInterruptTime(); }

VOID Medium::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Medium*>(context)->Run(); }

void Medium::PostLocked(uint64_t when, Participant* owner, std::function<void()> fn, TimerId* id) {
  if (closing_) return;
  // The sequence number breaks ties, so events due at the same time run in the order they were
  // posted.
  Key key{when, sequence_++};
  Event ev{owner, std::move(fn), 0};
  if (id) {
    ev.timer = *id = next_timer_++;
    timers_[ev.timer] = key;
  }
  events_.emplace(key, std::move(ev));
  // The timer needs setting again only when the new event is the earliest. During a run it is left
  // alone, because Run arms it on the way out.
  if (!running_ && events_.begin()->first == key) ArmLocked();
}

void Medium::ArmLocked() {
  if (closing_ || events_.empty()) return;
  uint64_t due = events_.begin()->first.first;
  uint64_t now = Now100ns();
  LARGE_INTEGER rel;
  // A negative due time is relative: an event 340 units ahead gives -340. Zero is an absolute time
  // long past, so an overdue event fires at once.
  rel.QuadPart = due > now ? -static_cast<LONGLONG>(due - now) : 0;
  KeSetTimer(&timer_, rel, &dpc_);
}

void Medium::Run() {
  std::unique_lock<std::mutex> lk(lock_);
  if (running_) return;  // the thread running events takes what is due
  running_ = true;
  running_thread_ = std::this_thread::get_id();
  // The queue and the clock are read afresh on each pass, so an event that a callback posts and
  // that is already due runs in this same loop.
  while (!closing_ && !events_.empty() && events_.begin()->first.first <= Now100ns()) {
    Event ev = std::move(events_.begin()->second);
    // Taken off the queue before it runs, so neither Cancel nor Detach can destroy the function
    // while it executes. Cancel answers false from this point.
    events_.erase(events_.begin());
    if (ev.timer) timers_.erase(ev.timer);
    if (ev.owner) busy_[ev.owner]++;
    lk.unlock();
    ev.fn();
    lk.lock();
    if (ev.owner && --busy_[ev.owner] == 0) busy_.erase(ev.owner);
  }
  running_ = false;
  running_thread_ = {};
  ArmLocked();
  idle_.NotifyAll();
}

// Membership is checked and busy_ raised under one hold of the lock, so Detach either prevents the
// call or sees it and waits. The lock is released before fn, since fn may call Transmit, which
// takes it.
bool Medium::Call(Participant* p, const std::function<void()>& fn) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (!members_.count(p)) return false;
    busy_[p]++;
  }
  fn();
  std::lock_guard<std::mutex> lk(lock_);
  if (--busy_[p] == 0) busy_.erase(p);
  idle_.NotifyAll();
  return true;
}

Medium::TimerId Medium::Schedule(Participant* owner, uint64_t delay_100ns, std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(lock_);
  TimerId id = 0;
  // Even a delay of zero goes through the queue, so fn doesn't run inside this call. Ids start at
  // 1, and a result of 0 means the medium is closing and nothing was scheduled.
  PostLocked(Now100ns() + delay_100ns, owner, std::move(fn), &id);
  return id;
}

bool Medium::Cancel(TimerId id) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // events_ and timers_ describe the same pending timer and must lose it together.
  events_.erase(it->second);
  timers_.erase(it);
  return true;
}

// ----- Participants ------------------------------------------------------------------------------------------

void Medium::Attach(Participant* p, std::string name, Channel channel) {
  std::lock_guard<std::mutex> lk(lock_);
  // Attaching a participant again replaces its entry, which discards its addresses and queued
  // frames.
  members_[p] = Member{std::move(name), channel, {}, false};
}

void Medium::Detach(Participant* p) {
  std::unique_lock<std::mutex> lk(lock_);
  members_.erase(p);
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->second.owner == p) {
      if (it->second.timer) timers_.erase(it->second.timer);
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  // These maps are keyed by pointer, so entries left behind would apply to a later participant
  // created at the same address.
  std::erase_if(loss_, [&](const auto& e) { return e.first.first == p || e.first.second == p; });
  std::erase_if(drops_, [&](const auto& e) { return e.first.first == p || e.first.second == p; });
  // On the thread running events, the busy callback may be the caller's own, and waiting for it
  // would never end.
  if (running_thread_ == std::this_thread::get_id()) return;
  idle_.Wait(lk, [&] { return !busy_.count(p); });
}

void Medium::Tune(Participant* p, Channel channel) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = members_.find(p);
  // A frame already on the air keeps the channel it started on, but receivers are matched by their
  // channel when it ends.
  if (it != members_.end()) it->second.channel = channel;
}

std::optional<Channel> Medium::ChannelOf(Participant* p) const {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = members_.find(p);
  if (it == members_.end()) return std::nullopt;
  return it->second.channel;
}

void Medium::AddAddress(Participant* p, const Mac& address) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = members_.find(p);
  if (it != members_.end()) it->second.addresses.push_back(address);
}

void Medium::RemoveAddress(Participant* p, const Mac& address) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = members_.find(p);
  if (it != members_.end()) std::erase(it->second.addresses, address);
}

void Medium::SetDozing(Participant* p, bool dozing) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = members_.find(p);
  if (it != members_.end()) it->second.dozing = dozing;
}

// ----- Path loss ---------------------------------------------------------------------------------------------

void Medium::SetDefaultPathLoss(int db) {
  std::lock_guard<std::mutex> lk(lock_);
  default_loss_ = db;
}

void Medium::SetPathLoss(Participant* a, Participant* b, int db) {
  std::lock_guard<std::mutex> lk(lock_);
  // Ordering the two pointers gives both directions one entry. drops_ keeps its pairs as given,
  // because lost frames are counted per direction.
  loss_[std::minmax(a, b)] = db;
}

int Medium::PathLossLocked(Participant* a, Participant* b) const {
  auto it = loss_.find(std::minmax(a, b));
  return it == loss_.end() ? default_loss_ : it->second;
}

int Medium::PathLoss(Participant* a, Participant* b) const {
  std::lock_guard<std::mutex> lk(lock_);
  return PathLossLocked(a, b);
}

void Medium::RampPathLoss(Participant* a, Participant* b, int to_db, uint64_t over_100ns, unsigned steps) {
  std::lock_guard<std::mutex> lk(lock_);
  if (steps == 0) steps = 1;
  int from_db = PathLossLocked(a, b);
  uint64_t now = Now100ns();
  for (unsigned i = 1; i <= steps; i++) {
    // From 40 to 70 dB in 3 steps gives 50, 60 and 70. Multiplying before dividing makes the last
    // step land exactly on to_db.
    int db = from_db + (to_db - from_db) * static_cast<int>(i) / static_cast<int>(steps);
    // With no owner these events outlive a Detach, so each step checks that both ends are still
    // attached. It takes the lock itself because Run releases it around callbacks.
    PostLocked(now + over_100ns * i / steps, nullptr, [this, a, b, db] {
      std::lock_guard<std::mutex> inner(lock_);
      if (members_.count(a) && members_.count(b)) loss_[std::minmax(a, b)] = db;
    });
  }
}

void Medium::DropNext(Participant* from, Participant* to, unsigned count) {
  std::lock_guard<std::mutex> lk(lock_);
  drops_[{from, to}] += count;
}

// ----- Frames ------------------------------------------------------------------------------------------------

uint64_t Medium::Airtime100ns(size_t bytes, uint16_t rate_500kbps) {
  // Rate 0 is counted as 1 Mb/s, which also keeps the division below from dividing by zero.
  if (rate_500kbps == 0) rate_500kbps = 2;
  uint64_t preamble_us = IsCck(rate_500kbps) ? 192 : 20;
  uint64_t bits = (bytes + 4) * 8;  // with the FCS
  // In 100-ns units, rounded up. 100 octets at rate 12 are 832 bits with the FCS: 200 for the
  // preamble plus 1387 makes 1587, or 158.7 us.
  return preamble_us * 10 + (bits * 20 + rate_500kbps - 1) / rate_500kbps;
}

void Medium::Transmit(Participant* from, Bytes mpdu, const TxParams& params) {
  std::lock_guard<std::mutex> lk(lock_);
  auto m = members_.find(from);
  if (m == members_.end() || closing_) return;
  m->second.queue.push_back({std::move(mpdu), params});
  // While a frame is in progress the new one only waits, and Arrive starts it when its turn comes.
  if (!m->second.sending) StartLocked(from, m->second, 1);
}

// The queue must not be empty. The frame stays at its head until its outcome is settled, which is
// what puts retries ahead of later frames.
void Medium::StartLocked(Participant* from, Member& m, uint8_t attempt) {
  m.sending = true;
  const Pending& head = m.queue.front();
  uint64_t start = std::max(Now100ns(), m.tx_free_at);
  uint64_t end = start + Airtime100ns(head.mpdu.size(), head.params.rate_500kbps);
  m.tx_free_at = end + kInterframe100ns;
  Channel channel = m.channel;
  PostLocked(end, from, [this, from, attempt, channel, start] { Arrive(from, attempt, channel, start); });
}

void Medium::Arrive(Participant* from, uint8_t attempt, Channel channel, uint64_t start) {
  std::vector<std::pair<Participant*, RxInfo>> heard;
  Participant* acker = nullptr;
  Bytes mpdu;
  TxParams params;
  std::optional<FrameView> f;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto tx = members_.find(from);
    if (tx == members_.end() || tx->second.queue.empty()) return;
    // Copied because the frame may leave the queue below, while the deliveries happen after the
    // lock is released.
    mpdu = tx->second.queue.front().mpdu;
    params = tx->second.queue.front().params;
    f = ParseFrame(mpdu);
    // A frame that doesn't parse is still delivered to awake listeners, but it is neither
    // acknowledged nor sent again.
    bool group = f && IsGroup(f->a1);
    bool beacon = f && f->type == kMgmt && f->subtype == kBeacon;
    for (auto& [p, m] : members_) {
      if (p == from || !(m.channel == channel) || (m.dozing && !beacon)) continue;
      int signal = params.power_dbm - PathLossLocked(from, p);
      if (signal < kSensitivityDbm) continue;
      auto drop = drops_.find({from, p});
      // Tested after channel, dozing and signal, so only a frame that would have been heard uses
      // up a drop.
      if (drop != drops_.end()) {
        if (--drop->second == 0) drops_.erase(drop);
        continue;
      }
      heard.emplace_back(p, RxInfo{channel, signal, kNoiseDbm, params.rate_500kbps, Now100ns()});
      if (f && !group && !m.dozing && std::count(m.addresses.begin(), m.addresses.end(), f->a1)) acker = p;
    }
    RecordLocked({start, tx->second.name, channel, mpdu, params.rate_500kbps, params.power_dbm, acker != nullptr,
                  attempt});
    if (acker) {
      // The ACK exists only as a record, stamped 10 us after the frame's end at 6 Mb/s. No
      // participant receives it.
      RecordLocked({Now100ns() + 100, members_[acker].name, channel, AckFrame(f->a2), 12, params.power_dbm, false,
                    1});
    }
    // With max_attempts 3, attempts 1 and 2 are repeated when unacknowledged and the third is
    // final.
    if (f && !group && !acker && attempt < params.max_attempts) {
      // Marks the queued frame and not the local copy, so this attempt's listeners see the bit as
      // it was sent and the next attempt's see Retry set.
      tx->second.queue.front().mpdu[1] |= kFcRetry >> 8;
      StartLocked(from, tx->second, static_cast<uint8_t>(attempt + 1));
    } else {
      tx->second.queue.pop_front();
      tx->second.sending = false;
      if (!tx->second.queue.empty()) StartLocked(from, tx->second, 1);
      finished = true;
    }
  }
  // A participant that detached after hearing the frame is skipped, because Call finds it gone.
  // Listeners get the frame before the sender learns its outcome, which comes once, after the
  // final attempt.
  for (auto& [p, rx] : heard) Call(p, [&, p = p, rx = rx] { p->OnReceive(mpdu, rx); });
  if (finished) Call(from, [&] { from->OnTxStatus({params.cookie, acker != nullptr, attempt}); });
}

}  // namespace vk::air
