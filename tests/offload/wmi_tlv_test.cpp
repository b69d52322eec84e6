// TLV attribute tables, the command check, the receive check with padding and re-laying, and the ABI version.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "tests/core/debug_settings_guard.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "offload/wmi_ids.h"
#include "offload/wmi_tlv.h"
#include "platform/kernel/sim_control.h"
#include "sim/chip/wmi_peer.h"

namespace {

using vk::chip::WmiTlvBytes;
using Bytes = std::vector<uint8_t>;

// Builds TLV blocks byte by byte and runs them through the attribute lookup, the command check,
// the event check and the ABI version comparison. Event tests go through CheckEvent, which keeps
// the message in copy_ and the per-TLV results in params_; after a successful check the results
// are released with wmitlv_free_allocated_event_tlvs under the same event id before the next check
// replaces them. Refusals are told apart by the text they leave in the captured debug output,
// since they share one return value.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// The parentheses matter: they pick the count-and-value constructor, while braces would be taken
// as a list of elements.
Bytes Filled(size_t n, uint8_t value) { return Bytes(n, value); }
// A structure TLV of `size` bytes (its table size counts the header).
Bytes Struct(ULONG tag, size_t size, uint8_t fill = 0) { return WmiTlvBytes(tag, Filled(size - 4, fill)); }

class WmiTlv : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugBypassEtw(1);
    // The event check allocates its parameter block and any padded copies through these hooks, so
    // they have to be set before a test calls it.
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &handleRecord_, nullptr, nullptr, nullptr);
  }
  // The hooks were given the address of handleRecord_, which dies with the fixture, so they are
  // cleared here.
  void TearDown() override {
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  static bool Logged(const char* fragment) { return vk::kernel::DebugOutputContains(fragment); }

  // The receive check over an exact-size copy of `block` (so that a read past it is caught).
  ULONG CheckEvent(ULONG id, const Bytes& block) {
    // The message is kept in a member because entries of params_ may point straight into it after
    // the call returns. An empty block is passed as null with size 0.
    copy_.assign(block.begin(), block.end());
    return wmitlv_check_and_pad_event_tlvs(nullptr, copy_.empty() ? nullptr : copy_.data(), (ULONG)copy_.size(), id,
                                           &params_);
  }

  std::vector<uint8_t> copy_;
  // Filled by a successful check, and null again after a refusal or after the free call.
  wmitlv_param_entry* params_ = nullptr;

 private:
  // The record's only field holds the record's own address, so the handle leads back to this
  // object.
  struct {
    NDIS_HANDLE handle;
  } handleRecord_ = {&handleRecord_};
  DebugSettingsGuard settings_;  // the global debug settings, restored after each test
};

TEST_F(WmiTlv, TablesHoldEveryRowInIdOrder) {
  struct Table {
    const ULONG* words;
    ULONG size;
    ULONG rows;
  };
  for (const Table& t : {Table{wmitlv_cmd_attributes, WMITLV_CMD_TABLE_WORDS, 218},
                         Table{wmitlv_evt_attributes, WMITLV_EVT_TABLE_WORDS, 106}}) {
    ULONG rows = 0, i = 0, last = 0;
    // Each row is a header word with the id in the low 24 bits and a word count in the top 8,
    // followed by that many attribute words. A header of 0x05003001 would mean id 0x3001 with five
    // words after it, so the next row starts six words on.
    while (i < t.size) {
      ULONG id = t.words[i] & 0xFFFFFFu;
      // Strictly rising ids rule out duplicates, and starting from 0 also rules out a row for id
      // 0.
      EXPECT_GT(id, last);
      last = id;
      for (ULONG k = 1; k <= t.words[i] >> 24; k++) EXPECT_EQ(t.words[i + k] >> 31, 0u);
      i += (t.words[i] >> 24) + 1;
      rows++;
    }
    // A wrong count in some header would shift the walk, so it has to stop exactly at the table's
    // end and not beyond it.
    EXPECT_EQ(i, t.size);
    EXPECT_EQ(rows, t.rows);
  }
}

// The first argument picks the table, 1 for commands and 0 for events. An order counts TLVs from
// 0, while WMITLV_ORDER_COUNT_ONLY asks just for their number. The result is 0 when found and 1
// when not.
TEST_F(WmiTlv, AttributeLookup) {
  wmitlv_attributes a = {};
  ASSERT_EQ(wmitlv_get_attributes(1, WMI_START_SCAN_CMDID, WMITLV_ORDER_COUNT_ONLY, &a), 0u);
  EXPECT_EQ(a.cmd_num_tlv, 5u);
  ASSERT_EQ(wmitlv_get_attributes(1, WMI_START_SCAN_CMDID, 2, &a), 0u);
  EXPECT_EQ(a.tag_id, WMITLV_TAG_ARRAY_FIXED_STRUC);
  EXPECT_EQ(a.tag_struct_size, 36u);
  EXPECT_EQ(a.tag_varied_size, 1u);
  EXPECT_EQ(a.tag_array_size, WMITLV_SIZE_VAR);
  // A fixed array of 8 elements, in contrast to the variable one above. For u32 elements that
  // makes 32 bytes, the length CommandCheck accepts, while it refuses 28.
  ASSERT_EQ(wmitlv_get_attributes(1, WMI_ADD_BCN_FILTER_CMDID, 1, &a), 0u);
  EXPECT_EQ(a.tag_array_size, 8u);
  EXPECT_EQ(a.tag_varied_size, 0u);
  ASSERT_EQ(wmitlv_get_attributes(0, WMI_VDEV_START_RESP_EVENTID, 0, &a), 0u);
  EXPECT_EQ(a.tag_id, 40u);
  EXPECT_EQ(a.tag_struct_size, 40u);
  // Rows without a name are found like the others; the top byte of the id is ignored.
  EXPECT_EQ(wmitlv_get_attributes(1, 0x31008, WMITLV_ORDER_COUNT_ONLY, &a), 0u);
  EXPECT_EQ(wmitlv_get_attributes(0, 0x7F005001, WMITLV_ORDER_COUNT_ONLY, &a), 0u);
  EXPECT_EQ(wmitlv_get_attributes(1, 0x3007, WMITLV_ORDER_COUNT_ONLY, &a), 1u);
  EXPECT_TRUE(Logged("ERROR: Didn't found WMI TLV attribute definitions for Cmd:0x3007"));
  // Five TLVs have orders 0 to 4, so 5 is the first one out of range.
  EXPECT_EQ(wmitlv_get_attributes(1, WMI_START_SCAN_CMDID, 5, &a), 1u);
  EXPECT_TRUE(Logged("TLV order 5 greater than num_of_tlvs:5 for Cmd:0x3001"));
}

TEST_F(WmiTlv, CommandCheck) {
  // The five key bytes are left without padding on purpose; the last case expects the check to
  // refuse a byte array whose length is not a multiple of 4.
  Bytes key5 = Cat({Struct(96, 96), WmiTlvBytes(17, Filled(5, 1))});
  struct Case {
    const char* name;
    ULONG id;
    Bytes block;
    bool valid;
    const char* log;
  };
  // A TLV header is four little-endian bytes, body length first and then the tag: 04 00 57 00 is a
  // 4-byte body with tag 87, 8 bytes in all. Raising the length to 8 makes the TLV claim 12 bytes
  // of an 8-byte block. Missing trailing TLVs are accepted, but one more than the row lists is an
  // error.
  const Case cases[] = {
      {"vdev delete", WMI_VDEV_DELETE_CMDID, {0x04, 0x00, 0x57, 0x00, 3, 0, 0, 0}, true, nullptr},
      {"empty block of a known command", WMI_VDEV_DELETE_CMDID, {}, true, nullptr},
      {"fewer TLVs than the row", WMI_VDEV_CREATE_CMDID, Struct(86, 28), true, nullptr},
      {"variable arrays", WMI_START_SCAN_CMDID,
       Cat({Struct(77, 88), WmiTlvBytes(16, Filled(8, 0)), WmiTlvBytes(19, Filled(72, 0))}), true, nullptr},
      {"fixed u32 array", WMI_ADD_BCN_FILTER_CMDID, Cat({Struct(117, 8), WmiTlvBytes(16, Filled(32, 0))}), true, nullptr},
      {"no row", 0x3007, {}, false, "Couldn't get expected number of TLVs for Cmd=12295"},
      {"beyond the block", WMI_VDEV_DELETE_CMDID, {0x08, 0x00, 0x57, 0x00, 3, 0, 0, 0}, false,
       "Invalid TLV length for Cmd=20482 Tag_order=0 buf_idx=0 Tag:87 Len:8 TotalLen:8"},
      {"wrong tag", WMI_VDEV_DELETE_CMDID, Struct(88, 8), false, "wrong tag in order for Cmd=0x5002. Given=88, Expected=87."},
      {"wrong structure size", WMI_VDEV_DELETE_CMDID, Struct(87, 12), false,
       "TLV has wrong length for Cmd=0x5002. Given=12, Expected=8."},
      {"one TLV too many", WMI_VDEV_DELETE_CMDID, Cat({Struct(87, 8), Struct(87, 8)}), false,
       "No TLV attributes found for Cmd=20482 Tag_order=1"},
      {"fixed array of the wrong size", WMI_ADD_BCN_FILTER_CMDID,
       Cat({Struct(117, 8), WmiTlvBytes(16, Filled(28, 0))}), false, "Given_Len:28 Expected_Len=32."},
      {"array not a multiple of its element", WMI_START_SCAN_CMDID, Cat({Struct(77, 88), WmiTlvBytes(16, Filled(6, 0))}),
       false, "TLV length 6 for Cmd=0x3001 is not aligned to size of structure(4 bytes)"},
      {"element of the wrong own length", WMI_VDEV_CREATE_CMDID, Cat({Struct(86, 28), WmiTlvBytes(18, Cat({Struct(33, 12), Struct(33, 20)}))}),
       false, "Tag_order=1  Tag=18, Given_Len:12 Expected_Len=16."},
      {"byte array not padded", WMI_VDEV_INSTALL_KEY_CMDID, key5, false, "TLV length 5 for Cmd=0x5009 is not aligned to 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message from an earlier case could satisfy the log check of the current one.
    vk::kernel::ClearDebugOutput();
    Bytes block = c.block;
    ULONG result = wmitlv_check_command_tlv_params(nullptr, block.empty() ? nullptr : block.data(), (ULONG)block.size(), c.id);
    EXPECT_EQ(result, c.valid ? 0u : 0xFFFFFFFFu);
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log)) << c.log;
    }
  }
}

TEST_F(WmiTlv, ShortStructureReachesTheHandlerAsAZeroPaddedCopy) {
  Bytes block = Struct(40, 32, 0x77);  // 8 bytes shorter than the host's 40
  ASSERT_EQ(CheckEvent(WMI_VDEV_START_RESP_EVENTID, block), 0u);
  ASSERT_NE(params_, nullptr);
  EXPECT_EQ(params_[0].allocated, 1u);
  EXPECT_EQ(params_[0].count, 1u);
  auto* data = (const uint8_t*)params_[0].data;
  EXPECT_EQ(Bytes(data, data + 32), block);
  EXPECT_EQ(Bytes(data + 32, data + 40), Filled(8, 0));
  // The difference is the received size minus the host's: 32 - 40 = -8 here. A positive value
  // means the target sent more than the host knows.
  EXPECT_TRUE(Logged("WARN: TLV needs padding. tlv_size_diff=-8"));
  uint64_t before = vk::kernel::GetPoolStats().outstanding;
  wmitlv_free_allocated_event_tlvs(WMI_VDEV_START_RESP_EVENTID, &params_);
  EXPECT_EQ(params_, nullptr);
  // Two allocations go back: the parameter block and the padded copy of the structure.
  EXPECT_EQ(vk::kernel::GetPoolStats().outstanding, before - 2);
}

TEST_F(WmiTlv, LongStructureIsUsedInPlace) {
  Bytes block = Struct(41, 12, 0x10);  // stopped event: the host knows 8 bytes
  ASSERT_EQ(CheckEvent(WMI_VDEV_STOPPED_EVENTID, block), 0u);
  // No copy is made, so the entry is valid only as long as the message buffer is. The parameter
  // block itself is still allocated and has to be freed.
  EXPECT_EQ(params_[0].data, copy_.data());
  EXPECT_EQ(params_[0].allocated, 0u);
  EXPECT_TRUE(Logged("WARN: TLV truncated. tlv_size_diff=4, curr_tlv_len=12"));
  wmitlv_free_allocated_event_tlvs(WMI_VDEV_STOPPED_EVENTID, &params_);
}

TEST_F(WmiTlv, ArraysOfStructuresAreReLaidToTheHostSize) {
  // Peer-info event: structure 247/8 then elements of 24 bytes. The target sends 28-byte elements.
  Bytes elements;
  // Each element gets its own fill value, so that reading with the wrong stride would show up as
  // bytes of a neighbour.
  for (uint8_t k = 0; k < 3; k++) elements = Cat({elements, WmiTlvBytes(50, Filled(24, (uint8_t)(0xA0 + k)))});
  ASSERT_EQ(CheckEvent(WMI_PEER_INFO_EVENTID, Cat({Struct(247, 8), WmiTlvBytes(18, elements)})), 0u);
  EXPECT_EQ(params_[1].count, 3u);
  EXPECT_EQ(params_[1].allocated, 1u);
  auto* data = (const uint8_t*)params_[1].data;
  // Source and result advance by different strides: element 1 is read from offset 28 of the
  // message and lands at offset 24 of the copy.
  for (size_t k = 0; k < 3; k++) {
    // Each element is cut to 24 bytes: its header and the first 20 body bytes.
    EXPECT_EQ(Bytes(data + k * 24, data + k * 24 + 24), Bytes(elements.begin() + (ptrdiff_t)(k * 28),
                                                              elements.begin() + (ptrdiff_t)(k * 28 + 24)));
  }
  EXPECT_TRUE(Logged("WARN: TLV array of structures needs padding. tlv_size_diff=4"));
  wmitlv_free_allocated_event_tlvs(WMI_PEER_INFO_EVENTID, &params_);

  // Shorter elements (20 bytes) are padded with zeros to 24 each.
  Bytes shorter = Cat({WmiTlvBytes(50, Filled(16, 0x11)), WmiTlvBytes(50, Filled(16, 0x22))});
  ASSERT_EQ(CheckEvent(WMI_PEER_INFO_EVENTID, Cat({Struct(247, 8), WmiTlvBytes(18, shorter)})), 0u);
  data = (const uint8_t*)params_[1].data;
  EXPECT_EQ(params_[1].count, 2u);
  // The second element starts at offset 20 in the message but at 24 in the copy. Its 20 bytes end
  // at 44, and four zeros fill it up to 48.
  EXPECT_EQ(Bytes(data + 24, data + 44), Bytes(shorter.begin() + 20, shorter.end()));
  EXPECT_EQ(Bytes(data + 44, data + 48), Filled(4, 0));
  wmitlv_free_allocated_event_tlvs(WMI_PEER_INFO_EVENTID, &params_);
}

TEST_F(WmiTlv, EmptyMissingAndExtraTlvs) {
  // Empty variable array: null data, count 0; fixed array: its size as count; trailing TLVs missing stay zero.
  ASSERT_EQ(CheckEvent(WMI_PEER_INFO_EVENTID, Cat({Struct(247, 8), WmiTlvBytes(18, {})})), 0u);
  EXPECT_EQ(params_[1].data, nullptr);
  EXPECT_EQ(params_[1].count, 0u);
  wmitlv_free_allocated_event_tlvs(WMI_PEER_INFO_EVENTID, &params_);

  // Only the first TLV of the row is sent; the entry for the absent array has to read as empty,
  // not as leftover data.
  ASSERT_EQ(CheckEvent(WMI_TBTTOFFSET_UPDATE_EVENTID, Struct(45, 8)), 0u);
  EXPECT_EQ(params_[0].count, 1u);
  EXPECT_EQ(params_[1].data, nullptr);
  EXPECT_EQ(params_[1].count, 0u);
  wmitlv_free_allocated_event_tlvs(WMI_TBTTOFFSET_UPDATE_EVENTID, &params_);

  ASSERT_EQ(CheckEvent(WMI_TBTTOFFSET_UPDATE_EVENTID, Cat({Struct(45, 8), WmiTlvBytes(16, Filled(64, 1)), Struct(45, 8)})), 0u);
  EXPECT_EQ(params_[1].count, 16u);
  // For an array, data points behind the TLV header: 8 bytes of structure plus 4 of header give
  // 12. A structure's data begins at its own header instead. The 64 bytes make 16 u32 elements,
  // and the surplus third TLV does not fail the event, unlike in the command check.
  EXPECT_EQ(params_[1].data, copy_.data() + 12);
  wmitlv_free_allocated_event_tlvs(WMI_TBTTOFFSET_UPDATE_EVENTID, &params_);
}

TEST_F(WmiTlv, MalformedEventsAreRefusedWithNothingLeftAllocated) {
  struct Case {
    const char* name;
    ULONG id;
    Bytes block;
    const char* log;
  };
  // The lengths in the messages count what remains behind the TLV header. In the array case the
  // block has 14 bytes and 12 are used up, so 2 are left against a claimed 0xFFF0 = 65520. The
  // last case sends a structure of 4 bytes where the host has 8, which forces a padded copy before
  // the wrong tag is met, so the refusal has to release that copy too.
  const Case cases[] = {
      {"no row", 0x4009, Struct(40, 40), "Couldn't get expected number of TLVs"},
      {"wrong tag", WMI_VDEV_START_RESP_EVENTID, Struct(41, 40), "wrong tag in order for Cmd=0x5001. Given=41, Expected=40."},
      {"structure beyond the message", WMI_VDEV_START_RESP_EVENTID, Bytes({36, 0, 40, 0, 1, 2, 3, 4}),
       "TLV length 36 beyond the 4 bytes left for Cmd=0x5001 Tag_order=0"},
      {"array beyond the message", WMI_TBTTOFFSET_UPDATE_EVENTID, Cat({Struct(45, 8), Bytes({0xF0, 0xFF, 16, 0, 0, 0})}),
       "TLV length 65520 beyond the 2 bytes left"},
      {"array of structures without an element header", WMI_PEER_INFO_EVENTID,
       Cat({Struct(247, 8), WmiTlvBytes(18, {1, 2})}), "has no element header"},
      {"padded copy, then a bad TLV", WMI_PEER_INFO_EVENTID,
       Cat({Struct(247, 4), WmiTlvBytes(19, {})}), "wrong tag in order for Cmd=0x6002. Given=19, Expected=18."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::kernel::ClearDebugOutput();
    uint64_t before = vk::kernel::GetPoolStats().outstanding;
    EXPECT_EQ(CheckEvent(c.id, c.block), 0xFFFFFFFFu);
    // After a refusal the caller holds nothing and has no free call to make.
    EXPECT_EQ(params_, nullptr);
    EXPECT_EQ(vk::kernel::GetPoolStats().outstanding, before);
    EXPECT_TRUE(Logged(c.log));
  }
}

TEST_F(WmiTlv, FixedArrayOfStructuresOfAnotherSizeIsRefused) {
  // Command row 0x17001 has tag-18 arrays of two elements: they may not differ from the host's size.
  Bytes elements = Cat({Struct(33, 84), Struct(33, 84)});
  Bytes block = Cat({Struct(123, 12), WmiTlvBytes(18, elements)});
  wmitlv_param_entry* params = nullptr;
  // CheckEvent handles only events, so this calls the check directly, with 1 for the command
  // table.
  EXPECT_EQ(wmitlv_check_and_pad_tlvs(nullptr, block.data(), (ULONG)block.size(), 1, WMI_SET_ARP_NS_OFFLOAD_CMDID, &params),
            0xFFFFFFFFu);
  EXPECT_TRUE(Logged("TLV (tag=18) should be variable-length and not fixed length"));
}

TEST_F(WmiTlv, AbiVersionComparison) {
  const wmi_abi_version host = wmi_host_abi_version;
  // The top byte is the major version and the low part the minor, so this is 1.0, and 0x01000001
  // further down is 1.1.
  EXPECT_EQ(host.abi_version_0, 0x01000000u);
  EXPECT_EQ(host.abi_version_1, 139u);
  EXPECT_EQ(std::memcmp(&host.abi_version_ns_0, "VRC_", 4), 0);
  EXPECT_EQ(std::memcmp(&host.abi_version_ns_1, "ML\0\0", 4), 0);
  wmi_abi_version out = {};

  // The same version with another build matches.
  wmi_abi_version fw = host;
  // abi_version_1 is the build number, which plays no part in compatibility. The result carries
  // the host's 139, not the firmware's 7.
  fw.abi_version_1 = 7;
  EXPECT_EQ(wmi_cmp_and_set_abi_version(1, wmi_host_version_whitelist, &host, &fw, &out), 0u);
  EXPECT_EQ(std::memcmp(&out, &host, sizeof(out)), 0);

  // Firmware minor 1 is newer than the host: incompatible, the host's version is kept.
  fw = host;
  fw.abi_version_0 = 0x01000001;
  EXPECT_EQ(wmi_cmp_and_set_abi_version(1, wmi_host_version_whitelist, &host, &fw, &out), 1u);
  EXPECT_EQ(out.abi_version_0, host.abi_version_0);
  EXPECT_TRUE(Logged("Warning: incompatible WMI version."));
  EXPECT_TRUE(Logged("WARN: Host WMI Versions mismatch with fw. Ret version: Mj=1, Mn=0, bd=139, ns0=0x5f435256"));

  // Another namespace word is incompatible.
  fw = host;
  fw.abi_version_ns_2 = 1;
  EXPECT_EQ(wmi_cmp_and_set_abi_version(1, wmi_host_version_whitelist, &host, &fw, &out), 1u);

  // A host at minor 2 steps down entry by entry; a gap in the list stops it.
  wmi_abi_version newer = host;
  newer.abi_version_0 = 0x01000002;
  fw = host;
  // Each entry names a major and minor version that the host may step down from, by one minor at a
  // time. The first entry leads from 1.2 to 1.1 and the second from 1.1 to 1.0, where the firmware
  // is.
  const wmi_whitelist_version_info both[2] = {{1, 2, host.abi_version_ns_0, host.abi_version_ns_1, 0, 0},
                                              {1, 1, host.abi_version_ns_0, host.abi_version_ns_1, 0, 0}};
  EXPECT_EQ(wmi_cmp_and_set_abi_version(2, both, &newer, &fw, &out), 0u);
  EXPECT_EQ(out.abi_version_0, 0x01000000u);
  EXPECT_TRUE(Logged("Host downgraded WMI Versions to match fw. Ret version: Mj=1, Mn=0"));
  // With only the first entry in use the descent ends at 1.1 and the call reports 1, yet the
  // output keeps that half-lowered version. A caller has to look at the return value before using
  // it.
  EXPECT_EQ(wmi_cmp_and_set_abi_version(1, both, &newer, &fw, &out), 1u);
  EXPECT_EQ(out.abi_version_0, 0x01000001u);
  EXPECT_TRUE(Logged("incompatible WMI version and cannot downgrade."));
  // The host's own list never allows a downgrade.
  EXPECT_EQ(wmi_versions_can_downgrade(1, wmi_host_version_whitelist, &newer, &fw, &out), 0u);
}

}  // namespace
