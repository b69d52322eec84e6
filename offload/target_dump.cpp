// Target dumps: the CPU context, the memory and register regions by target version, and the files they go to.
#include "offload/target_dump.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "core/adapter_lifecycle.h"
#include "core/hang_diagnose.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/ndis/ndis_bus.h"
#include "platform/dma/register_window.h"
#include "ports/nic.h"
#include "transport/hif_pci.h"
#include "transport/pcie_neighbours.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"
#include "transport/pcie.h"

namespace {

#define OL_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)

constexpr ULONG kDumpTag = 0x706D7544;  // 'Dump'
// Diagnostic reads are split into pieces of at most this many bytes; ol_cvn_dump_read_target_mem
// does the splitting.
constexpr ULONG kReadPiece = 2048;
// Offset of target DRAM inside the mapped register window. The fallback read uses it in place of
// the region's own start, because the copy-engine tables give DRAM as 0x400000 while g_mmio gives
// it as 0x100000.
constexpr ULONG kMmioDramWindow = 0x100000;
constexpr ULONG kCpuContextWords = MP_ASSERT_CONTEXT_WORDS;
constexpr ULONG kFailureStateOffset = 4;  // the dump-area pointer in the host-interest area
// A byte that no register section covers is written as 0xAA, so a gap in the image can be told
// from a register that read as zero.
constexpr UCHAR kGapFill = 0xAA;
// 1600 polls of 5 microseconds bound the wait for the target to wake at about 8 milliseconds of
// stalling.
constexpr ULONG kWakePolls = 1600;           // at 5 microseconds each
constexpr ULONG kSystemSleepRegister = 0x102C;
constexpr ULONG kSystemSleepValue = 0x3;
constexpr ULONG kRegisterMapBase = 0x800;    // the register region's first byte in the crash-dump buffer
constexpr ULONG kDebugOutputMask = 0xFFFFF;  // the debug bus output is 20 bits wide
constexpr ULONG kPciSpaceBytes = 256;

// Register sections of the copy-engine-path register regions. Only the sections both tables are known to share at
// their ends are listed; the bytes between them are filled as gaps.
const ol_dump_section kSectionsA[] = {{0x800, 0x810},     {0x820, 0x82C},     {0x830, 0x8F4},     {0x3A000, 0x3A064},
                                      {0x40000, 0x400A4}, {0x80000, 0x8000C}, {0x80010, 0x80020}};
const ol_dump_section kSectionsB[] = {{0x800, 0x810},     {0x820, 0x82C},     {0x830, 0x8F4},     {0x3A000, 0x3A074},
                                      {0x40000, 0x400A4}, {0x80000, 0x8000C}, {0x80010, 0x80020}};

// These tables are not const: the dump stores each memory region's host copy in `buffer`, and the
// table lookup fills in `sections`. The register length is chosen to end with the last section:
// 0x800 + 0x7F820 = 0x80020.
ol_dump_region g_v2[] = {
    {0xA0000, 0x18000, OL_DUMP_REGION_AXI, "AXI", OL_DUMP_DIR u"fwdump_vr2300v2_axi.log", nullptr, nullptr, 0},
    {0x400000, 0x70000, OL_DUMP_REGION_DRAM, "DRAM", OL_DUMP_DIR u"fwdump_vr2300v2_dram.log", nullptr, nullptr, 0},
    {0x800, 0x7F820, OL_DUMP_REGION_REG, "REG_TOTAL", OL_DUMP_DIR u"fwdump_vr2300v2_reg.log", nullptr, nullptr, 0},
};
ol_dump_region g_v3[] = {
    {0x400000, 0xA8000, OL_DUMP_REGION_DRAM, "DRAM", OL_DUMP_DIR u"fwdump_vr2300v3_dram.log", nullptr, nullptr, 0},
    {0x800, 0x7F820, OL_DUMP_REGION_REG, "REG_TOTAL", OL_DUMP_DIR u"fwdump_vr2300v3_reg.log", nullptr, nullptr, 0},
    {0xA0000, 0x18000, OL_DUMP_REGION_AXI, "AXI1", OL_DUMP_DIR u"fwdump_vr2300v3_axi1.log", nullptr, nullptr, 0},
};
// The order of the entries fixes the layout of the crash-dump area: DRAM at offset 0, AXI at
// 0xA8000, registers at 0xC0000, and 0x13F820 bytes in total. The register entry's start of 0 is
// just logged; its addresses come from kRegMap. The file names match those of g_v3, so a later
// write of either kind replaces the earlier file.
ol_dump_region g_mmio[] = {
    {0x100000, 0xA8000, OL_DUMP_REGION_DRAM, "DRAM", OL_DUMP_DIR u"fwdump_vr2300v3_dram.log", nullptr, nullptr, 0},
    {0xA0000, 0x18000, OL_DUMP_REGION_AXI, "AXI1", OL_DUMP_DIR u"fwdump_vr2300v3_axi1.log", nullptr, nullptr, 0},
    {0x0, 0x7F820, OL_DUMP_REGION_REG, "REG_TOTAL", OL_DUMP_DIR u"fwdump_vr2300v3_reg.log", nullptr, nullptr, 0},
};
// Ends are inclusive here, unlike the section lists above, so the first entry covers 0x400 bytes.
// The lowest start equals kRegisterMapBase, which keeps the offset subtraction in the
// memory-mapped dump from going below zero, and the highest end, 0x403FF, lands at offset 0x3FBFF,
// inside the region's 0x7F820 bytes.
const ol_dump_reg_map_entry kRegMap[] = {
    {0x800, 0xBFF, "rtc_soc"},         {0x1000, 0x17FF, "rtc_wmac"},    {0x2000, 0x20FF, "bt_coex"},
    {0x3000, 0x301F, "debug_uart"},    {0x4000, 0x401F, "hci_uart"},    {0x5000, 0x51FF, "wlan_gpio"},
    {0x6000, 0x6FFF, "wlan_radio"},    {0x7800, 0x79FF, "PCIe phy"},    {0x8000, 0x9FFF, "wlan_mbox"},
    {0xD580, 0xD58F, "pmu"},           {0xF000, 0xF3FF, "mac_coex"},    {0x10000, 0x1FFFF, "mac_bb"},
    {0x20000, 0x23FFF, "mac_ext"},     {0x34000, 0x3407F, "ce_wrapper"}, {0x34400, 0x3447F, "ce0"},
    {0x34800, 0x3487F, "ce1"},         {0x34C00, 0x34C7F, "ce2"},       {0x35000, 0x3507F, "ce3"},
    {0x35400, 0x3547F, "ce4"},         {0x35800, 0x3587F, "ce5"},       {0x35C00, 0x35C7F, "ce6"},
    {0x36000, 0x3607F, "ce7"},         {0x38000, 0x38FFF, "soc_pcie"},  {0x3A000, 0x3AFFF, "soc_core_reg"},
    {0x3C000, 0x3FFFF, "pcie_dbi"},    {0x40000, 0x403FF, "wlan_cxm"},
};
static_assert(sizeof(kRegMap) / sizeof(kRegMap[0]) == 26, "the register map has 26 sections");

// The host copies of the copy-engine-path regions are one set for the driver: a dump fills them and the next one, or
// the teardown, frees them. The failure handling, the diagnostic device, the hang diagnosis and the bug-check policy
// may ask at the same moment, so each holds this mutex while it frees or fills them (a wait keeps PASSIVE level).
struct dump_buffers_lock {
  dump_buffers_lock() { KeInitializeMutex(&mutex, 0); }
  KMUTEX mutex;
};

// Scope guard for the buffer mutex. A kernel mutex must be released by the thread that acquired
// it, so a guard belongs on the stack of one function; copying is deleted because a copy would
// release the mutex a second time.
class dump_buffers_held {
 public:
  dump_buffers_held() { KeWaitForSingleObject(&Lock().mutex, Executive, KernelMode, FALSE, nullptr); }
  ~dump_buffers_held() { KeReleaseMutex(&Lock().mutex, FALSE); }
  dump_buffers_held(const dump_buffers_held&) = delete;
  dump_buffers_held& operator=(const dump_buffers_held&) = delete;

 private:
  // The function-local static gives all guards the same mutex and initialises it on the first use,
  // before the first wait on it.
  static dump_buffers_lock& Lock() {
    static dump_buffers_lock lock;
    return lock;
  }
};

// Gate for the dumps that go through the diagnostic copy engine. A version added here also needs a
// region table, and ol_cvn_dump_region_table gives g_v3 to each accepted version other than
// 0x5010000.
BOOLEAN CopyEnginePathVersion(ULONG v) { return v == 0x5010000 || v == 0x5020000 || v == 0x5020001 || v == 0x5030000; }

PADAPTER AdapterOf(ol_cvn_softc* scn) {
  return scn != nullptr && scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
}

// Files are written only at passive level and never while the adapter is in D3.
BOOLEAN FilesAllowed(ol_cvn_softc* scn, BOOLEAN write) {
  PADAPTER a = AdapterOf(scn);
  return write && KeGetCurrentIrql() == PASSIVE_LEVEL && (a == nullptr || MpDevicePowerState(a) != MP_DEVICE_POWER_D3);
}

// Copies `bytes` from the register window at `offset` word by word (all ones while the adapter is surprise-removed).
// Words past the window the platform mapped (`window` bytes) are not read: they read as all ones.
VOID CopyFromWindow(hif_sc* sc, ULONG window, ULONG offset, PUCHAR out, ULONG bytes) {
  for (ULONG w = 0; w < bytes / 4; w++) {
    const ULONG at = offset + w * 4;
    ULONG word = at < window && window - at >= 4 ? A_TARGET_READ(sc, at) : 0xFFFFFFFFu;
    memcpy(out + w * 4, &word, 4);
  }
}

// A failed create costs just the file: the host copy stays in the region's buffer. The file object
// closes its handle when it goes out of scope.
VOID WriteRegionFile(const ol_dump_region& r) {
  ol_dump_file f;
  if (!NT_SUCCESS(f.Create(r.file))) {
    OL_LOG("%s:%d Dump target: Create log file failed!\n", "_ol_cvn_dump_target", __LINE__);
    return;
  }
  f.Write(r.buffer, r.length);
  OL_LOG("%s:%d Dump target memory finished: type %d\n", "_ol_cvn_dump_target", __LINE__, (int)r.type);
}

// The region table of the memory-mapped path has three entries, the register map 26.
constexpr ULONG kMmioRegions = 3;
constexpr ULONG kRegMapSections = sizeof(kRegMap) / sizeof(kRegMap[0]);

}  // namespace

// ----- The file writer -------------------------------------------------------------------------------------------

NTSTATUS ol_dump_file::Create(PCWSTR name) {
  // Lets one object be used for several files in turn without leaking the handle of the previous
  // one.
  Close();
  std::u16string path = name;
  // A name that starts with a backslash is taken as a full path, as the region tables supply it; a
  // bare name such as fwdump_cpu_ctx.log gets the driver directory in front. `path` has to live
  // until the create call, since the UNICODE_STRING points into it.
  if (path.rfind(u"\\", 0) != 0) path = std::u16string(OL_DUMP_DIR) + path;
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, (PCWSTR)path.c_str());
  OBJECT_ATTRIBUTES attributes;
  // OBJ_KERNEL_HANDLE keeps the handle out of the current process's table, so it is valid
  // whichever process context the dump runs in.
  InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io = {};
  // Share access 0 keeps other openers out while the dump is being written. Synchronous I/O makes
  // each write finish before the call returns and has the system keep a file position, which Write
  // depends on.
  NTSTATUS status = ZwCreateFile(&handle_, GENERIC_WRITE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                                 FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // A null handle is how the class marks a closed file; open(), Write and Close all test for it.
  if (!NT_SUCCESS(status)) handle_ = nullptr;
  return status;
}

NTSTATUS ol_dump_file::Write(const void* data, ULONG length) {
  if (handle_ == nullptr) return STATUS_INVALID_HANDLE;
  IO_STATUS_BLOCK io = {};
  // With a null byte offset on a synchronous handle the data goes to the current file position, so
  // successive writes follow one another in the file.
  return ZwWriteFile(handle_, nullptr, nullptr, nullptr, &io, (PVOID)data, length, nullptr, nullptr);
}

NTSTATUS ol_dump_file::Printf(PCSTR format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // The formatter cuts the text to the buffer and terminates it, so at most 1023 characters of one
  // call reach the file.
  RtlStringCbVPrintfA(text, sizeof(text), format, ap);
  va_end(ap);
  return Write(text, (ULONG)strnlen(text, sizeof(text)));
}

// Calling this twice is harmless: without an open handle it reports success. The handle is cleared
// even when ZwClose fails, so the destructor does not try to close it again.
NTSTATUS ol_dump_file::Close() {
  if (handle_ == nullptr) return STATUS_SUCCESS;
  NTSTATUS status = ZwClose(handle_);
  handle_ = nullptr;
  return status;
}

// ----- Regions ---------------------------------------------------------------------------------------------------

ol_dump_region* ol_cvn_dump_region_table(ULONG target_version, ULONG* count, ULONG mmio,
                                         const ol_dump_reg_map_entry** reg_map) {
  ol_dump_region* table = nullptr;
  if (mmio) {
    // Version 0x5010000 has no memory-mapped table, and 0x1000000 has no copy-engine one. For an
    // unmatched version the result is null with a count of 0, and `reg_map` is left as the caller
    // set it.
    if (target_version == 0x5020000 || target_version == 0x5020001 || target_version == 0x5030000 ||
        target_version == 0x1000000) {
      table = g_mmio;
      if (reg_map != nullptr) *reg_map = kRegMap;
    }
  } else if (target_version == 0x5010000) {
    table = g_v2;
  } else if (CopyEnginePathVersion(target_version)) {
    table = g_v3;
  }
  if (count != nullptr) *count = table != nullptr ? 3 : 0;
  // The section list is attached on the first lookup, and a non-null `sections` marks the work as
  // done. Since g_v2 serves 0x5010000 alone and g_v3 the other versions, a table does not need a
  // different list later. The lists differ in one place: the 0x3A000 section ends at 0x3A064 in A
  // and at 0x3A074 in B.
  if (table != nullptr && !mmio && CopyEnginePathVersion(target_version)) {
    for (ULONG i = 0; i < 3; i++) {
      if (table[i].type != OL_DUMP_REGION_REG || table[i].sections != nullptr) continue;
      BOOLEAN a = target_version == 0x5010000;
      table[i].sections = a ? kSectionsA : kSectionsB;
      table[i].section_count = a ? (ULONG)(sizeof(kSectionsA) / sizeof(kSectionsA[0]))
                                 : (ULONG)(sizeof(kSectionsB) / sizeof(kSectionsB[0]));
    }
  }
  return table;
}

namespace {
// The caller must hold the buffer mutex. Just the copy-engine tables are walked, because the
// memory-mapped dump writes straight into the crash-dump area and sets no `buffer`. Clearing the
// pointer makes a repeated call harmless.
VOID FreeDumpBuffersHeld(ULONG target_version) {
  ULONG count = 0;
  ol_dump_region* table = ol_cvn_dump_region_table(target_version, &count, 0, nullptr);
  for (ULONG i = 0; i < count; i++) {
    if (table[i].buffer != nullptr) MpFreeMemory(table[i].buffer);
    table[i].buffer = nullptr;
  }
}
}  // namespace

VOID ol_cvn_free_dump_buffers(ULONG target_version) {
  dump_buffers_held held;
  FreeDumpBuffersHeld(target_version);
}

// The bug-check policy's name for it (by adapter).
VOID ol_cvn_free_dump_buffers(PADAPTER, ULONG target_version) { ol_cvn_free_dump_buffers(target_version); }

// Returns 0 or the first non-zero status. Pieces read before the failure stay in the buffer and
// the rest is untouched. The AXI region of 0x18000 bytes takes 48 reads of 2048; a length of 0
// succeeds without touching the target.
int ol_cvn_dump_read_target_mem(hif_device* hif, ULONG address, PUCHAR buffer, ULONG length) {
  for (ULONG done = 0; done < length;) {
    ULONG piece = length - done < kReadPiece ? length - done : kReadPiece;
    int status = HIFDiagReadBlock(hif, address + done, buffer + done, piece);
    if (status != 0) {
      OL_LOG("HIF memory diagnostic read failure: error=%X", status);
      return status;
    }
    done += piece;
  }
  return 0;
}

// Builds a flat image in which buffer offset equals register address minus r->start. Section 0x800
// to 0x810 fills offsets 0 to 0xF, the hole up to 0x820 becomes sixteen bytes of 0xAA, and the
// section at 0x820 begins at offset 0x20. The addresses in the holes are not read from the target.
ULONG ol_cvn_dump_reg_ext(ol_cvn_softc* scn, ol_dump_region* r) {
  if (scn == nullptr || !CopyEnginePathVersion(scn->target_version) || r->sections == nullptr ||
      r->section_count == 0) {
    return 0;
  }
  if (r->start < r->sections[0].start) {
    OL_LOG("Invalid reg start Addr, 0x%x\n", r->start);
    return 0;
  }
  ol_dump_file f;
  NTSTATUS status = f.Create(r->file);
  if (!NT_SUCCESS(status)) {
    OL_LOG("failed to create file, ret:0x%x\n", (unsigned)status);
    return 0;
  }
  // This buffer is local and freed before the return; r->buffer stays null for register regions,
  // so no host copy of the registers outlives the call.
  auto* buffer = (PUCHAR)MpAllocateMemory(nullptr, r->length, kDumpTag, 16, __func__, __LINE__, 0);
  if (buffer == nullptr) {
    OL_LOG("MP Allocate memory failure.\n");
    return 1;
  }
  ULONG filled = 0;
  int read_status = 0;
  BOOLEAN first = TRUE;
  for (ULONG i = 0; i < r->section_count && filled < r->length && read_status == 0; i++) {
    const ol_dump_section& s = r->sections[i];
    if (s.end <= s.start) {
      OL_LOG("The format of the reg section is incorrect with start Addr : %x.\n", s.start);
      break;
    }
    // A section that ends at or before the region's start contributes nothing, so a region may
    // begin further along the list.
    if (s.end <= r->start) continue;
    ULONG from = s.start;
    if (first) {
      if (r->start < s.start) {
        OL_LOG("Incorrect reg start :%d with section start Addr.\n", r->start);
        break;
      }
      // The first section used is cut to begin at the region's start: a start of 0x804 would read
      // 12 bytes, up to 0x810. Later sections are read from their own start.
      from = r->start;
      first = FALSE;
    }
    ULONG bytes = s.end - from;
    // Section and gap sizes are both clamped to the room left, so `filled` cannot pass r->length
    // and the subtraction cannot wrap.
    if (bytes > r->length - filled) bytes = r->length - filled;
    read_status = ol_cvn_dump_read_target_mem(scn->hif_device, from, buffer + filled, bytes);
    if (read_status != 0) {
      OL_LOG("read diag read mem return hif status %d\n", read_status);
      break;
    }
    filled += bytes;
    if (i + 1 == r->section_count) break;
    const ol_dump_section& next = r->sections[i + 1];
    // Sections must be sorted and must not overlap, or the gap size would wrap below zero.
    // Touching sections are fine and give a gap of 0. After a stop here the image is still
    // written, with its remainder filled below.
    if (next.start < s.end) {
      OL_LOG("incorrect reg table format with section stopAddr %x.\n", s.end);
      break;
    }
    ULONG gap = next.start - s.end;
    if (gap > r->length - filled) gap = r->length - filled;
    memset(buffer + filled, kGapFill, gap);
    filled += gap;
  }
  // After a failed read the partial image is dropped. The file then holds the 42 characters of the
  // message without a terminating null, followed by the raw bytes of the status, so a file of 46
  // bytes marks a failed register dump.
  if (read_status != 0) {
    static const char kText[] = "HIF memory diagnostic read failure: error=";
    f.Write(kText, sizeof(kText) - 1);
    f.Write(&read_status, sizeof(read_status));
  } else {
    // Padding the tail gives the file the full region length even when the section walk stopped
    // early.
    if (filled < r->length) memset(buffer + filled, kGapFill, r->length - filled);
    f.Write(buffer, r->length);
  }
  MpFreeMemory(buffer);
  return 1;
}

// Dumps the regions of one type. The caller must hold the buffer mutex and have freed the old
// copies, because the new allocation overwrites r.buffer without looking at it. The copies of
// memory regions stay in the table after the return, until the next dump or
// ol_cvn_free_dump_buffers.
ULONG _ol_cvn_dump_target(ol_cvn_softc* scn, ULONG region_type, BOOLEAN write_to_file) {
  if (scn == nullptr || !CopyEnginePathVersion(scn->target_version)) return 0;
  ULONG count = 0;
  ol_dump_region* table = ol_cvn_dump_region_table(scn->target_version, &count, 0, nullptr);
  for (ULONG i = 0; i < count; i++) {
    ol_dump_region& r = table[i];
    if (r.type != region_type) continue;
    // Registers go to a file and leave no host copy, so without a file there is nothing to do.
    if (region_type == OL_DUMP_REGION_REG) return write_to_file ? ol_cvn_dump_reg_ext(scn, &r) : 0;
    OL_LOG("dump target %s, start:0x%x, len:0x%x\n", r.name, r.start, r.length);
    r.buffer = (PUCHAR)MpAllocateMemory(nullptr, r.length, kDumpTag, 16, __func__, __LINE__, 0);
    if (r.buffer == nullptr) {
      OL_LOG("%s:%d Dump target: alloc failure!\n", "_ol_cvn_dump_target", __LINE__);
      return 0;
    }
    // A read that fails leaves the copy (and its file) as zeros, never what the pool held before.
    RtlZeroMemory(r.buffer, r.length);
    if (ol_cvn_dump_read_target_mem(scn->hif_device, r.start, r.buffer, r.length) != 0) {
      OL_LOG("axi error,read IO mapping memory directly to dump DRAM, chip version:0x%x  dump_type=%d  len=0x%x...\n",
             scn->target_version, (int)r.type, r.length);
      PADAPTER a = AdapterOf(scn);
      // Just DRAM has a fallback through the register window; after a failed AXI read the buffer
      // keeps the zeros and the pieces that did arrive. A surprise-removed adapter is skipped, as
      // its registers can no longer be read.
      if (r.type == OL_DUMP_REGION_DRAM && scn->sc_osdev != nullptr && a != nullptr &&
          !MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)) {
        // Declared in this block so that it covers the whole copy and is destroyed right after it.
        pcie_keep_awake awake(scn->hif_sc);
        CopyFromWindow(scn->hif_sc, scn->sc_osdev->RegisterLength, kMmioDramWindow, r.buffer, r.length);
      }
    }
    if (write_to_file) WriteRegionFile(r);
  }
  return 1;
}

VOID ol_cvn_dump_target(ol_cvn_softc* scn, LONG, BOOLEAN write_to_file) {
  if (scn == nullptr) return;
  OL_LOG("Start to dump target memory, chip version:0x%x..., WriteToFile :%d\n", scn->target_version,
         (int)write_to_file);
  // Taken before the old copies are freed and held through all three dumps, so nobody can free a
  // buffer that is being filled. The inner free is called directly because its caller is expected
  // to hold the mutex already.
  dump_buffers_held held;
  FreeDumpBuffersHeld(scn->target_version);
  // Decided once for all three regions. When files are not allowed, the AXI and DRAM copies are
  // still made in memory, while the register dump does nothing and returns 0.
  BOOLEAN write = FilesAllowed(scn, write_to_file);
  if (_ol_cvn_dump_target(scn, OL_DUMP_REGION_REG, write)) {
    OL_LOG("%s:%d Dump target REG finished\n", "ol_cvn_dump_target", __LINE__);
  }
  if (_ol_cvn_dump_target(scn, OL_DUMP_REGION_AXI, write)) {
    OL_LOG("%s:%d Dump target AXI finished\n", "ol_cvn_dump_target", __LINE__);
  }
  if (_ol_cvn_dump_target(scn, OL_DUMP_REGION_DRAM, write)) {
    OL_LOG("%s:%d Dump target DRAM finished\n", "ol_cvn_dump_target", __LINE__);
  }
}

// Runs the copy-engine dump first and then, where the version and a mapped area allow, the
// memory-mapped one. The result is 0 on all paths, so it tells the caller nothing about success.
ULONG ol_cvn_dump_target_ext(PADAPTER adapter, LONG reason, BOOLEAN write_to_file) {
  if (adapter == nullptr) return 0;
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_INITIALIZING)) {
    OL_LOG("%s(%d): Initialize is in progress\n", "ol_cvn_dump_target_ext", __LINE__);
    return 0;
  }
  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  if (scn == nullptr) return 0;
  // The crash-dump area is one for the adapter and is mapped and returned under the dump mutex; two dumps at once
  // (the failure handling and the diagnostic device) fill it one after the other. The mutex is recursive, so the
  // callers that already hold it around a dump keep working.
  KeWaitForSingleObject(&adapter->DumpMutex, Executive, KernelMode, FALSE, nullptr);
  // The buffer mutex is taken inside this call while DumpMutex is held. Code that needs both must
  // keep that order, or two threads could block each other.
  ol_cvn_dump_target(scn, reason, write_to_file);
  ULONG v = scn->target_version;
  // These versions get no memory-mapped dump. DumpAreaAddress is tested while DumpMutex is held,
  // since the area may be mapped or returned by another holder.
  BOOLEAN early = v == 0x5000000 || v == 0x5000001 || v == 0x5000003 || v == 0x5010000 || v == 0x4100016C;
  if (!early && adapter->DumpAreaAddress != nullptr) ol_cvn_dump_target_mmio(adapter, write_to_file);
  KeReleaseMutex(&adapter->DumpMutex, FALSE);
  return 0;
}

// ----- CPU context -----------------------------------------------------------------------------------------------

VOID ol_cvn_dump_cpu_context(ol_cvn_softc* scn, ULONG* context, BOOLEAN print) {
  OL_LOG("Start to dump target CPU context...\n");
  if (scn == nullptr || scn->hif_device == nullptr) return;
  ULONG area = 0;
  if (HIFDiagRead32(scn->hif_device, WlanTargetRegBaseAddr(scn->target_type, kFailureStateOffset), &area) != 0) {
    OL_LOG("HifDiagReadiMem FW Dump Area Pointer failed\n");
    return;
  }
  OL_LOG("Target Register Dump Location 0x%08X\n", area);
  ULONG t = scn->target_type;
  // For other target types, or when the block read fails, `context` keeps what the caller put
  // there, and those words are what is printed and saved.
  if (t == 7 || t == 8 || t == 11 || t == 12 || t == 13) {
    if (HIFDiagReadBlock(scn->hif_device, area, (PUCHAR)context, kCpuContextWords * 4) != 0) {
      OL_LOG("HifDiagReadiMem for FW Dump Area failed\n");
    }
  }
  if (print) {
    OL_LOG("Target Register Dump\n");
    for (ULONG i = 0; i < kCpuContextWords; i++) OL_LOG("[%02d]   :  0x%08X\n", (int)i, context[i]);
  }
  if (!FilesAllowed(scn, TRUE)) return;
  ol_dump_file f;
  if (NT_SUCCESS(f.Create(u"fwdump_cpu_ctx.log"))) f.Write(context, kCpuContextWords * 4);
}

// ----- Memory-mapped dump into the crash-dump area -----------------------------------------------------------------

namespace {

// The softc and host-interface state behind an adapter, or null.
hif_sc* HifOf(PADAPTER adapter) {
  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  return scn != nullptr ? scn->hif_sc : nullptr;
}

}  // namespace

// Fills the crash-dump area directly from the register window, without the diagnostic reads. The
// caller should hold the adapter's DumpMutex, as ol_cvn_dump_target_ext does, so that the area
// stays mapped during the copy.
VOID ol_cvn_dump_target_mmio(PADAPTER adapter, ULONG write_to_file) {
  static const char kFn[] = "ol_cvn_dump_target_mmio";
  if (adapter == nullptr) return;
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_INITIALIZING)) {
    OL_LOG("%s(%d): Initialize is in progress\n", kFn, __LINE__);
    return;
  }
  // Once this flag is set, the image already in the area is kept. The function tests the flag but
  // does not set it.
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_DUMPED)) {
    OL_LOG("%s: FW already dumped\n", kFn);
    return;
  }
  auto* area = (PUCHAR)adapter->DumpAreaAddress;
  if (area == nullptr) {
    OL_LOG("%s: Crash dump virtual address is NULL\n", kFn);
    return;
  }
  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  hif_sc* sc = HifOf(adapter);
  if (scn == nullptr || sc == nullptr) return;

  OL_LOG("%s: Wake up target first\n", kFn);
  A_TARGET_WRITE_FLUSH(sc, HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_PCIE_SOC_WAKE_ADDRESS),
                       HST_REG(HST_PCIE_SOC_WAKE_V_MASK));
  BOOLEAN awake = FALSE;
  // The assignment inside the condition keeps the last poll result, so `awake` tells afterwards
  // whether the loop ended by success or by running out of polls. A target that stays asleep does
  // not stop the dump.
  for (ULONG i = 0; i < kWakePolls && !(awake = cvn_pci_target_awake_check(sc)); i++) KeStallExecutionProcessor(5);
  if (awake) {
    OL_LOG("%s: Target is awake \n", kFn);
  } else {
    OL_LOG("%s Target is not awake, will dump target anyway \n", kFn);
  }
  OL_LOG("[SoC Power] %s(%d): Write @WLAN_SYSTEM_SLEEP <== 0x3 \n", kFn, __LINE__);
  A_TARGET_WRITE_FLUSH(sc, kSystemSleepRegister, kSystemSleepValue);

  OL_LOG("%s: Start to dump target memory, chip version:0x%x...\n", kFn, scn->target_version);
  ULONG count = 0;
  const ol_dump_reg_map_entry* reg_map = nullptr;
  ol_dump_region* table = ol_cvn_dump_region_table(scn->target_version, &count, 1, &reg_map);
  if (table == nullptr || count == 0) {
    OL_LOG("%s Failed to get target info.\n", kFn);
    return;
  }
  if (reg_map == nullptr) {
    OL_LOG("%s Failed to get reg map info.\n", kFn);
    return;
  }
  BOOLEAN write = write_to_file && KeGetCurrentIrql() == PASSIVE_LEVEL &&
                  MpDevicePowerState(adapter) != MP_DEVICE_POWER_D3;
  const ULONG window = scn->sc_osdev != nullptr ? scn->sc_osdev->RegisterLength : 0;
  // Offset of the next region in the area. It grows just by lengths that passed the size check
  // below, so it never exceeds DumpAreaLength and the subtraction there cannot wrap.
  ULONG at = 0;
  for (ULONG i = 0; i < count && i < kMmioRegions; i++) {
    const ol_dump_region& r = table[i];
    // The regions lie back to back; one that would run past the platform's area is not copied.
    if (r.length > adapter->DumpAreaLength - at) break;
    PUCHAR out = area + at;
    OL_LOG("%s: dump target Using MMIO, %s, mem:0x%x, sectionStartAddress:0x%x, len 0x%x, paddr:0x%x\n", kFn, r.name,
           (ULONG)(ULONG_PTR)out, r.start, r.length, (ULONG)(adapter->DumpAreaPhysical + at));
    if (r.type == OL_DUMP_REGION_REG) {
      for (ULONG s = 0; s < kRegMapSections; s++) {
        const ol_dump_reg_map_entry& e = reg_map[s];
        OL_LOG("%s: %s, start_addr:0x%x, end_addr 0x%x\n", kFn, e.name, e.start, e.end);
        // Each section lands at its address minus 0x800, and the + 1 is there because the end is
        // inclusive. For ce0, 0x34400 to 0x3447F, 0x80 bytes go to offset 0x33C00. Bytes between
        // the sections are not written.
        CopyFromWindow(sc, window, e.start, out + (e.start - kRegisterMapBase), e.end - e.start + 1);
      }
    } else {
      CopyFromWindow(sc, window, r.start, out, r.length);
    }
    // The file is written from the crash-dump area itself, so no second copy is needed; a failed
    // create leaves the image in the area intact.
    if (write) {
      ol_dump_file f;
      if (NT_SUCCESS(f.Create(r.file))) {
        f.Write(out, r.length);
      } else {
        OL_LOG("%s: Create log file failed\n", kFn);
      }
    }
    at += r.length;
  }
  OL_LOG("%s: Dump target memory finished\n", kFn);
}

// ----- Copy-engine debug registers -------------------------------------------------------------------------------

namespace {

// The debug registers of the copy-engine dump, relative to the register map's GPIO base.
enum ce_debug_word : ULONG {
  // The enumerators count up from TGT_CE_DUMP_WORD_0 and are looked up through TGT_REG, which
  // gives the offset to add to the GPIO base. They are not offsets themselves, and their order
  // matters.
  CE_DBG_INPUT_SEL = TGT_CE_DUMP_WORD_0,  // debug input select
  CE_DBG_CTRL,                            // debug control
  CE_DBG_AM_SEL,                          // AM debug select
  CE_DBG_AM_OUT,                          // AM debug output
};
constexpr ULONG kWrapperDebugSelect = 0x8;  // from the copy-engine wrapper base
constexpr ULONG kWrapperDebugWord = 0xC;
constexpr ULONG kEngineDebugSelect = 0x54;  // from an engine's register base
constexpr ULONG kEngineDebugWord = 0x58;
constexpr ULONG kEngineStride = 0x400;

// Writes the dump's text to the log and, when the file is open, to the file.
class ce_text {
 public:
  // The file is borrowed, not owned, and must outlive this object. The pointer must not be null; a
  // file that is not open means the text goes to the log alone.
  explicit ce_text(ol_dump_file* file) : file_(file) {}
  void operator()(PCSTR format, ...) __attribute__((format(printf, 2, 3))) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    RtlStringCbVPrintfA(text, sizeof(text), format, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not interpreted again.
    OL_LOG("%s", text);
    if (file_->open()) file_->Write(text, (ULONG)strnlen(text, sizeof(text)));
  }

 private:
  ol_dump_file* file_;
};

// Read-modify-write of the bits `mask` of a register through the diagnostic register access.
ULONG SetField(hif_device* hif, ULONG address, ULONG mask, ULONG value) {
  ULONG word = 0;
  HIFDiagRead32(hif, address, &word);
  word = (word & ~mask) | (value & mask);
  HIFDiagWrite32(hif, address, word);
  return word;
}

ULONG Read(hif_device* hif, ULONG address) {
  ULONG word = 0;
  HIFDiagRead32(hif, address, &word);
  return word;
}

}  // namespace

VOID ol_cvn_dump_ce_reg(PADAPTER adapter, BOOLEAN write_to_file) {
  if (adapter == nullptr) return;
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_INITIALIZING)) {
    OL_LOG("%s(%d): Initialize is in progress\n", "ol_cvn_dump_ce_reg", __LINE__);
    return;
  }
  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  ol_dump_file file;
  BOOLEAN write = write_to_file && KeGetCurrentIrql() == PASSIVE_LEVEL &&
                  MpDevicePowerState(adapter) != MP_DEVICE_POWER_D3;
  // A file that cannot be created turns off just the file output; the dump goes on to the log.
  if (write && !NT_SUCCESS(file.Create(u"fwdump_ce_reg.log"))) write = FALSE;
  ULONG gpio = TGT_REG(TGT_CE_DUMP_BASE);
  OL_LOG("Start to dump CE register...   GPIO Base Addr 0x%x, writeToFile %d\n", gpio, (int)write);
  hif_sc* sc = scn != nullptr ? scn->hif_sc : nullptr;
  if (sc == nullptr) {
    OL_LOG("dump CE register failed!  hif_sc = NULL\n");
    return;
  }
  hif_device* hif = scn->hif_device;
  if (hif == nullptr || HIFGetTargetId(hif) == nullptr) {
    OL_LOG("dump CE register failed!  targid = NULL\n");
    return;
  }
  ce_text text(&file);
  {
    // This inner scope ends before the file is closed, so the object lives for the register
    // accesses and no longer.
    pcie_keep_awake awake(sc);
    ULONG am_sel = gpio + TGT_REG(CE_DBG_AM_SEL);
    ULONG am_out = gpio + TGT_REG(CE_DBG_AM_OUT);
    ULONG wrapper = TGT_REG(TGT_CE_WRAPPER_BASE_ADDRESS);
    ULONG inputsel = SetField(hif, gpio + TGT_REG(CE_DBG_INPUT_SEL), 0xF, 6);
    ULONG dbgctrl = SetField(hif, gpio + TGT_REG(CE_DBG_CTRL), 0x1, 1);
    text(" debug: inputsel: %x dbgctrl: %x    \n", inputsel, dbgctrl);

    text(" Dump CE Register:    \n");
    // The debug outputs are multiplexed: the low five bits pick the source here, and the wrapper
    // and engine selects in the loops pick what that source shows. Each select has to be written
    // before its output is read, so these steps cannot be reordered.
    SetField(hif, am_sel, 0x1F, 12);
    for (ULONG s = 1; s <= 9; s++) {
      SetField(hif, wrapper + kWrapperDebugSelect, 0x3F, s);
      text("CE wrapper: %d amdbg: %x cewdbg: %x\n", (int)s, Read(hif, am_out), Read(hif, wrapper + kWrapperDebugWord));
      // Selections 1 to 7 also have an engine register block, at s strides of 0x400 from the
      // first. By the register map, s = 1 is ce1 at 0x34800 and s = 7 is ce7 at 0x36000.
      // Selections 8 and 9 have just the shared output to print.
      if (s <= 7) {
        ULONG engine = TGT_REG(TGT_CE0_BASE_ADDRESS) + s * kEngineStride;
        for (ULONG m = 0; m <= 5; m++) {
          SetField(hif, engine + kEngineDebugSelect, 0x3F, m);
          ULONG out = Read(hif, am_out) & kDebugOutputMask;
          text("    module%d: cedbg: %x out: %x\n", (int)m, Read(hif, engine + kEngineDebugWord), out);
        }
      } else {
        text("     out: %x\n", Read(hif, am_out) & kDebugOutputMask);
      }
    }

    text(" debug PCIe: \n");
    SetField(hif, am_sel, 0x1F, 28);
    for (ULONG s = 0; s <= 8; s++) {
      // The selection sits in bits 8 to 13, and the 28 set above stays in the low five bits. For s
      // = 3 the word written has 0x300 in the upper field and 0x1C in the lower one.
      ULONG select = SetField(hif, am_sel, 0x3F00, s << 8);
      ULONG out = Read(hif, am_out) & kDebugOutputMask;
      text(" amdbg: %x out: %x %x \n", select, out, Read(hif, wrapper + kWrapperDebugWord));
    }
  }
  // Closed by hand so that a failure can be logged; the destructor then finds no handle and does
  // nothing.
  if (file.open()) {
    NTSTATUS status = file.Close();
    if (!NT_SUCCESS(status)) OL_LOG("Failed to close CE Register log file, status = %X\n", (unsigned)status);
  }
}

// ----- PCI configuration space -----------------------------------------------------------------------------------

// The second argument is the register word the bug-check policy read for its record; the dump needs only the adapter.
VOID ol_cvn_dump_PCI_space(PADAPTER adapter, ULONG) {
  if (adapter == nullptr) return;
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_INITIALIZING)) {
    OL_LOG("%s(%d): Initialize is in progress\n", "ol_cvn_dump_PCI_space", __LINE__);
    return;
  }
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED)) return;
  UCHAR payload[kPciSpaceBytes] = {};
  ULONG size = NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, 0, payload, sizeof(payload));
  // The loops below trust `size`, so it is held to the buffer's length. A short read is logged,
  // and the bytes that did arrive are still printed.
  if (size > sizeof(payload)) size = sizeof(payload);
  if (size < sizeof(payload)) OL_LOG("Pci_Payload error pci_size %d\n", (int)size);
  OL_LOG("the pci_size %d\n", (int)size);
  OL_LOG("%s: Pci_Payload:\n", "ol_cvn_dump_PCI_space");
  ULONG words = size / 4;
  for (ULONG i = 0; i < words; i++) {
    ULONG w = 0;
    memcpy(&w, payload + i * 4, 4);
    OL_LOG("0x%08x ", w);
    // Breaks the log after ten words, so a full read of 64 words gives six complete rows and one
    // of four.
    if ((i + 1) % 10 == 0) OL_LOG("\n");
  }
  if (size % 4 != 0) {
    // One to three left-over bytes are copied into a zeroed word, so the missing bytes print as
    // zero. A size of 6 gives one whole word and a last value made of two bytes.
    ULONG last = 0;
    memcpy(&last, payload + words * 4, size % 4);
    OL_LOG("Pci_Payload error: last value 0x%08x\n", last);
  }
  OL_LOG("\n");
}
