// Frames from the air into the scripted peers: the first byte picks the receiver (even: a protected access point
// with an associated station, odd: that station), the rest is the frame. The peers answer on the air, which runs
// for a millisecond after every frame.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_control.h"
#include "sim/air/access_point.h"
#include "sim/air/station.h"

using namespace vk::air;

namespace peer_receive_fuzz {

struct World {
  World() {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    air = std::make_unique<Medium>();
    ApConfig cfg;
    cfg.ssid = "fuzz";
    cfg.security = Security::Wpa2PskPmf;
    cfg.passphrase = "fuzz passphrase";
    ap = std::make_unique<AccessPoint>(*air, cfg);
    StationConfig sc;
    sc.passphrase = cfg.passphrase;
    sc.channel = cfg.channel;
    sta = std::make_unique<Station>(*air, sc);
    sta->Probe("fuzz");
    vk::kernel::AdvanceMs(10);
    sta->Connect(cfg.bssid);
    vk::kernel::AdvanceMs(100);
  }
  std::unique_ptr<Medium> air;
  std::unique_ptr<AccessPoint> ap;
  std::unique_ptr<Station> sta;
};

}  // namespace peer_receive_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace peer_receive_fuzz;
  static World* world = new World();  // lives for the process: the clock's threads outlive a static's destructor
  vkfuzz::Input input;
  if (size < 1) return 0;
  Bytes frame(data + 1, data + size);
  RxInfo rx{Channel::Of(6), -40, Medium::kNoiseDbm, 12, Medium::Now100ns()};
  if (data[0] % 2 == 0) {
    world->ap->OnReceive(frame, rx);
  } else {
    world->sta->OnReceive(frame, rx);
  }
  vk::kernel::AdvanceMs(1);
  return 0;
}
