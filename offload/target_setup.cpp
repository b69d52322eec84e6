// Target set-up before the download (host-interest items through the bootloader), the PCIe local register table
// for the log, the register patch file re-applied on every copy-engine send, and the readers of the current CTL
// index and the firmware's debug log.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "offload/ol_firmware.h"
#include "offload/ol_log.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"

namespace {

// Offsets count from the PCIe local register base that ol_cvn_read_target_reg_table looks up at
// run time.
struct reg_entry {
  ULONG offset;
  const char* name;
};
// The 39 rows pair by index with scn->pcie_local_regs, and the read loop repeats the literal 39,
// so a new row needs all three changed. The offsets are not contiguous: 0x60 is followed by 0x70.
const reg_entry kPcieLocalRegs[39] = {
    {0x00, "PCIE_DEBUG_LOW"}, {0x04, "PCIE_DEBUG_HIGH"}, {0x08, "PCIE_PM"}, {0x0C, "PCIE_CTRL"},
    {0x10, "PCIE_NFTS"}, {0x14, "PCIE_MSI_STATUS"}, {0x18, "PCIE_MSI_MASK"}, {0x1C, "PCIE_MSI_ADDR"},
    {0x20, "PCIE_CO_ERR_CTR0"}, {0x24, "PCIE_CO_ERR_CTR1"}, {0x28, "PCIE_CO_ERR_CTR_CTRL"},
    {0x2C, "PCIE_MISC_STATUS"}, {0x30, "PCIE_BAR0_START"}, {0x34, "PCIE_BAR0_LIMIT"}, {0x38, "AUTOCOMPL"},
    {0x3C, "NUM_READS_WR_PENDING"}, {0x40, "LOW_POWER_INT_ENABLE"}, {0x44, "LOW_POWER_INT_MASK"},
    {0x48, "LOW_POWER_INT_STATUS"}, {0x4C, "LTR_CFG"}, {0x50, "LTR_MSG"}, {0x54, "LTR_REQ"},
    {0x58, "OBFF_STATUS"}, {0x5C, "L1SS_OBS"}, {0x60, "L1SS_OVRD"}, {0x70, "PCIE_SCRATCH_0"},
    {0x74, "PCIE_SCRATCH_1"}, {0x78, "VMI_MSG_LOW"}, {0x7C, "VMI_MSG_HIGH"}, {0x80, "VMI_MSG_MISC"},
    {0x84, "PCIE_DEBUG_EI"}, {0x88, "PCIE_L1SS_CTRL_STATUS_0"}, {0x8C, "PCIE_L1SS_CTRL_STATUS_1"},
    {0x90, "PCIE_UNCORRECTABLE_ERROR_INT_ENABLE"}, {0x94, "PCIE_UNCORRECTABLE_ERROR_INT_MASK"},
    {0x98, "PCIE_UNCORRECTABLE_ERROR_INT_STATUS"}, {0x9C, "PCIE_RX_NFTS_PATCH"}, {0xA0, "PCIE_RX_NFTS_TMO"},
    {0xA4, "LTR_LATENCY"},
};

}  // namespace

// Host-interest base of the set-up and debug-log routines, and of the CTL routine (0: none).
ULONG ol_host_interest_base(ULONG target_type) {
  switch (target_type) {
    case 2: return 0x500400;
    case 3: return 0x540600;
    case 5: case 6: case 7: case 8: case 11: case 12: case 13: return 0x400800;
    // An unlisted type shares the base of type 2, so callers can add item offsets without checking
    // for 0.
    default: return 0x500400;
  }
}
// The type lists differ from the function above: 9 is listed here, 11 to 13 are not, and an
// unlisted type gives 0. The two are not interchangeable.
ULONG ol_host_interest_ctl_base(ULONG target_type) {
  switch (target_type) {
    case 2: return 0x500400;
    case 3: return 0x540600;
    case 5: case 6: case 7: case 8: case 9: return 0x400800;
    default: return 0;
  }
}

// Writes the items one by one and stops at the first failure with that step's negative code; items
// already written stay written. Without the global configuration group the optional steps are
// skipped and the fixed ones still run.
LONG ol_cvn_target_setup(ol_cvn_softc* scn, USHORT device_id) {
  hif_device* hif = scn->hif_device;
  ULONG base = ol_host_interest_base(scn->target_type);
  auto* g0 = (MpConfigGroup0*)ol_cvn_config_group(scn, MP_REG_GROUP_GLOBAL);
  // An item is a byte offset from the host-interest base, and each item is one 32-bit word. BMI's
  // 0 for success becomes true here.
  auto write = [&](ULONG item, ULONG value) {
    return BMIWriteMemory(hif, base + item, (const UCHAR*)&value, 4, scn) == 0;
  };
  auto read = [&](ULONG item, ULONG* value) { return BMIReadMemory(hif, base + item, (PUCHAR)value, 4, scn) == 0; };
  // Read, OR, write; 0 or the failing step's status.
  auto set_bits = [&](ULONG item, ULONG bits, LONG read_fail, const char* read_msg, LONG write_fail,
                       const char* write_msg) -> LONG {
    ULONG v = 0;
    if (!read(item, &v)) {
      OL_LOG("%s", read_msg);
      return read_fail;
    }
    if (!write(item, v | bits)) {
      OL_LOG("%s", write_msg);
      return write_fail;
    }
    return 0;
  };
  LONG s;
  if (!write(0x00, 2)) {
    OL_LOG("BMIWriteMemory for htc version failed \n");
    return -484;
  }
  if ((s = set_bits(0x10, 0x2208, -522, "BMIReadMemory for setting fwmode failed \n", -541,
                    "BMIWriteMemory for setting fwmode failed \n")) != 0) {
    return s;
  }
  // These numbers are constants, not values read back from the target.
  OL_LOG("NUM_DEV=%d FWMODE=0x%x FWSUBMODE=0x%x FWBR_BUF %d\n", 1, 2, 0, 0);
  if (g0 != nullptr && g0->CoexConfig != 0 &&
      (s = set_bits(0xFC, g0->CoexConfig, -554, "BMIReadMemory for hi_coex_config failed \n", -565,
                    "BMIWriteMemory for hi_coex_config failed \n")) != 0) {
    return s;
  }
  if (g0 != nullptr && g0->EnableBeLatency &&
      (s = set_bits(0xCC, 0x100, -1, "BMIReadMemory for optimizing BE latency failed \n", -1,
                    "BMIWriteMemory for optimizing BE latency failed \n")) != 0) {
    return s;
  }
  // Shares item 0xCC with the BE latency step. Because set_bits ORs into what it reads, both
  // options together add 0x140 and neither undoes the other.
  if (g0 != nullptr && g0->EnableExtLdo &&
      (s = set_bits(0xCC, 0x40, -1, "BMIReadMemory for EXT LDO failed \n", -1, "BMIWriteMemory for EXT LDO failed \n")) !=
          0) {
    return s;
  }
  if (!write(0x44, 0)) {
    OL_LOG("BMIWriteMemory for setting host CPU BE mode failed \n");
    return -654;
  }
  // A plain write: the 16-bit id is widened, so the upper half of the word becomes 0.
  if (!write(0xBC, device_id)) {
    OL_LOG("BMIWriteMemory for setting device id failed \n");
    return -671;
  }
  if (!write(0x104, 0)) {
    OL_LOG("BMIWriteMemory for setting FW data/desc swap flags failed \n");
    return -684;
  }
  if (g0 != nullptr && g0->WmmQosTestEnable &&
      (s = set_bits(0xDC, 4, -696, "BMIReadMemory for hi_test_apps_related failed \n", -706,
                    "BMIWriteMemory for hi_test_apps_related failed \n")) != 0) {
    return s;
  }
  // Has to come after the device id, which overwrites the whole of item 0xBC and would clear this
  // bit. With id 0x003E the word ends as 0x8000003E.
  if (g0 != nullptr && g0->JtagDebugEnable &&
      (s = set_bits(0xBC, 0x80000000u, -718, "BMIReadMemory for hi_hci_uart_pwr_mgmt_params_ext failed \n", -728,
                    "BMIWriteMemory for hi_hci_uart_pwr_mgmt_params_ext failed \n")) != 0) {
    return s;
  }
  return 0;
}

VOID ol_cvn_read_target_reg_table(ol_cvn_softc* scn) {
  ULONG base = HST_REG(HST_TARGET_REG_TABLE_BASE);
  for (ULONG i = 0; i < 39; i++) {
    // Cleared first, so a read that stores nothing logs 0 and not the value of an earlier pass.
    scn->pcie_local_regs[i] = 0;
    // The OR equals an addition only while the base has none of the offset bits set (offsets reach
    // 0xA4). A failed read is logged with its status and the loop goes on.
    int status = HIFDiagRead32(scn->hif_device, base | kPcieLocalRegs[i].offset, &scn->pcie_local_regs[i]);
    OL_LOG("%s(0x%08X)=0x%08X, status=%d\n", kPcieLocalRegs[i].name, kPcieLocalRegs[i].offset,
           scn->pcie_local_regs[i], status);
  }
}

NTSTATUS ol_cvn_read_hw_debug_file(ol_cvn_softc* scn) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\SystemRoot\\System32\\drivers\\ce-patch.txt");
  PUCHAR buffer = nullptr;
  ULONG length = 0;
  NTSTATUS status = ol_read_bin_file(TRUE, scn, &path, &buffer, &length);
  // On failure the patch text and length in scn keep their former contents.
  if (status != STATUS_SUCCESS) return status;
  // The patch buffer holds 256 bytes: a longer file is cut there.
  ULONG kept = length < OL_HW_PATCH_BUFFER_SIZE ? length : OL_HW_PATCH_BUFFER_SIZE;
  std::memcpy(scn->hw_patch_buffer, buffer, kept);
  // The text gets no terminator, so the parser relies on this length alone. An entry cut off at
  // the end of the buffer is dropped by the parser, not applied in part.
  scn->hw_patch_length = kept;
  MpFreeMemory(buffer);
  return STATUS_SUCCESS;
}

// Returns the number of entries found, at most max_entries. "0x1234=0x0000abcd" gives address
// 0x1234 and value 0x0000ABCD: exactly four digits, then exactly eight, each behind a lower-case
// "0x".
ULONG ol_parse_hw_patch(const UCHAR* text, ULONG length, ol_hw_patch_entry* entries, ULONG max_entries) {
  // Gives the index just past the next "0x", or length if there is none; hex then fails its bounds
  // check and the parse ends.
  auto find_prefix = [&](ULONG from) -> ULONG {
    for (ULONG i = from; i + 1 < length; i++) {
      if (text[i] == '0' && text[i + 1] == 'x') return i + 2;
    }
    return length;
  };
  // Lower-case hexadecimal digits; other characters count as 0.
  auto hex = [&](ULONG at, ULONG digits, ULONG* out) {
    if (at + digits > length) return FALSE;
    ULONG v = 0;
    for (ULONG i = 0; i < digits; i++) {
      UCHAR c = text[at + i];
      // Upper-case digits are not folded: "12AB" reads as 0x1200.
      ULONG d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 0;
      v = v << 4 | d;
    }
    *out = v;
    return TRUE;
  };
  ULONG count = 0, pos = 0;
  while (count < max_entries && pos < length) {
    ULONG a = find_prefix(pos);
    ULONG address = 0, value = 0;
    // An incomplete entry ends the parse, and the entries before it are kept.
    if (!hex(a, 4, &address)) break;
    pos = a + 4;
    if (pos < length && text[pos] == '=') pos++;
    ULONG v = find_prefix(pos);
    if (!hex(v, 8, &value)) break;
    // Steps over the eight digits and two more characters, the room of a CR LF, so entries must
    // stand at least two characters apart.
    pos = v + 8 + 2;
    entries[count++] = {address, value};
  }
  return count;
}

VOID ol_cvn_parse_hw_file(ol_cvn_softc* scn) {
  if (scn == nullptr || scn->hw_patch_length == 0) {
    OL_LOG("ol_cvn_parse_hw_file : Buffer is NULL. \n");
    return;
  }
  ol_hw_patch_entry entries[OL_HW_PATCH_MAX_ENTRIES];
  ULONG n = ol_parse_hw_patch(scn->hw_patch_buffer, scn->hw_patch_length, entries, OL_HW_PATCH_MAX_ENTRIES);
  // Written in file order, so the last entry for a repeated address wins.
  for (ULONG i = 0; i < n; i++) {
    ULONG old = 0;
    HIFDiagRead32(scn->hif_device, entries[i].address, &old);
    HIFDiagWrite32(scn->hif_device, entries[i].address, entries[i].value);
  }
}

// Follows a pointer: the host-interest word at 0xAC holds the address of the index. Returns 0 on
// success, 0xFFFFFFFF when the service is not ready or the pointer is unusable, otherwise the
// failed read's status.
ULONG ol_cvn_get_current_ctl(ol_cvn_softc* scn, ULONG* index) {
  if (!scn->service_ready) {
    OL_LOG("WMI service is not ready, stop download ctl bin.\n");
    return 0xFFFFFFFFu;
  }
  ULONG base = ol_host_interest_ctl_base(scn->target_type);
  ULONG address = 0;
  // Type 3, for example, reads 0x5406AC.
  int status = HIFDiagReadBlock(scn->hif_device, base != 0 ? base + 0xAC : 0, (PUCHAR)&address, 4);
  if (status != 0) {
    OL_LOG("HIF Diag read host interest ctl memory failed: error=%X", status);
    return (ULONG)status;
  }
  // All ones is also what a PCI read returns when the device does not respond.
  if (address == 0 || address == 0xFFFFFFFFu) {
    OL_LOG("Target ctl memory address %x is invalid", address);
    return 0xFFFFFFFFu;
  }
  status = HIFDiagReadBlock(scn->hif_device, address, (PUCHAR)index, 4);
  if (status != 0) {
    OL_LOG("HIF Diag read current ctl failed: error=%X", status);
    return (ULONG)status;
  }
  OL_LOG("Read current ctl succeeded, current ctl is %d.\n", *index);
  return 0;
}

// Follows host-interest word 0x08 to a two-word header, header[0] to a descriptor, and the
// descriptor to the log data. The caller frees the returned block with MpFreeMemory.
PUCHAR ol_retrieve_fw_dbglog(ol_cvn_softc* scn, ULONG* length) {
  *length = 0;
  hif_device* hif = scn->hif_device;
  ULONG base = ol_host_interest_base(scn->target_type);
  ULONG header_address = 0;
  ULONG header[2] = {};
  ULONG descriptor[6] = {};
  if (HIFDiagReadBlock(hif, base + 0x08, (PUCHAR)&header_address, 4) != 0) {
    OL_LOG("HifDiagReadiMem FW dbglog_hdr_address failed\n");
    return nullptr;
  }
  if (HIFDiagReadBlock(hif, header_address, (PUCHAR)header, sizeof(header)) != 0) {
    OL_LOG("HifDiagReadiMem FW dbglog_hdr failed\n");
    return nullptr;
  }
  if (HIFDiagReadBlock(hif, header[0], (PUCHAR)descriptor, sizeof(descriptor)) != 0) {
    OL_LOG("HifDiagReadiMem FW dbglog_buf failed\n");
    return nullptr;
  }
  ULONG buffer_address = descriptor[1], buffer_length = descriptor[3];
  // The length comes from the target: a block beyond what the diagnostic reads can carry is not taken.
  if (buffer_length > 0x100000u) return nullptr;
  // The limit above also keeps the extra four bytes from wrapping the size.
  auto* block = (PUCHAR)MpAllocateMemory(scn->sc_osdev->NdisHandle, buffer_length + 4, OL_SOFTC_TAG, 16, __func__,
                                         __LINE__, 0);
  if (block == nullptr) return nullptr;
  // Every byte of the buffer is read: a tail short of a word would leave heap bytes in the block.
  if (HIFDiagReadBlock(hif, buffer_address, block + 4, buffer_length) != 0) {
    OL_LOG("HifDiagReadiMem FW dbglog_data failed\n");
    // The length is still 0 here, so a non-null block does not prove there is data, yet the caller
    // must free it.
    return block;
  }
  OL_LOG("dbglog_hdr.dbuf=%p dbglog_data=%p dbglog_buf.buffer=%p                     dbglog_buf.length=%u\n",
         (PVOID)(ULONG_PTR)header[0], block, (PVOID)(ULONG_PTR)buffer_address, buffer_length);
  // The header's second word goes in front of the data: a log of 0x400 bytes yields a length of
  // 0x404.
  std::memcpy(block, &header[1], 4);
  *length = buffer_length + 4;
  return block;
}
