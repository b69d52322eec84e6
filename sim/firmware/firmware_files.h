// Our firmware files, as the driver's installation would place them in the stand-in file tree: the image
// container ("VRCW" with 32-byte tags) carrying the simulated firmware as segment lists (the normal image, then the
// test-mode image), board data, and the optional register patch file and MAC address file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware_image.h"

namespace vk::firmware {

struct ContainerTag {
  uint32_t bin_id = 1;
  uint32_t image_type = 0x80000000;
  uint32_t flags = 0;
  std::vector<uint8_t> data;
};

// The container's bytes: header (magic, 8 bytes, first-tag offset), then each tag followed by its data.
std::vector<uint8_t> BuildContainer(const std::vector<ContainerTag>& tags);
// One segment list: each (address, bytes) record, a start-address record when `start` is given, and the end.
std::vector<uint8_t> BuildSegments(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& records,
                                   std::optional<uint32_t> start);

struct FirmwareFiles {
  static constexpr uint32_t kImageLoadAddress = 0x410000;  // where the segment list puts the firmware image
  FirmwareImage image;
  FirmwareImage test_image{0x00020000, 4, 512, "vk-sim-utf", 2048};  // the test-mode (UTF) image
  std::string firmware_name = "vr2300fw.bin";                          // registry FWFileName
  std::string board_data_path = "\\SystemRoot\\System32\\drivers\\bdwlan30.bin";  // registry BoardDataFileName
  uint32_t board_data_size = 8192;
  std::optional<std::string> mac_text;    // macaddress.txt
  std::optional<std::string> patch_text;  // ce-patch.txt
  // Replaces the container's bytes (a malformed container).
  std::optional<std::vector<uint8_t>> container_override;

  std::vector<uint8_t> Container() const;
  std::vector<uint8_t> BoardData() const;
  // Writes the files into the file tree.
  void Install() const;
};

}  // namespace vk::firmware
