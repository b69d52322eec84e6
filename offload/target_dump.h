// Dumps of the target after a firmware failure: the CPU context the firmware left in its dump area, its memory and
// register regions by target version (through the diagnostic copy engine, with the memory-mapped window as the
// fallback), and the files they go to in the driver directory. Also the small file writer the failure handling
// shares. Everything here runs at PASSIVE level.
#pragma once

#include "core/adapter.h"
#include "offload/ol_softc.h"

#define OL_DUMP_DIR u"\\SystemRoot\\System32\\drivers\\"
#define OL_DUMP_REGION_REG 0u
#define OL_DUMP_REGION_DRAM 1u
#define OL_DUMP_REGION_AXI 2u

// A register section {start, end (exclusive)} of a register region.
typedef struct ol_dump_section {
  ULONG start;
  ULONG end;
} ol_dump_section;

// A section of the memory-mapped register map {start, end (inclusive), name}.
typedef struct ol_dump_reg_map_entry {
  ULONG start;
  ULONG end;
  PCSTR name;
} ol_dump_reg_map_entry;

typedef struct ol_dump_region {
  ULONG start;
  ULONG length;
  ULONG type;  // OL_DUMP_REGION_*
  PCSTR name;
  PCWSTR file;
  PUCHAR buffer;                      // host copy, allocated by the dump
  const ol_dump_section* sections;    // register regions only
  ULONG section_count;
} ol_dump_region;

// A file created anew (an older one replaced), written and closed by the dumps and the failure logs.
class ol_dump_file {
 public:
  ol_dump_file() = default;
  ~ol_dump_file() { Close(); }
  ol_dump_file(const ol_dump_file&) = delete;
  ol_dump_file& operator=(const ol_dump_file&) = delete;
  // `name` relative to the driver directory.
  NTSTATUS Create(PCWSTR name);
  NTSTATUS Write(const void* data, ULONG length);
  // Formats into a 1024-byte buffer and writes it.
  NTSTATUS Printf(PCSTR format, ...) __attribute__((format(printf, 2, 3)));
  NTSTATUS Close();
  bool open() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

ULONG ol_cvn_dump_target_ext(PADAPTER adapter, LONG reason, BOOLEAN write_to_file);
VOID ol_cvn_dump_target(ol_cvn_softc* scn, LONG reason, BOOLEAN write_to_file);
ULONG _ol_cvn_dump_target(ol_cvn_softc* scn, ULONG region_type, BOOLEAN write_to_file);
ULONG ol_cvn_dump_reg_ext(ol_cvn_softc* scn, ol_dump_region* region);
int ol_cvn_dump_read_target_mem(struct hif_device* hif, ULONG address, PUCHAR buffer, ULONG length);
// The copy-engine-path table of a version (MMIO flag 0) or the memory-mapped one (flag 1, with its register map).
ol_dump_region* ol_cvn_dump_region_table(ULONG target_version, ULONG* count, ULONG mmio,
                                         const ol_dump_reg_map_entry** reg_map);
VOID ol_cvn_free_dump_buffers(ULONG target_version);
VOID ol_cvn_dump_cpu_context(ol_cvn_softc* scn, ULONG* context, BOOLEAN print);
// Copies the target's memory and registers through the memory-mapped window into the platform's crash-dump area
// (DRAM, AXI, then the register map), and to the region files when asked to.
VOID ol_cvn_dump_target_mmio(PADAPTER adapter, ULONG write_to_file);
// The copy-engine debug registers as text, to the log and "fwdump_ce_reg.log".
VOID ol_cvn_dump_ce_reg(PADAPTER adapter, BOOLEAN write_to_file);
// The first 256 bytes of the PCI configuration space, to the log only.
VOID ol_cvn_dump_PCI_space(PADAPTER adapter, ULONG register_value);
