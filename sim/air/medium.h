// The simulated medium: channels, time on the kernel stand-in's clock, and frames that reach every participant
// tuned to the channel they were sent on, each at its own signal strength.
//
// A participant is anything with a radio: the firmware's radio, the scripted access points and stations. It
// attaches with a name, tunes to a channel, registers the addresses it answers for (its ACK addresses) and
// transmits 802.11 MPDUs (no FCS) with a rate and a transmit power. What a real medium leaves open, this one does
// in the simplest way a real one would:
// - A frame takes its airtime (preamble 192 us at 1, 2, 5.5 and 11 Mb/s, 20 us otherwise, plus its bits and FCS at
//   the rate). A transmitter's frames go out in order, one at a time, 34 us apart; a frame's retries come before
//   the next frame. A frame arrives at every other participant tuned to the same primary channel at the end of it.
//   Frames never collide; frames on other channels are not heard (a 40 or 80 MHz participant hears its primary
//   20 MHz).
// - Signal at a receiver = transmit power - path loss of the pair (the default, 40 dB, unless set for the pair;
//   symmetric). Frames below -92 dBm are not heard. The noise floor reported is -95 dBm.
// - A unicast frame is acknowledged when a participant that registered its first address heard it (an ACK crosses
//   the capture, not the participants). Unacknowledged frames are sent again, with the Retry bit, up to the
//   transmitter's attempt count; the transmitter then learns the outcome and the attempts made.
// - A dozing participant hears beacons only (it wakes for every beacon) and acknowledges nothing.
// - Everything the air does runs one event at a time in time order on the clock's deferred-call thread:
//   deliveries, completions and the timers peers schedule with Schedule. Callbacks run with no medium lock held,
//   so a participant may transmit, schedule or detach from inside them. Transmit, Schedule and the settings may be
//   called from any thread.
//
// Plugging a radio in (the firmware's, say): derive from Participant; Attach it with a name and a channel;
// AddAddress for every address it acknowledges (one per virtual device); Tune as it hops or starts on a channel;
// Transmit each frame with its rate, power, attempt count and a cookie, and take the outcome in OnTxStatus; take
// what the air brings in OnReceive (channel, signal, noise, rate, time). OnReceive and OnTxStatus come on the
// clock's deferred-call thread with no medium lock held: the radio may take its own locks there, and may call
// Transmit while holding them (Transmit never calls out). Detach before the radio goes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/sim_control.h"
#include "sim/air/dot11.h"

namespace vk::air {

enum class Band : uint8_t { k2GHz, k5GHz };

struct Channel {
  uint8_t number = 1;
  Band band = Band::k2GHz;
  uint8_t width_mhz = 20;  // 20, 40, 80 (of which the primary 20 MHz carries the frames)

  uint16_t FrequencyMhz() const;
  // Channels 52-144 in 5 GHz need radar detection.
  bool IsDfs() const { return band == Band::k5GHz && number >= 52 && number <= 144; }
  bool operator==(const Channel& o) const { return number == o.number && band == o.band; }
  // 1-14 are 2.4 GHz, the rest 5 GHz.
  static Channel Of(uint8_t number, uint8_t width_mhz = 20);
  static std::optional<Channel> FromFrequency(uint16_t mhz);
};
// The channels a participant can tune to: 2.4 GHz 1-14; 5 GHz 36-64 and 100-144 by fours, 149-165 by fours.
bool IsValidChannel(const Channel& c);

struct TxParams {
  uint16_t rate_500kbps = 12;  // 6 Mb/s
  int8_t power_dbm = 20;
  uint8_t max_attempts = 1;    // first transmission plus retries for unacknowledged unicast frames
  uint64_t cookie = 0;         // handed back in the completion
};

struct RxInfo {
  Channel channel;
  int signal_dbm = 0;
  int noise_dbm = -95;
  uint16_t rate_500kbps = 0;
  uint64_t time_100ns = 0;  // clock time at which the last bit arrived
};

struct TxStatus {
  uint64_t cookie = 0;
  bool acked = false;  // always false for group-addressed frames (nobody acknowledges them)
  uint8_t attempts = 0;
};

class Participant {
 public:
  virtual ~Participant() = default;
  virtual void OnReceive(const Bytes& mpdu, const RxInfo& rx) = 0;
  virtual void OnTxStatus(const TxStatus& status) {}
};

// One transmission as it crossed the air (ACKs included), for tests and the demonstration.
struct AirRecord {
  uint64_t time_100ns = 0;  // start of the transmission
  std::string from;
  Channel channel;
  Bytes mpdu;
  uint16_t rate_500kbps = 0;
  int8_t power_dbm = 0;
  bool acked = false;
  uint8_t attempt = 1;
};

class Medium {
 public:
  static constexpr int kDefaultPathLossDb = 40;
  static constexpr int kSensitivityDbm = -92;
  static constexpr int kNoiseDbm = -95;

  Medium();
  // Detach every participant first. Waits for a running event to finish.
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  void Attach(Participant* p, std::string name, Channel channel);
  // Removes the participant, its addresses, its frames in flight and its scheduled events. From another thread it
  // waits for an event of the participant's that is running; from inside its own event it returns at once.
  void Detach(Participant* p);
  void Tune(Participant* p, Channel channel);
  std::optional<Channel> ChannelOf(Participant* p) const;
  void AddAddress(Participant* p, const Mac& address);
  void RemoveAddress(Participant* p, const Mac& address);
  void SetDozing(Participant* p, bool dozing);

  void Transmit(Participant* from, Bytes mpdu, const TxParams& params = {});

  // Path loss, dB, between two participants (either order).
  void SetDefaultPathLoss(int db);
  void SetPathLoss(Participant* a, Participant* b, int db);
  int PathLoss(Participant* a, Participant* b) const;
  // Moves the pair's path loss to `to_db` in `steps` equal steps spread over `over_100ns`.
  void RampPathLoss(Participant* a, Participant* b, int to_db, uint64_t over_100ns, unsigned steps);
  // The next `count` frames from `from` to `to` are lost (for retries and lost-frame faults).
  void DropNext(Participant* from, Participant* to, unsigned count);

  // The air's timers: fn runs after `delay_100ns` on the air's thread. Cancel answers whether it was pending.
  using TimerId = uint64_t;
  TimerId Schedule(Participant* owner, uint64_t delay_100ns, std::function<void()> fn);
  bool Cancel(TimerId id);
  static uint64_t Now100ns();

  // Writes every frame that crosses the air from now on to a pcap file (radiotap + 802.11). The capture hears all
  // channels; its signal is the transmit power less the default path loss.
  bool OpenCapture(const std::string& path);
  void CloseCapture();

  // The latest transmissions, oldest first (at most kHistoryLimit).
  static constexpr size_t kHistoryLimit = 100000;
  std::vector<AirRecord> History() const;
  void ClearHistory();

  // Airtime of a frame of `bytes` octets at a rate, in 100-ns units.
  static uint64_t Airtime100ns(size_t bytes, uint16_t rate_500kbps);

 private:
  struct Pending {
    Bytes mpdu;
    TxParams params;
  };
  struct Member {
    std::string name;
    Channel channel;
    std::vector<Mac> addresses;
    bool dozing = false;
    // A transmitter sends one frame at a time, retries included, in the order given.
    std::deque<Pending> queue;
    bool sending = false;
    uint64_t tx_free_at = 0;
  };
  struct Event {
    Participant* owner = nullptr;
    std::function<void()> fn;
    TimerId timer = 0;
  };
  using Key = std::pair<uint64_t, uint64_t>;  // (time, sequence)

  static VOID TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
  void Run();
  // Runs fn in the participant's name (Detach waits for it); false when the participant has left.
  bool Call(Participant* p, const std::function<void()>& fn);
  void PostLocked(uint64_t when, Participant* owner, std::function<void()> fn, TimerId* id = nullptr);
  void ArmLocked();
  // Puts the head of the transmitter's queue on the air.
  void StartLocked(Participant* from, Member& m, uint8_t attempt);
  void Arrive(Participant* from, uint8_t attempt, Channel channel, uint64_t start);
  int PathLossLocked(Participant* a, Participant* b) const;
  void RecordLocked(const AirRecord& r);

  mutable std::mutex lock_;
  std::map<Participant*, Member> members_;
  std::map<std::pair<Participant*, Participant*>, int> loss_;
  std::map<std::pair<Participant*, Participant*>, unsigned> drops_;
  int default_loss_ = kDefaultPathLossDb;
  std::map<Key, Event> events_;
  std::map<TimerId, Key> timers_;
  uint64_t sequence_ = 0;
  TimerId next_timer_ = 1;
  bool running_ = false;  // events are being run (one at a time, by one thread)
  std::thread::id running_thread_;
  std::map<Participant*, int> busy_;  // participants whose code the running event is in
  vk::kernel::Condition idle_;  // waited on by threads that take part in simulated time
  bool closing_ = false;
  std::deque<AirRecord> history_;
  std::FILE* capture_ = nullptr;

  KTIMER timer_{};
  KDPC dpc_{};
};

}  // namespace vk::air
