// Item names and files of the provisioning partition are outside input: whatever the folder and file names (any
// length, any characters) and whatever the file holds, the path stays inside its 260 characters and is terminated,
// a path that does not fit touches no file, and an item that opens reads back whole at the size reported.
// Input: folder length (byte, in characters; 255: no folder), file-name length (byte), the two names as UTF-16
// (cut at the first zero character), then the file's content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/provisioning.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_control.h"

namespace provisioning_fuzz {

std::u16string TakeName(const uint8_t* data, size_t size, size_t* at, size_t chars) {
  std::u16string name;
  for (size_t i = 0; i < chars && *at + 2 <= size; i++, *at += 2) {
    char16_t c = (char16_t)(data[*at] | (data[*at + 1] << 8));
    if (c == 0) {
      *at += 2 * (chars - i);  // the rest of the name's characters are skipped
      break;
    }
    name.push_back(c);
  }
  return name;
}

}  // namespace provisioning_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace provisioning_fuzz;
  static bool ready = false;
  if (!ready) {
    vk::kernel::Reset();
    ready = true;
  }
  vkfuzz::Input input;
  if (size < 2) return 0;
  const bool hasFolder = data[0] != 255;
  size_t at = 2;
  std::u16string folder = TakeName(data, size, &at, hasFolder ? data[0] : 0);
  std::u16string file = TakeName(data, size, &at, data[1]);
  std::vector<uint8_t> content(data + (at < size ? at : size), data + size);

  std::vector<WCHAR> path(DPP_PATH_CHARS);
  PCWSTR folderName = hasFolder ? reinterpret_cast<PCWSTR>(folder.c_str()) : nullptr;
  PCWSTR fileName = reinterpret_cast<PCWSTR>(file.c_str());
  ULONG built = DppBuildItemPath(path.data(), folderName, fileName);
  size_t length = 0;
  while (length < DPP_PATH_CHARS && path[length] != 0) length++;
  if (length == DPP_PATH_CHARS) __builtin_trap();  // never unterminated
  const std::u16string wanted = u"\\DosDevices\\C:\\DPP\\" + (hasFolder ? folder + u"\\" : u"") + file;
  if ((built == DPP_SUCCESS) != (wanted.size() < DPP_PATH_CHARS)) __builtin_trap();

  if (built == DPP_SUCCESS && hasFolder) {
    const std::u16string full(reinterpret_cast<const char16_t*>(path.data()), length);
    vk::kernel::FileSet(full, content);
    ULONG itemSize = 0xFFFFFFFF;
    ULONG sized = GetDPPItemSize_KMDF(nullptr, &itemSize, folderName, fileName);
    if (sized == DPP_SUCCESS) {
      if (itemSize != content.size()) __builtin_trap();
      if (itemSize != 0) {
        std::vector<uint8_t> read(itemSize);
        if (GetDPP_KMDF(nullptr, read.data(), itemSize, folderName, fileName) != DPP_SUCCESS || read != content) {
          __builtin_trap();
        }
      }
    }
    vk::kernel::FileRemove(full);
  } else if (hasFolder) {
    ULONG itemSize = 0;
    UCHAR one = 0;
    if (GetDPPItemSize_KMDF(nullptr, &itemSize, folderName, fileName) != built) __builtin_trap();
    if (GetDPP_KMDF(nullptr, &one, 1, folderName, fileName) != built) __builtin_trap();
  }
  return 0;
}
