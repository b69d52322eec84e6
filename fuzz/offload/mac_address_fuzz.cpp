// Fuzz target: MAC address sources of any content. The input is parsed as the MAC address file's text (exact-size
// copy), then written both as "macaddress.txt" and as the provisioning record "WLAN.PROVISION", and the attach's
// reads and the ready event's choice run over them; the interface list never passes its five entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "fuzz/fuzz_support.h"
#include "offload/ol_firmware.h"
#include "platform/kernel/sim_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (vk::kernel::Reset(), true);
  (void)ready;
  vkfuzz::Input input;
  if (size > 0x1000) return 0;
  MpSetDebugLevel(0);  // the sources' messages would pile up in the captured debugger output
  auto text = std::make_unique<UCHAR[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(text.get(), data, size);
  UCHAR mac[6];
  ol_parse_mac_text(text.get(), (ULONG)size, mac);

  std::vector<uint8_t> bytes(data, data + size);
  vk::kernel::FileSet(u"\\SystemRoot\\System32\\drivers\\macaddress.txt", bytes);
  vk::kernel::FileSet(u"\\DosDevices\\C:\\DPP\\VLKR\\WLAN.PROVISION", bytes);
  auto scn = std::make_unique<ol_cvn_softc>();
  std::strcpy(scn->MacLocationPathName, "\\SystemRoot\\System32\\drivers\\macaddress.txt");
  static const UCHAR kFirmware[6] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
  std::memcpy(scn->radio.ic_myaddr, kFirmware, 6);
  ol_cvn_get_dpp_macaddr(scn.get());
  Get_MacAddress_From_RegPath(scn.get());
  __ol_cvn_wmi_ready_event(scn.get());
  if (scn->mac_count > OL_MAC_LIST_COUNT) abort();
  return 0;
}
