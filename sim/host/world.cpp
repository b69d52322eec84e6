// The simulated world of one adapter.
#include "sim/world.h"

#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_bus.h"
#include "platform/ndis/sim_ndis_interrupt.h"

namespace vk::sim {

// Builds one simulated adapter and wires its layers together: the radio medium, the chip, HTC on
// the chip, and the WMI and HTT firmware on both. WMI and HTT reach each other through callbacks
// holding raw pointers, so teardown must cut or outlive them. The chip's boot and reset handlers
// keep the firmware state under lock_, and the accessors flush the chip before reading it.
World::World(NDIS_HANDLE adapter_handle, const std::u16string& adapter_key, const WorldOptions& options)
    : handle_(adapter_handle), options_(options) {
  air_ = std::make_unique<air::Medium>();
  chip_ = std::make_unique<chip::TargetChip>(options_.chip);
  htc_ = std::make_unique<chip::ChipHtcFirmware>(*chip_, options_.files.image.credits, options_.files.image.credit_size);
  wmi_ = std::make_unique<firmware::WmiFirmware>(*chip_, *htc_, *air_, options_.wmi);
  htt_ = std::make_unique<firmware::HttFirmware>(*chip_, *htc_, options_.htt);
  // With capture on, transmitted frames go to htt_air_ instead of the radio that WMI drives.
  htt_->SetAir(options_.htt_capture_air ? static_cast<firmware::AirOutput*>(&htt_air_) : &wmi_->RadioOutput());
  // The HTT layer's transmit side knows the peers WMI created.
  htt_->SetPeerLookup([w = wmi_.get()](uint8_t vdev_id, const uint8_t mac[6]) { return w->HasPeer(vdev_id, mac); });
  // The radio's data frames go to the HTT layer's receive side, which decrypts them with the keys WMI installed.
  htt_->SetKeyLookup([w = wmi_.get()](uint16_t peer_id, bool group, uint8_t key_id) {
    return w->RxKey(peer_id, group, key_id);
  });
  wmi_->SetDataSink([h = htt_.get()](const std::vector<uint8_t>& mpdu, uint16_t peer_id) {
    h->HearData({mpdu, peer_id});
  });
  wmi_->SetPeerFlush([h = htt_.get()](uint32_t vdev_id, const uint8_t* mac, uint32_t tids) {
    h->FlushPeer(vdev_id, mac, tids);
  });
  wmi_->SetPktlogSink([h = htt_.get()](uint32_t mask) { h->SetPktlogMask(mask); });
  // Held frames are repacked from WMI's type into HTT's, in the order WMI kept them.
  wmi_->SetOffloadSink([h = htt_.get()](const std::vector<firmware::WmiHeldFrame>& kept) {
    std::vector<firmware::HttRxFrame> frames;
    for (const firmware::WmiHeldFrame& k : kept) frames.push_back({k.mpdu, k.peer_id, k.vdev_id});
    h->DeliverKept(frames);
  });
  sxr_ = std::make_unique<SxrService>();
  if (options_.sxr_announced) sxr_->Arrive();
  ndis::SetPciConfigSpace(handle_, chip_->PciConfigSpace());
  ndis::SetDeviceRegisters(options_.register_physical, chip_->mem(), chip::TargetChip::kWindowBytes);
  ndis::SetInterruptMessages(handle_, options_.chip.msi_vectors);
  NDIS_HANDLE h = handle_;
  chip_->SetInterruptHandler([h](uint32_t vector) { ndis::AssertInterrupt(h, vector); });
  chip_->SetBootHandler([this](const chip::BootImage& boot) {
    // An image that does not parse still counts as a boot, but it leaves running_ empty and
    // silent_ set, and no layer is started.
    auto image = firmware::ParseFirmwareImage(boot.bytes.data(), boot.bytes.size());
    {
      std::lock_guard<std::mutex> lk(lock_);
      boots_++;
      running_ = image;
      // Kept across resets and failed boots, unlike running_.
      if (image) last_booted_ = image;
      silent_ = !image.has_value();
    }
    // A firmware that runs announces itself to HTC once the host posts its receive buffers.
    if (image) {
      // Started outside lock_, with HTC last, so that WMI and HTT are booted before HTC announces
      // the firmware.
      wmi_->Boot();
      htt_->Boot();
      htc_->Boot();
    }
  });
  chip_->SetResetHandler([this] {
    std::lock_guard<std::mutex> lk(lock_);
    running_.reset();
    silent_ = false;
  });
  if (options_.install_files) {
    options_.files.Install();
    kernel::RegistrySetString(adapter_key, u"FWFileName", kernel::U16(options_.files.firmware_name));
    kernel::RegistrySetString(adapter_key, u"BoardDataFileName", kernel::U16(options_.files.board_data_path));
    kernel::RegistrySetDword(adapter_key, u"singleBinary", 1);
  }
}

// The handlers and platform registrations go first, so no callback enters a layer being destroyed.
// HTT goes before WMI because its lookups hold a pointer to WMI, and WMI's sinks into HTT are
// cleared beforehand.
World::~World() {
  chip_->SetInterruptHandler(nullptr);
  chip_->SetBootHandler(nullptr);
  chip_->SetResetHandler(nullptr);
  ndis::SetDeviceRegisters(options_.register_physical, nullptr, 0);
  ndis::SetPciConfigSpace(handle_, {});
  wmi_->SetDataSink(nullptr);
  wmi_->SetPeerFlush(nullptr);
  wmi_->SetOffloadSink(nullptr);
  wmi_->SetPktlogSink(nullptr);
  htt_.reset();
  sxr_.reset();
  wmi_.reset();
  htc_.reset();
  chip_.reset();
  air_.reset();
}

std::optional<firmware::FirmwareImage> World::RunningFirmware() {
  // Flushed before locking, because the boot and reset handlers take lock_ themselves.
  chip_->Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return running_;
}

bool World::silent() {
  chip_->Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return silent_;
}

std::optional<firmware::FirmwareImage> World::LastBooted() {
  chip_->Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return last_booted_;
}

void World::AssertFirmware(const std::vector<uint32_t>& context) {
  // The dump is always 60 words: a shorter context is padded with zeros and a longer one is cut.
  std::vector<uint32_t> words(60, 0);
  for (size_t i = 0; i < context.size() && i < words.size(); i++) words[i] = context[i];
  chip_->WriteTarget(kDumpArea, words.data(), words.size() * sizeof(uint32_t));
  // The order matters: the dump is in place before the state word points to it, and both before
  // the event tells the host to look.
  chip_->WriteTarget32(kFailureStateWord, kDumpArea);
  htc_->Halt();
  chip_->RaiseFirmwareEvent();
}

// Unlike AssertFirmware, leaves no dump and raises no event, so the host just sees silence.
void World::HangFirmware() { htc_->Halt(); }

uint32_t World::boots() {
  chip_->Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return boots_;
}

}  // namespace vk::sim
