// Building and recognising the simulated firmware's image.
#include "sim/firmware/firmware_image.h"

#include <cstring>

namespace vk::firmware {

namespace {
// Serialises a FirmwareImage into a 32-byte little-endian header followed by a generated body, and
// reads the header back. The builder only appends, so its field order fixes the offsets 4, 8, 12,
// 14, 16 and 20 that the parser reads; both must change together.
void ImagePut32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back((uint8_t)x);
  v.push_back((uint8_t)(x >> 8));
}
uint32_t ImageGet32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t Get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
}  // namespace

std::vector<uint8_t> BuildFirmwareImage(const FirmwareImage& image) {
  std::vector<uint8_t> out = {'V', 'K', 'F', 'W'};
  ImagePut32(out, kImageFormat);
  ImagePut32(out, image.build_version);
  Put16(out, image.credits);
  Put16(out, image.credit_size);
  ImagePut32(out, image.body_length);
  char name[12] = {};
  // Cuts a longer name at 12 bytes; a shorter one keeps the initialiser's zeros as padding.
  std::memcpy(name, image.name.data(), image.name.size() < sizeof(name) ? image.name.size() : sizeof(name));
  out.insert(out.end(), name, name + sizeof(name));
  for (uint32_t i = 0; i < image.body_length; i++) out.push_back((uint8_t)(i * 7 + 3));
  return out;
}

std::optional<FirmwareImage> ParseFirmwareImage(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length < kImageHeaderBytes || std::memcmp(bytes, "VKFW", 4) != 0) return std::nullopt;
  if (ImageGet32(bytes + 4) != kImageFormat) return std::nullopt;
  FirmwareImage image;
  image.build_version = ImageGet32(bytes + 8);
  image.credits = Get16(bytes + 12);
  image.credit_size = Get16(bytes + 14);
  image.body_length = ImageGet32(bytes + 16);
  // The length check above keeps this subtraction from wrapping. Bytes behind the body are
  // accepted.
  if (image.body_length > length - kImageHeaderBytes) return std::nullopt;
  const char* name = (const char*)bytes + 20;
  // A 12-character name fills its field without a terminator, so the scan has to be bounded.
  image.name.assign(name, strnlen(name, 12));
  return image;
}

}  // namespace vk::firmware
