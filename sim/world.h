// The simulated world one adapter of the Wi-Fi driver runs against: the chip plugged into the platform's PCI slot
// (its configuration space, its register range at the memory resource, its interrupt line or message vectors),
// the firmware files installed where the driver looks for them together with the registry values that name them,
// the firmware the chip starts after the bootloader's Done (its HTC, WMI and HTT layers), the air its radio is on
// (access points and stations attach to the same medium), and the platform's restart and dump service. Tests, tools
// and the platform peer build one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ndis/ndis.h"
#include "sim/air/medium.h"
#include "sim/chip/htc_firmware.h"
#include "sim/chip/target_chip.h"
#include "sim/firmware/air_output.h"
#include "sim/firmware/firmware_files.h"
#include "sim/firmware/htt_firmware.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/peers/sxr_service.h"

namespace vk::sim {

struct WorldOptions {
  chip::TargetChipConfig chip;
  firmware::FirmwareFiles files;
  firmware::WmiFirmwareConfig wmi;
  firmware::HttFirmwareConfig htt;
  uint64_t register_physical = 0xA0000000ull;  // the memory resource the platform hands the adapter
  bool install_files = true;
  // The HTT layer's transmitted frames go to htt_air() (every frame acknowledged at once, kept, captured when asked)
  // instead of through the firmware's radio on the medium: for data-path suites and benchmarks that measure the host
  // and want no access point to acknowledge their frames nor airtime to pass.
  bool htt_capture_air = false;
  bool sxr_announced = true;  // the restart/dump service's interface is there from the start
};

class World {
 public:
  // Plugs the chip into the adapter's slot and installs the files (registry values under `adapter_key`).
  World(NDIS_HANDLE adapter_handle, const std::u16string& adapter_key, const WorldOptions& options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  chip::TargetChip& chip() { return *chip_; }
  air::Medium& air() { return *air_; }
  chip::ChipHtcFirmware& htc() { return *htc_; }
  firmware::WmiFirmware& wmi() { return *wmi_; }
  firmware::HttFirmware& htt() { return *htt_; }
  // Where the HTT layer's frames go when WorldOptions::htt_capture_air is set (else nothing reaches it).
  firmware::CaptureAir& htt_air() { return htt_air_; }
  // The platform's restart and dump service.
  SxrService& sxr() { return *sxr_; }
  // The running firmware asserts: it writes its CPU context (60 words: `context`, zero beyond it) to its dump area,
  // points the failure-state word of the host-interest area (+4) at it, stops answering and raises the firmware
  // event. Word 2 is the assertion's identity (the line that failed); the next boot runs normally again.
  static constexpr uint32_t kDumpArea = 0x4A7000;
  static constexpr uint32_t kFailureStateWord = chip::TargetChip::kHostInterest + 4;
  void AssertFirmware(const std::vector<uint32_t>& context);
  // The running firmware stops answering without a word (no event, no dump area).
  void HangFirmware();
  const WorldOptions& options() const { return options_; }
  // The firmware image the chip started after Done (nothing before, after a cold reset, or when the downloaded
  // image was not one the chip can run).
  std::optional<firmware::FirmwareImage> RunningFirmware();
  // Done arrived with an image the chip could not run.
  bool silent();
  uint32_t boots();
  // The last image the chip started, kept across resets (nothing before the first start).
  std::optional<firmware::FirmwareImage> LastBooted();

 private:
  NDIS_HANDLE handle_;
  WorldOptions options_;
  std::unique_ptr<air::Medium> air_;  // first made, last gone: the firmware's radio is on it
  std::unique_ptr<chip::TargetChip> chip_;
  std::unique_ptr<chip::ChipHtcFirmware> htc_;
  std::unique_ptr<firmware::WmiFirmware> wmi_;
  std::unique_ptr<firmware::HttFirmware> htt_;
  firmware::CaptureAir htt_air_;
  std::unique_ptr<SxrService> sxr_;
  std::mutex lock_;
  std::optional<firmware::FirmwareImage> running_;
  std::optional<firmware::FirmwareImage> last_booted_;
  bool silent_ = false;
  uint32_t boots_ = 0;
};

}  // namespace vk::sim
