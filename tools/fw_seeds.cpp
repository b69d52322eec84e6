// Writes the seed files of the bring-up's fuzz targets (fuzz/offload/corpus/<target>/) from our firmware-file
// builder: image containers (plain, signed and executed, several images), board data, the register patch file, the
// MAC address file and provisioning record, and a code-swap file. Seeds stay small: the corpus runner also runs
// every prefix of each one.
//
//   fw_seeds <corpus directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/firmware/firmware_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vk::firmware::BuildContainer;
using vk::firmware::BuildSegments;
using vk::firmware::FirmwareFiles;

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A small firmware image as a segment list with its start address.
Bytes Segments() {
  FirmwareFiles files;
  files.image.body_length = 8;
  return BuildSegments({{FirmwareFiles::kImageLoadAddress, vk::firmware::BuildFirmwareImage(files.image)}},
                       FirmwareFiles::kImageLoadAddress);
}

// Signed data: a 32-byte sign header with the lengths, the payload, an 8-byte trailer.
Bytes Signed(const Bytes& payload) {
  Bytes b;
  Put32(b, 0);
  Put32(b, (uint32_t)(32 + payload.size() + 8));
  Put32(b, (uint32_t)(32 + payload.size()));
  b.resize(32, 0x5A);
  b.insert(b.end(), payload.begin(), payload.end());
  b.insert(b.end(), 8, 0xA5);
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void Write(const std::filesystem::path& dir, const std::string& target, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(dir / target);
  std::ofstream out(dir / target / name, std::ios::binary);
  out.write((const char*)b.data(), (std::streamsize)b.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fw_seeds <corpus directory>\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  const uint32_t normal = 0x80000000u, utf = 0x40000000u;
  Bytes plain = BuildContainer({{1, normal, 0, Segments()}});
  Bytes signed_exec = BuildContainer({{1, normal, 0x80000003u, Signed(Segments())}});
  Bytes several = BuildContainer({{2, normal, 0x3, Bytes(8, 0x11)}, {7, utf, 0, Bytes(4, 0x22)}, {1, normal, 0, Segments()}});
  Bytes utf_only = BuildContainer({{1, utf, 0x3, Segments()}});
  for (auto& [name, file] : std::vector<std::pair<std::string, Bytes>>{
           {"plain", plain}, {"signed_executed", signed_exec}, {"several_images", several}, {"test_image_only", utf_only}}) {
    Write(dir, "firmware_container", name, file);
  }

  // The download target: a mode byte (bit 0 board data, bit 1 test image), then the file.
  auto mode = [](uint8_t m, const Bytes& file) {
    Bytes b = {m};
    b.insert(b.end(), file.begin(), file.end());
    return b;
  };
  FirmwareFiles files;
  files.board_data_size = 48;
  Write(dir, "firmware_download", "plain", mode(0, plain));
  Write(dir, "firmware_download", "signed_executed", mode(0, signed_exec));
  Write(dir, "firmware_download", "test_image", mode(2, utf_only));
  Write(dir, "firmware_download", "board_data", mode(1, files.BoardData()));

  files.patch_text = "0x0040=0x00000001\r\n0x0044=0x00000002\r\n";
  Write(dir, "hw_patch", "two_lines", Text(*files.patch_text));
  Write(dir, "hw_patch", "no_equals_sign", Text("# patch\r\n0x00ab 0xdeadbeef\r\n"));

  files.mac_text = "02:11:22:33:44:55";
  Write(dir, "mac_address", "colons", Text(*files.mac_text));
  Write(dir, "mac_address", "single_digits", Text("2-11.22:33:44:5"));
  Write(dir, "mac_address", "provisioning_record", Bytes{0, 0, 1, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0});

  // Region size (2 bytes), then records {u32, u32 length, bytes}.
  Bytes swap = {64, 0};
  for (uint32_t len : {12u, 5u}) {
    Put32(swap, 0);
    Put32(swap, len);
    swap.insert(swap.end(), len, (uint8_t)len);
  }
  Write(dir, "code_swap", "two_records", swap);
  return 0;
}
