// Fuzz target: the download of one file of any bytes into the simulated chip through the bootloader. The first
// byte chooses the file: bit 0 board data (else the firmware image, read as a container), bit 1 the test image
// type; the rest is the file. Board data goes to the address the target names, with the extended board-data word
// when its size fits; the firmware container's images go to the image address with their sign streams and
// executes. One chip is plugged in and probed once; each input starts from the chip as it was then (its registers,
// memory and bootloader rewound), so inputs do not depend on each other. Building a chip and probing it cost far more
// than a download, and made the target run a few inputs a second.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/config.h"
#include "core/log.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "offload/ol_firmware.h"
#include "platform/kernel/sim_control.h"
#include "ports/nic.h"
#include "sim/chip/pcie_host_harness.h"
#include "sim/chip/target_chip.h"
#include "transport/bmi.h"

namespace firmware_download_fuzz {

// The chip and the host side that probed it, made once; so are the records the download runs in (an adapter, its
// configuration and an offload device), which each input starts afresh in place: made anew for each input they cost
// more than most downloads, fresh memory from the allocator for every one. The bootloader's target information and
// the BMI message buffers are taken once as well: the exchange asks nothing of the input and answers the same every
// time, and with the buffers' allocation it was a third of a short input's cost.
struct World {
  vk::chip::TargetChip chip;
  vk::chip::PcieHostHarness host{chip, 64};
  int probed = -1;
  bool target_known = false;
  bmi_target_info info = {};
  ol_bmi_state bmi = {};  // the BMI fields (buffers) every input's offload device starts with
  std::unique_ptr<ADAPTER> adapter = std::make_unique<ADAPTER>();
  std::unique_ptr<MpStaticConfiguration> config = std::make_unique<MpStaticConfiguration>();
  std::unique_ptr<ol_cvn_softc> scn = std::make_unique<ol_cvn_softc>();
  World() {
    chip.SetRecording(false);
    probed = host.Probe();
    if (probed == 0) {
      scn->hif_device = host.hif();
      scn->hif_sc = host.sc();
      target_known = BMIInit(scn->hif_device, scn.get()) == 0 &&
                     BMIGetTargetInfo(scn->hif_device, &info, scn.get()) == 0;
      bmi = *ol_cvn_bmi_state(scn.get());
      host.Quiesce();
    }
    chip.Checkpoint();
  }
};

// Ends the record's life and starts it again, value-initialised, in the same memory.
template <typename T>
T* Afresh(T* record) {
  record->~T();
  return new (record) T();
}

World* Setup() {
  vk::kernel::Reset();
  vkfuzz::DriverGlobalsOnce();
  MpSetDebugLevel(0);  // nothing of the download's messages is kept
  MpSetDebugBypassEtw(1);
  return new World();
}

}  // namespace firmware_download_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace firmware_download_fuzz;
  static World* w = Setup();
  vkfuzz::Input input;
  if (size < 1 || size > 0x4000 || w->probed != 0 || !w->target_known) return 0;
  w->chip.Rewind();
  ADAPTER* adapter = Afresh(w->adapter.get());
  MpStaticConfiguration* config = Afresh(w->config.get());
  config->Group0.BanksSwitched = 255;
  adapter->pStaticConfig = config;
  adapter->DriverMode = (data[0] & 2) ? 1 : 0;
  MpGlobalAdapter = adapter;
  NIC_DEV osdev = {};
  osdev.Adapter = adapter;
  ol_cvn_softc* scn = Afresh(w->scn.get());
  *ol_cvn_bmi_state(scn) = w->bmi;
  scn->sc_osdev = &osdev;
  scn->hif_device = w->host.hif();
  scn->hif_sc = w->host.sc();
  scn->single_binary = 1;
  scn->driver_mode = adapter->DriverMode;
  std::strcpy(scn->FWFileName, "\\SystemRoot\\System32\\drivers\\fuzz.bin");
  std::strcpy(scn->BoardDataPathName, "\\SystemRoot\\System32\\drivers\\fuzzbd.bin");
  BOOLEAN board = (data[0] & 1) != 0;
  // Only this input's file exists.
  const std::u16string kBoardFile = u"\\SystemRoot\\System32\\drivers\\fuzzbd.bin";
  const std::u16string kImageFile = u"\\SystemRoot\\System32\\drivers\\fuzz.bin";
  vk::kernel::FileRemove(board ? kImageFile : kBoardFile);
  vk::kernel::FileSet(board ? kBoardFile : kImageFile, std::vector<uint8_t>(data + 1, data + size));
  if (BMIInit(scn->hif_device, scn) == 0) {
    scn->target_type = w->info.target_type;
    scn->target_version = w->info.target_ver;
    ol_transfer_bin_file(scn, board ? OL_FILE_TYPE_BOARD_DATA : OL_FILE_TYPE_FIRMWARE,
                         board ? vk::chip::TargetChip::kBoardDataAddress : OL_IMAGE_ADDRESS, FALSE);
  }
  // The interrupt-service thread reads the global adapter: it must be out of the download's last completions before
  // the adapter goes (and before the next input makes it anew).
  w->host.Quiesce();
  MpGlobalAdapter = nullptr;
  return 0;
}
