// The firmware download while the target runs its bootloader: board data, OTP, the firmware image, the code-swap
// region, PLL and UART settings; the PLL patch; the CTL table download into a running target.
#include <cstring>
#include <string>

#include "core/byte_order.h"
#include "core/config.h"
#include "core/log.h"
#include "offload/ol_firmware.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_radio.h"
#include "offload/ol_wire.h"
#include "platform/ndis/ndis_shared_memory.h"
#include "transport/bmi.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"

namespace {

using ol_wire::kAllOnes;
// The code-swap region is allocated, zeroed and reported to the device with this one length,
// 524288 bytes. It is also kept in the softc, because the free must name the length that was
// allocated.
constexpr ULONG kCodeSwapLength = 0x80000;
constexpr ULONG kCtlMax = 512;
// With 10 microseconds of stall after each busy read, one wait lasts at least 10 ms if the bit
// never clears, and the patch waits twice.
constexpr ULONG kPllWaitPolls = 1000;

BOOLEAN In(ULONG v, std::initializer_list<ULONG> list) {
  for (ULONG x : list) {
    if (x == v) return TRUE;
  }
  return FALSE;
}

ULONG DownloadBase(ULONG target_type) {
  if (target_type == 3) return 0x00540600;
  if (In(target_type, {5, 6, 7, 8, 11, 12, 13})) return 0x00400800;
  return 0x00500400;
}

// Writes one 32-bit word into the target's parameter area, in the host's byte order. For target
// type 8, offset 0x14 lands at 0x00400800 + 0x14 = 0x00400814. The write result is not passed on.
VOID Item(ol_cvn_softc* scn, ULONG offset, ULONG value) {
  BMIWriteMemory(scn->hif_device, DownloadBase(scn->target_type) + offset, (const UCHAR*)&value, 4, scn);
}

using namespace byte_order;

}  // namespace

// Must run while the bootloader still answers BMI commands. Returns 0, or all ones when the board
// data, OTP or firmware transfer fails; the steps before the failure stay applied to the target.
ULONG ol_cvn_download_firmware(ol_cvn_softc* scn) {
  const char* fn = "ol_cvn_download_firmware";
  hif_device* hif = scn->hif_device;
  ULONG v = scn->target_version;
  ULONG board = 0;
  if (v != 0x31C8088A) {
    BMIReadMemory(hif, DownloadBase(scn->target_type) + 0x54, (PUCHAR)&board, 4, scn);
  }
  // Version 0x31C8088A skips the read and takes its fixed address. The other versions use the word
  // the target reports, and fall back only when it reads as zero.
  if (board == 0 || v == 0x31C8088A) {
    board = v == 0x30000623 ? 0x00423900 : v == 0x31C8088A ? 0x00436400 : 0;
    OL_LOG("%s: Target address not known! Using 0x%x\n", fn, board);
  }
  if (scn->pll_switch && (scn->target_type == 8 || scn->target_type == 11)) patch_PLL_switch(scn);
  if (ol_transfer_bin_file(scn, OL_FILE_TYPE_BOARD_DATA, board, FALSE) != 0) return kAllOnes;
  // Written only after the board data has arrived, since a failed transfer returns before this
  // point.
  if (v != 0x31C8088A) Item(scn, 0x58, 1);
  OL_LOG("%s: Using 0x%x for the remainder of init\n", fn, OL_IMAGE_ADDRESS);
  // OTP and firmware load at the same address, so the OTP image has to be executed before the
  // firmware overwrites it. A status other than 0 or all ones, such as a missing OTP file, goes on
  // without executing anything.
  ULONG otp = ol_transfer_bin_file(scn, OL_FILE_TYPE_OTP, OL_IMAGE_ADDRESS, TRUE);
  if (otp == 0) {
    ULONG param = scn->otp_param;
    BMIExecute(hif, OL_IMAGE_ADDRESS, &param, scn);
  } else if (otp == kAllOnes) {
    return kAllOnes;
  }
  // Sets bit 31 and keeps the others, so 0x00000012 becomes 0x80000012. The second read only
  // supplies the value for the log.
  if (v == 0x5000001) {
    ULONG word = 0;
    BMIReadMemory(hif, 0x0003A058, (PUCHAR)&word, 4, scn);
    word |= 0x80000000u;
    BMIWriteMemory(hif, 0x0003A058, (const UCHAR*)&word, 4, scn);
    BMIReadMemory(hif, 0x0003A058, (PUCHAR)&word, 4, scn);
    OL_LOG("Disable PCIe use AXI memory:0x%08X-0x%08X\n", 0x0003A058, word);
  }
  auto* g3 = (MpConfigGroup3*)ol_cvn_config_group(scn, MP_REG_GROUP_PROTOCOL);
  // Prepared before the firmware image is sent. The result is not checked, so the firmware is
  // downloaded with or without the region.
  if ((v == 0x5020000 || v == 0x5030000) && g3 != nullptr && g3->enableCodeSwap) ol_setup_firmware_code_swap(scn);
  if (ol_transfer_bin_file(scn, OL_FILE_TYPE_FIRMWARE, OL_IMAGE_ADDRESS, FALSE) != 0) return kAllOnes;
  if (scn->uart_print_enable) {
    // Version 0x5010000 gives 6, for example, and 0x30000623, which is in neither case, gives 7.
    ULONG pin = v == 0x31C8088A ? 11
                : In(v, {0x5000000, 0x5000001, 0x5000003, 0x5010000, 0x5020000, 0x5030000, 0x1000000}) ? 6
                                                                                                          : 7;
    Item(scn, 0x80, pin);
    Item(scn, 0x14, 1);
    if (v == 0x4100016C) Item(scn, 0x60, 19200);
  } else {
    Item(scn, 0x14, 0);
  }
  if (v == 0x31C8088A) Item(scn, 0x6C, 16);
  return 0;
}

// Reprograms the PLL through bootloader register access. A version without known addresses returns
// before the first write, so its registers stay as they were.
VOID patch_PLL_switch(ol_cvn_softc* scn) {
  const char* fn = "patch_PLL_switch";
  ULONG v = scn->target_version;
  OL_LOG("%s: target version=%x\n", fn, v);
  // For each version these are three consecutive words of target memory: done, then clock at +4
  // and flag at +8. The flag is set before the PLL registers of step 5 change, the other two once
  // the sequence has finished.
  ULONG flag, done, clock;
  if (v == 0x5000000) {
    flag = 0x00403D88, done = 0x00403D80, clock = 0x00403D84;
  } else if (v == 0x5000001) {
    flag = 0x00403FA8, done = 0x00403FA0, clock = 0x00403FA4;
  } else if (v == 0x5000003 || v == 0x5010000) {
    flag = 0x00403FD8, done = 0x00403FD0, clock = 0x00403FD4;
  } else if (In(v, {0x5020000, 0x5020001, 0x5030000, 0x1000000})) {
    flag = 0x00404028, done = 0x00404020, clock = 0x00404024;
  } else {
    OL_LOG("%s: Unsupported target version %x\n", fn, v);
    return;
  }
  hif_device* hif = scn->hif_device;
  // Offsets are joined to these bases with OR, which equals addition only while the base has none
  // of the offset's bits set.
  ULONG A = TGT_REG(TGT_RTC_SOC_BASE_ADDRESS), B = TGT_REG(TGT_PLL_PATCH_BASE);
  auto rd = [&](ULONG addr) {
    ULONG x = 0;
    BMIReadSOCRegister(hif, addr, &x, scn);
    return x;
  };
  // Read-modify-write with the value logged before and after. In step 2 a register holding 0xFFF
  // becomes (0xFFF & ~0x7FF) | 0x160 = 0x960. The label is also the format string, so it must
  // contain exactly one %X.
  auto step = [&](const char* label, ULONG addr, ULONG clear, ULONG set) {
    ULONG x = rd(addr);
    OL_LOG(label, x);
    BMIWriteSOCRegister(hif, addr, (x & ~clear) | set, scn);
    OL_LOG(label, rd(addr));
  };
  // Bounded: the PLL is given 1000 reads to settle, then the patch goes on.
  auto wait_bit5 = [&]() {
    for (ULONG i = 0; i < kPllWaitPolls && (rd(B | 0x244) & 0x20u); i++) KeStallExecutionProcessor(10);
  };
  // Only logged: the values written below do not depend on it.
  OL_LOG("crystal_feq: 0x%X\n", (rd(A | 0x32C) >> 8) & 7);
  step("Step 1: %8X\n", A | 0x2F4, 0x1FFFFF, 0x6AAAB);
  step("Step 2: %8X\n", B | 0x18, 0x7FF, 0x160);
  step("Step 3: %8X\n", A | 0x114, 0x7, 0x1);
  ULONG one = 1;
  // This is step 4 of the numbered sequence; the two waits below are steps 6 and 8.
  BMIWriteMemory(hif, flag, (const UCHAR*)&one, 4, scn);
  // Bit 18, set here, stays set through both waits and is cleared again only in step 10.
  step("Step 5: %8X\n", B | 0x14, 0x3FF1, 0x4000E);
  KeStallExecutionProcessor(100);
  wait_bit5();
  step("Step 7: %8X\n", B | 0x14, 0x10000, 0);
  wait_bit5();
  step("Step 9: %8X\n", A | 0x20, 0x3, 0x1);
  step("Step 10: %8X\n", B | 0x14, 0x40000, 0);
  BMIWriteMemory(hif, done, (const UCHAR*)&one, 4, scn);
  ULONG hz = 176000000;
  BMIWriteMemory(hif, clock, (const UCHAR*)&hz, 4, scn);
}

// On failure everything allocated here is released and the softc is left untouched. On success the
// region stays allocated until ol_cvn_free_code_swap.
ULONG ol_setup_firmware_code_swap(ol_cvn_softc* scn) {
  const char* fn = "ol_setup_firmware_code_swap";
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\SystemRoot\\System32\\drivers\\codeswap.bin");
  PUCHAR file = nullptr;
  ULONG size = 0;
  if (ol_read_bin_file(TRUE, scn, &path, &file, &size) != STATUS_SUCCESS || size == 0) {
    OL_LOG("%s: failed to  get firmware code swap file\n", fn);
    // An empty file still comes back with a one-byte allocation, so the buffer must be freed even
    // when the size is zero.
    if (file != nullptr) MpFreeMemory(file);
    return kAllOnes;
  }
  NDIS_HANDLE miniport = scn->sc_osdev->NdisHandle;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa = {};
  NdisMAllocateSharedMemory(miniport, kCodeSwapLength, FALSE, &va, &pa);
  if (va == nullptr) {
    OL_LOG("%s: failed to allocate dma buffer for firmware code swap\n", fn);
    MpFreeMemory(file);
    return kAllOnes;
  }
  // The records may fill only part of the region; the rest then reads as zeros.
  std::memset(va, 0, kCodeSwapLength);
  ULONG copied = 0;
  if (ol_code_swap_fill(file, size, (PUCHAR)va, kCodeSwapLength, &copied) != 0) {
    NdisMFreeSharedMemory(miniport, kCodeSwapLength, FALSE, va, pa);
    MpFreeMemory(file);
    return kAllOnes;
  }
  OL_LOG("%s: total_bytes copied: %d\n", fn, copied);
  MpFreeMemory(file);
  scn->code_swap_va = va;
  scn->code_swap_pa = (ULONG)pa.QuadPart;
  scn->code_swap_length = kCodeSwapLength;
  PADAPTER a = scn->sc_osdev->Adapter;
  // After a surprise removal the registers are left alone, but the region is already recorded
  // above, so the later free still finds it.
  if (a == nullptr || !MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)) {
    hif_sc* sc = scn->hif_sc;
    const ULONG regs[5][2] = {{0xA0000, copied}, {0xA0004, 1}, {0xA0008, kCodeSwapLength}, {0xA000C, 19},
                              {0xA0010, scn->code_swap_pa}};
    for (const auto& r : regs) {
      A_TARGET_WRITE(sc, r[0], r[1]);
      // Reading the register back pushes the posted PCI write out to the device before the next
      // one is issued.
      A_TARGET_READ(sc, r[0]);
    }
  }
  scn->code_swap_set = 1;
  return 0;
}

// Packs the record bytes end to end without their headers. A 30-byte file with records of 10 and 4
// bytes moves `at` to 18 and then 30, and leaves 14 in `copied`. On failure the region may be
// partly filled, and the caller discards it.
ULONG ol_code_swap_fill(const UCHAR* file, ULONG size, PUCHAR region, ULONG region_length, ULONG* copied) {
  const char* fn = "ol_setup_firmware_code_swap";
  ULONG at = 0;
  *copied = 0;
  // Records {u32 not read, u32 length, bytes}; a tail too short for a record header is left over.
  while (size - at >= 8 && *copied < region_length) {
    ULONG len = Le32(file + at + 4);
    // The loop condition guarantees 8 bytes left in the file and room in the region, so neither
    // subtraction can wrap. The length comes from the file and must be checked before the copy.
    if (len == 0 || len > size - at - 8 || len > region_length - *copied) {
      OL_LOG("%s: wrong length read:%d\n", fn, len);
      return kAllOnes;
    }
    std::memcpy(region + *copied, file + at + 8, len);
    *copied += len;
    at += len + 8;
    OL_LOG("%s: bytes_left to copy: fw:%d; dma_page:%d\n", fn, size - at, region_length - *copied);
  }
  return 0;
}

// Clearing the fields makes a second call harmless: it finds no region and frees nothing.
ULONG ol_cvn_free_code_swap(ol_cvn_softc* scn) {
  if (scn->code_swap_set && scn->code_swap_va != nullptr) {
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = scn->code_swap_pa;
    NdisMFreeSharedMemory(scn->sc_osdev->NdisHandle, scn->code_swap_length, FALSE, scn->code_swap_va, pa);
  }
  scn->code_swap_va = nullptr;
  scn->code_swap_pa = 0;
  scn->code_swap_length = 0;
  scn->code_swap_set = 0;
  return 0;
}

// Works on a running target, so it uses diagnostic reads and writes instead of BMI. It needs
// passive level and the WMI service, and returns 0 or the error of the step that failed.
ULONG ol_cvn_download_ctl_bin(ol_cvn_softc* scn, const char* name) {
  // Only a plain file name of the drivers directory is taken: a name from a tool must not reach other files.
  std::string n = name != nullptr ? name : "";
  // A null name counts as empty and is refused. The sizeof includes the terminating zero, so the
  // whole path with its terminator fits in OL_PATH_CHARS.
  if (n.empty() || n.find('\\') != std::string::npos || n.find('/') != std::string::npos ||
      n.find("..") != std::string::npos || n.size() + sizeof(OL_DRIVERS_DIR) > OL_PATH_CHARS) {
    return kAllOnes;
  }
  std::string full = std::string(OL_DRIVERS_DIR) + n;
  if (!scn->service_ready) {
    OL_LOG("WMI service is not ready, stop download ctl bin.\n");
    return kAllOnes;
  }
  // A table downloaded before may be the one in use: the radio goes back to the default table first.
  if (scn->ctl_downloaded == 1) {
    ULONG current = 0;
    ULONG s = ol_cvn_get_current_ctl(scn, &current);
    if (s != 0) {
      OL_LOG("Query current ctl failed before download ctl bin.\n");
      return s;
    }
    if (current == 1 && (s = (ULONG)ol_cvn_switch_ctl_table(&scn->radio, 0)) != 0) {
      OL_LOG("Switch to old ctl failed before download ctl bin.\n");
      return s;
    }
  }
  hif_device* hif = scn->hif_device;
  ULONG base = ol_host_interest_ctl_base(scn->target_type);
  ULONG address = 0;
  int s = HIFDiagReadBlock(hif, base != 0 ? base + 0xAC : 0, (PUCHAR)&address, 4);
  if (s != 0) {
    OL_LOG("HIF Diag read host interest ctl memory failed: error=%X", s);
    return (ULONG)s;
  }
  // Zero means the target gave no table address, and all ones is also what a PCI read returns when
  // the device does not answer.
  if (address == 0 || address == 0xFFFFFFFFu) {
    OL_LOG("Target to fill ctl memory address %x is invalid", address);
    return kAllOnes;
  }
  std::u16string wide(full.begin(), full.end());
  // Lengths are in bytes, the maximum including the terminator: 10 characters give 20 and 22. The
  // buffer belongs to `wide`, which outlives the read because the reader waits for its work item.
  UNICODE_STRING path = {(USHORT)(wide.size() * 2), (USHORT)(wide.size() * 2 + 2), (PWSTR)wide.c_str()};
  PUCHAR file = nullptr;
  ULONG size = 0;
  if (ol_read_bin_file(TRUE, scn, &path, &file, &size) != STATUS_SUCCESS) {
    OL_LOG("Read CTL bin file %s failed.\n", full.c_str());
    return kAllOnes;
  }
  ULONG status = 0;
  // A table of 512 bytes is accepted; 513 is refused with status 14 before anything is written.
  if (size > kCtlMax) {
    OL_LOG(" CTL bin len is %d bytes which is too large > 1K, cancel download CTL bin.\n", size);
    status = 14;
  } else if (size == 0) {
    OL_LOG("Read CTL bin file is empty, size is %d Bytes.\n", size);
  } else if ((s = HIFDiagWriteMem(hif, address + 4, file, size)) != 0) {
    OL_LOG("HIF Diag write ctl memory failed: error=%X", s);
    status = (ULONG)s;
  } else if ((s = HIFDiagWrite32(hif, base != 0 ? base + 0xB0 : 0xB0, size << 16 | 1)) != 0) {
    OL_LOG("HIF Diag write host interest ctl  config failed: error=%X", s);
    status = (ULONG)s;
  } else {
    OL_LOG("Download CTL bin file succeeded, size is %d Bytes.\n", size);
    // Set only when both writes succeeded. It makes the next download check which table is in use;
    // an empty file returns 0 without setting it.
    scn->ctl_downloaded = 1;
  }
  // Each outcome after a successful read comes through here, so the file buffer is freed exactly
  // once.
  MpFreeMemory(file);
  return status;
}
