// The image of the simulated firmware: what our firmware files carry (inside the image container, usually as
// segment lists) and what the simulated target looks for when the bootloader's Done starts it. A target that
// finds no valid image stays silent, as a real one with a broken image would.
//
// Layout (little-endian): "VKFW", u32 format 1, u32 firmware build version, u16 HTC credits, u16 credit size,
// u32 body length, 12 bytes of name (zero-padded); then the body (filler that gives the image a realistic size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::firmware {

constexpr uint32_t kImageFormat = 1;
constexpr size_t kImageHeaderBytes = 32;

struct FirmwareImage {
  uint32_t build_version = 0x00020000;
  uint16_t credits = 4;
  uint16_t credit_size = 512;
  std::string name = "vk-sim-fw";  // at most 12 characters are kept
  uint32_t body_length = 4096;
};

std::vector<uint8_t> BuildFirmwareImage(const FirmwareImage& image);
// The image at the start of `bytes`, or nothing when the magic, format or body length do not fit.
std::optional<FirmwareImage> ParseFirmwareImage(const uint8_t* bytes, size_t length);

}  // namespace vk::firmware
