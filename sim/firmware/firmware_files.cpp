// Writing our firmware files.
#include "sim/firmware/firmware_files.h"

#include "platform/kernel/sim_control.h"

namespace vk::firmware {

namespace {
// Builds the firmware files in memory and stores them under the paths the driver side uses.
// Install drives it: Container turns each image into segment records and puts both into one tagged
// container, and BoardData fills a test pattern. Numbers are written little-endian. Install reads
// the object's fields when called, so they must be set beforehand.
void FilesPut32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}
// Overwrites four existing bytes and never grows the vector, so at + 4 must not exceed its size.
void Set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}
const std::u16string kDrivers = u"\\SystemRoot\\System32\\drivers\\";
}  // namespace

std::vector<uint8_t> BuildContainer(const std::vector<ContainerTag>& tags) {
  std::vector<uint8_t> out = {'V', 'R', 'C', 'W', 0, 0, 0, 0, 0, 0, 0, 0};
  FilesPut32(out, 16);  // the first tag follows the header
  for (size_t i = 0; i < tags.size(); i++) {
    size_t at = out.size();
    // The resize zeroes the whole 32-byte tag, so the words at offsets 0 and 28, which are not set
    // below, stay zero.
    out.resize(at + 32, 0);
    uint32_t data_offset = (uint32_t)(at + 32);
    // Offsets count from the start of the file, and 0 ends the chain. A first tag at 16 with 100
    // data bytes has its data at 48 and the next tag at 148.
    uint32_t next = i + 1 < tags.size() ? data_offset + (uint32_t)tags[i].data.size() : 0;
    Set32(out, at + 4, tags[i].bin_id);
    Set32(out, at + 8, tags[i].image_type);
    Set32(out, at + 12, next);
    Set32(out, at + 16, data_offset);
    Set32(out, at + 20, (uint32_t)tags[i].data.size());
    Set32(out, at + 24, tags[i].flags);
    out.insert(out.end(), tags[i].data.begin(), tags[i].data.end());
  }
  return out;
}

std::vector<uint8_t> BuildSegments(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& records,
                                   std::optional<uint32_t> start) {
  std::vector<uint8_t> out = {'S', 'G', 'M', 'T'};
  FilesPut32(out, 0);
  for (const auto& [address, bytes] : records) {
    FilesPut32(out, address);
    FilesPut32(out, (uint32_t)bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (start) {
    FilesPut32(out, *start);
    // This marker stands where a record's length would be, so the start address carries no data.
    // The closing record uses 0xFFFFFFFF in the same way.
    FilesPut32(out, 0xFFFFFFFDu);
  }
  FilesPut32(out, 0);
  FilesPut32(out, 0xFFFFFFFFu);
  return out;
}

std::vector<uint8_t> FirmwareFiles::Container() const {
  // An override is returned byte for byte, without any tags or segments added.
  if (container_override) return *container_override;
  auto segments = [](const FirmwareImage& i) {
    // The load address is also the start address, so each image must begin with its entry point.
    return BuildSegments({{kImageLoadAddress, BuildFirmwareImage(i)}}, kImageLoadAddress);
  };
  return BuildContainer({{1, 0x80000000, 0, segments(image)}, {3, 0x40000000, 0, segments(test_image)}});
}

std::vector<uint8_t> FirmwareFiles::BoardData() const {
  std::vector<uint8_t> b(board_data_size);
  // The pattern is reproducible, starting 5, 18, 31, and repeats only after 256 bytes.
  for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 13 + 5);
  return b;
}

void FirmwareFiles::Install() const {
  kernel::FileSet(kDrivers + kernel::U16(firmware_name), Container());
  kernel::FileSet(kernel::U16(board_data_path), BoardData());
  // When a text is not set, its file is left alone, so one stored by an earlier Install stays.
  if (mac_text) kernel::FileSet(kDrivers + u"macaddress.txt", std::vector<uint8_t>(mac_text->begin(), mac_text->end()));
  if (patch_text) {
    kernel::FileSet(kDrivers + u"ce-patch.txt", std::vector<uint8_t>(patch_text->begin(), patch_text->end()));
  }
}

}  // namespace vk::firmware
