// Provisioning-partition reader: item paths, sizes, contents and the result codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/provisioning.h"
#include "platform/kernel/sim_control.h"

namespace {

class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::kernel::FileSet(u"\\DosDevices\\C:\\DPP\\VLKR\\WLAN.PROVISION", mac_);
    vk::kernel::FileSet(u"\\DosDevices\\C:\\DPP\\VLKR\\WLAN_CLPC.PROVISION", board_);
  }
  // Holds for the failing calls too: whichever way a call ends, it must have freed its path
  // buffer.
  void TearDown() override { EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(DPP_PATH_TAG), 0u); }

  std::vector<uint8_t> mac_ = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
  std::vector<uint8_t> board_ = std::vector<uint8_t>(3000, 0x5A);
};

TEST_F(ProvisioningTest, ItemsGiveTheirSizeAndContent) {
  struct {
    const char16_t* file;
    // The second name is in lower case although the file was stored in upper case, so the lookup
    // has to ignore case.
    const std::vector<uint8_t>* content;
  } items[] = {{u"WLAN.PROVISION", &mac_}, {u"wlan_clpc.provision", &board_}};
  for (const auto& item : items) {
    ULONG size = 0;
    // Callers ask for the size first, allocate that much, then read with the same folder and file
    // names.
    ASSERT_EQ(GetDPPItemSize_KMDF(nullptr, &size, u"VLKR", item.file), DPP_SUCCESS);
    ASSERT_EQ(size, item.content->size());
    std::vector<uint8_t> read(size);
    ASSERT_EQ(GetDPP_KMDF(nullptr, read.data(), size, u"VLKR", item.file), DPP_SUCCESS);
    EXPECT_EQ(read, *item.content);
  }
}

TEST_F(ProvisioningTest, ArgumentPathAndFileFailuresHaveTheirCodes) {
  // A marker: the failing size queries below must leave it at 7.
  ULONG size = 7;
  UCHAR buffer[16];
  // With the 19-character prefix this is already 269 characters, past the longest accepted path of
  // 259.
  std::u16string longFolder(250, u'f');
  EXPECT_EQ(GetDPPItemSize_KMDF(nullptr, &size, longFolder.c_str(), u"WLAN.PROVISION"), DPP_PATH_TOO_LONG);
  EXPECT_EQ(GetDPP_KMDF(nullptr, buffer, sizeof(buffer), longFolder.c_str(), u"WLAN.PROVISION"), DPP_PATH_TOO_LONG);
  EXPECT_EQ(GetDPPItemSize_KMDF(nullptr, &size, u"VLKR", u"MISSING"), DPP_OPEN_FAILED);
  EXPECT_EQ(GetDPP_KMDF(nullptr, buffer, sizeof(buffer), u"VLKR", u"MISSING"), DPP_OPEN_FAILED);
  EXPECT_EQ(GetDPP_KMDF(nullptr, buffer, 0, u"VLKR", u"WLAN.PROVISION"), DPP_INVALID_ARGUMENT);
  EXPECT_EQ(GetDPP_KMDF(nullptr, nullptr, 4, u"VLKR", u"WLAN.PROVISION"), DPP_INVALID_ARGUMENT);
  EXPECT_EQ(GetDPPItemSize_KMDF(nullptr, nullptr, u"VLKR", u"WLAN.PROVISION"), DPP_INVALID_ARGUMENT);
  EXPECT_EQ(GetDPPItemSize_KMDF(nullptr, &size, nullptr, u"WLAN.PROVISION"), DPP_INVALID_ARGUMENT);
  EXPECT_EQ(size, 7u);
  // Makes the next allocation with this tag fail. It stands last so that the calls above get their
  // path buffers.
  vk::kernel::FailPoolAllocations(1, DPP_PATH_TAG);
  EXPECT_EQ(GetDPPItemSize_KMDF(nullptr, &size, u"VLKR", u"WLAN.PROVISION"), DPP_NO_MEMORY);
}

TEST_F(ProvisioningTest, PathIsBoundedAndAlwaysTerminated) {
  WCHAR path[DPP_PATH_CHARS];
  ASSERT_EQ(DppBuildItemPath(path, u"VLKR", u"WLAN.PROVISION"), DPP_SUCCESS);
  EXPECT_EQ(std::u16string(path), u"\\DosDevices\\C:\\DPP\\VLKR\\WLAN.PROVISION");
  // Without a folder its separator is left out as well, so no double backslash appears.
  ASSERT_EQ(DppBuildItemPath(path, nullptr, u"TOP"), DPP_SUCCESS);
  EXPECT_EQ(std::u16string(path), u"\\DosDevices\\C:\\DPP\\TOP");
  // 19 characters of prefix, 237 of folder and 1 of separator: 257; a 2-character file still fits, 3 do not.
  std::u16string folder(237, u'a');
  EXPECT_EQ(DppBuildItemPath(path, folder.c_str(), u"ab"), DPP_SUCCESS);
  EXPECT_EQ(std::u16string(path).size(), 259u);
  EXPECT_EQ(DppBuildItemPath(path, folder.c_str(), u"abc"), DPP_PATH_TOO_LONG);
  // The string is built up to the terminator, so this length also shows that the refused call left
  // the buffer terminated.
  EXPECT_EQ(std::u16string(path).size(), 259u);
  EXPECT_EQ(DppBuildItemPath(nullptr, u"VLKR", u"x"), DPP_INVALID_ARGUMENT);
  EXPECT_EQ(DppBuildItemPath(path, u"VLKR", nullptr), DPP_INVALID_ARGUMENT);
}

TEST_F(ProvisioningTest, FileGrowingAfterTheSizeQueryDoesNotOverrunTheBuffer) {
  ULONG size = 0;
  ASSERT_EQ(GetDPPItemSize_KMDF(nullptr, &size, u"VLKR", u"WLAN.PROVISION"), DPP_SUCCESS);
  // The file grows from 12 to 4096 bytes between the two calls, as if another writer had replaced
  // it.
  vk::kernel::FileSet(u"\\DosDevices\\C:\\DPP\\VLKR\\WLAN.PROVISION", std::vector<uint8_t>(4096, 0xEE));
  // Eight extra bytes behind the size passed to the read act as a guard; they must keep 0x11 while
  // the first 12 take the new content.
  std::vector<uint8_t> buffer(size + 8, 0x11);
  ASSERT_EQ(GetDPP_KMDF(nullptr, buffer.data(), size, u"VLKR", u"WLAN.PROVISION"), DPP_SUCCESS);
  for (ULONG i = 0; i < size; ++i) EXPECT_EQ(buffer[i], 0xEE);
  for (ULONG i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0x11);
}

TEST_F(ProvisioningTest, FileShrinkingAfterTheSizeQueryIsAFailedRead) {
  const std::u16string path = u"\\DosDevices\\C:\\DPP\\VLKR\\WLAN_CLPC.PROVISION";
  ULONG size = 0;
  ASSERT_EQ(GetDPPItemSize_KMDF(nullptr, &size, u"VLKR", u"WLAN_CLPC.PROVISION"), DPP_SUCCESS);
  // Lengths of 2999, 1 and 0 against a request for 3000: a read that comes up short by even one
  // byte is a failure, so a caller never takes a partly filled buffer for a complete item.
  for (ULONG left : {size - 1, 1u, 0u}) {
    vk::kernel::FileSet(path, std::vector<uint8_t>(left, 0xEE));
    std::vector<uint8_t> buffer(size, 0x11);
    EXPECT_EQ(GetDPP_KMDF(nullptr, buffer.data(), size, u"VLKR", u"WLAN_CLPC.PROVISION"), DPP_READ_FAILED) << left;
  }
}

}  // namespace
