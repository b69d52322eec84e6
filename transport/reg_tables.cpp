// The five target and five host register tables.
#include "transport/reg_tables.h"

// Null until hif_target_reg_table_attach is given a type it knows. From then on it points into the
// static object inside Tables(), so it is borrowed, and nothing may free it.
const target_register_table* hif_target_reg_table = nullptr;
const host_register_table* hif_host_reg_table = nullptr;

namespace {

// One table entry to set: word is an index into the table's w array, not a byte offset, and value
// is what that slot will hold, be it a register offset, a mask, a shift or a count.
struct word_value {
  ULONG word;
  ULONG value;
};

// Words identical in every target table: copy-engine register layout and the receive-descriptor fields.
constexpr word_value kTargetCommon[] = {
    {TGT_DRAM_BASE_ADDRESS, 0x400000}, {TGT_CORE_CTRL_ADDRESS, 0x0}, {TGT_CE_COUNT, 8},
    {TGT_PCIE_INTR_ENABLE_ADDRESS, 0x8}, {TGT_PCIE_INTR_CLR_ADDRESS, 0x14}, {TGT_FW_IND_HELPER, 0x400},
    {TGT_CE_INTR_BITS, 0x7F800}, {TGT_CORE_CTRL_CPU_INTR_MASK, 0x2000}, {TGT_SR_WR_INDEX_ADDRESS, 0x3C},
    {TGT_DST_WATERMARK_ADDRESS, 0x50}, {TGT_DST_WR_INDEX_ADDRESS, 0x40}, {TGT_SRC_WATERMARK_ADDRESS, 0x4C},
    {TGT_SRC_WATERMARK_LOW_MASK, 0xFFFF0000}, {TGT_SRC_WATERMARK_HIGH_MASK, 0xFFFF},
    {TGT_DST_WATERMARK_LOW_MASK, 0xFFFF0000}, {TGT_DST_WATERMARK_HIGH_MASK, 0xFFFF},
    {TGT_CURRENT_SRRI_ADDRESS, 0x44}, {TGT_CURRENT_DRRI_ADDRESS, 0x48},
    {TGT_HOST_IS_SRC_RING_HIGH_WATERMARK_MASK, 0x2}, {TGT_HOST_IS_SRC_RING_LOW_WATERMARK_MASK, 0x4},
    {TGT_HOST_IS_DST_RING_HIGH_WATERMARK_MASK, 0x8}, {TGT_HOST_IS_DST_RING_LOW_WATERMARK_MASK, 0x10},
    {TGT_HOST_IS_ADDRESS, 0x30}, {TGT_HOST_IS_COPY_COMPLETE_MASK, 0x1},
    {TGT_CE_WRAPPER_INTERRUPT_SUMMARY_ADDRESS, 0x0}, {TGT_HOST_IE_ADDRESS, 0x2C},
    {TGT_HOST_IE_COPY_COMPLETE_MASK, 0x1}, {TGT_SR_BA_ADDRESS, 0x0}, {TGT_SR_SIZE_ADDRESS, 0x4},
    {TGT_CE_CTRL1_ADDRESS, 0x10}, {TGT_CE_CTRL1_DMAX_LENGTH_MASK, 0xFFFF}, {TGT_DR_BA_ADDRESS, 0x8},
    {TGT_DR_SIZE_ADDRESS, 0xC}, {TGT_MISC_IE_ADDRESS, 0x34}, {TGT_MISC_IS_AXI_ERR_MASK, 0x400},
    {TGT_MISC_IS_DST_ADDR_ERR_MASK, 0x200}, {TGT_MISC_IS_SRC_LEN_ERR_MASK, 0x100},
    {TGT_MISC_IS_DST_MAX_LEN_VIO_MASK, 0x80}, {TGT_MISC_IS_DST_RING_OVERFLOW_MASK, 0x40},
    {TGT_MISC_IS_SRC_RING_OVERFLOW_MASK, 0x20}, {TGT_SRC_WATERMARK_LOW_LSB, 16}, {TGT_SRC_WATERMARK_HIGH_LSB, 0},
    {TGT_DST_WATERMARK_LOW_LSB, 16}, {TGT_DST_WATERMARK_HIGH_LSB, 0},
    {TGT_CE_WRAPPER_INTERRUPT_SUMMARY_HOST_MSI_MASK, 0xFF00}, {TGT_CE_WRAPPER_INTERRUPT_SUMMARY_HOST_MSI_LSB, 8},
    {TGT_CE_CTRL1_DMAX_LENGTH_LSB, 0}, {TGT_PCIE_INTR_CAUSE_ADDRESS, 0xC}, {TGT_SOC_RESET_CONTROL_ADDRESS, 0x0},
    {TGT_SOC_RESET_CONTROL_CPU_WARM_RST_MASK, 0x40}, {TGT_CPU_INTR_ADDRESS, 0x10},
    {TGT_SOC_LF_TIMER_CONTROL0_ADDRESS, 0x50}, {TGT_SOC_LF_TIMER_CONTROL0_ENABLE_MASK, 0x4},
    {TGT_SOC_CHIP_ID_VERSION_MASK, 0xFFFC0000}, {TGT_SOC_CHIP_ID_VERSION_LSB, 18},
    {TGT_SOC_CHIP_ID_REVISION_MASK, 0xF00}, {TGT_SOC_CHIP_ID_REVISION_LSB, 8},
    // Receive-descriptor fields of the data path.
    {82, 0x4000}, {83, 0xE}, {84, 0xFFF0000}, {85, 0x10}, {86, 0x0}, {87, 0xFFFF}, {88, 0xFFFF0000}, {89, 0x10},
    {90, 0x8000}, {91, 0xF}, {92, 0x4}, {93, 0x2}, {94, 0x2000}, {95, 0xD}, {96, 0x8000000}, {97, 0xFF0000},
    {98, 0x10}, {99, 0x3FFF}, {100, 0x0}, {101, 0x8}, {102, 0x300}, {103, 0x8}, {104, 0x2000}, {105, 0xD},
    {106, 0x400}, {108, 0x40000}, {113, 0x1}, {114, 0x0},
};

// Words of the older family (types 7 and 10).
constexpr word_value kTargetOlder[] = {
    {TGT_RTC_SOC_BASE_ADDRESS, 0x4000}, {TGT_PLL_PATCH_BASE, 0x5000}, {TGT_CE_DUMP_BASE, 0x14000},
    {TGT_CE0_BASE_ADDRESS, 0x57400}, {TGT_CE1_BASE_ADDRESS, 0x57800}, {TGT_FW_INDICATOR_ADDRESS, 0x9030},
    {TGT_SOC_CORE_BASE_ADDRESS, 0x9000}, {TGT_CE_WRAPPER_BASE_ADDRESS, 0x57000},
    {TGT_SOC_RESET_CONTROL_CE_RST_MASK, 0x40000}, {TGT_SOC_CHIP_ID_ADDRESS, 0xEC},
    {182, 0x98}, {183, 0x94}, {184, 0xA4}, {185, 0x9C},
};

// Words of the newer family (types 11, 12 and 13); the RTC SoC base differs between 11 and 12/13.
constexpr word_value kTargetNewer[] = {
    {TGT_PLL_PATCH_BASE, 0x1000}, {TGT_CE_DUMP_BASE, 0x5000}, {TGT_CE0_BASE_ADDRESS, 0x34400},
    {TGT_CE1_BASE_ADDRESS, 0x34800}, {TGT_FW_INDICATOR_ADDRESS, 0x3A028}, {TGT_SOC_CORE_BASE_ADDRESS, 0x3A000},
    {TGT_CE_WRAPPER_BASE_ADDRESS, 0x34000}, {TGT_SOC_RESET_CONTROL_CE_RST_MASK, 0x1},
    {TGT_SOC_CHIP_ID_ADDRESS, 0xF0}, {182, 0x10C}, {183, 0x108}, {184, 0x11C}, {185, 0x110},
};

// Words that are the same in all five host tables. The two that depend on the host type, the
// cold-reset mask and the register table base, are set in the tables constructor.
constexpr word_value kHostCommon[] = {
    {HST_SOC_GLOBAL_RESET_ADDRESS, 0x8}, {HST_RTC_STATE_ADDRESS, 0x0}, {HST_PCIE_LOCAL_BASE_ADDRESS, 0x80000},
    {HST_PCIE_SOC_WAKE_RESET, 0x0}, {HST_PCIE_SOC_WAKE_ADDRESS, 0x4}, {HST_PCIE_SOC_WAKE_V_MASK, 0x1},
    {HST_RTC_STATE_V_MASK, 0x7}, {HST_RTC_STATE_V_LSB, 0}, {HST_FW_IND_EVENT_PENDING, 0x1},
    {HST_FW_IND_INITIALIZED, 0x2}, {HST_RTC_STATE_V_ON, 0x3},
};

// Lays a word list over a table. N is deduced from the array, so a list can grow without a count
// to maintain. Slots the list does not name keep their value, and a later Fill overwrites an
// earlier one.
template <typename Table, size_t N>
void Fill(Table& table, const word_value (&words)[N]) {
  // The index is not checked here, so each word in a list must lie within the table's w array.
  for (const word_value& wv : words) table.w[wv.word] = wv.value;
}

struct tables {
  target_register_table target[5];  // types 7, 10, 11, 12, 13
  host_register_table host[5];      // types 6, 8, 9, 10, 11
  // Both arrays are value-initialised first, then the common words go in, then the family's words
  // and the single exceptions.
  tables() : target(), host() {
    // One index walks both arrays only for convenience: target slot i and host slot i are not a
    // pair. Type 11, for instance, is target slot 2 but host slot 4.
    for (int i = 0; i < 5; i++) {
      Fill(target[i], kTargetCommon);
      // Slots 0 and 1 are target types 7 and 10, the older family; slots 2 to 4 are types 11, 12
      // and 13.
      if (i < 2) {
        Fill(target[i], kTargetOlder);
      } else {
        Fill(target[i], kTargetNewer);
        // kTargetNewer leaves this word out because its family does not agree on it: slot 2 (type
        // 11) gets 0x0, slots 3 and 4 (types 12 and 13) get 0x800. The older list carries its own
        // value, 0x4000.
        target[i].w[TGT_RTC_SOC_BASE_ADDRESS] = i == 2 ? 0x0 : 0x800;
      }
      Fill(host[i], kHostCommon);
      // On the host side the split at 2 separates types 6 and 8 from types 9, 10 and 11.
      host[i].w[HST_RTC_STATE_COLD_RESET_MASK] = i < 2 ? 0x400 : 0x2000;
      host[i].w[HST_TARGET_REG_TABLE_BASE] = i < 2 ? 0x8000 : 0x38000;
    }
  }
};

const tables& Tables() {
  // Constructed on the first call and kept afterwards, so pointers into it stay valid across later
  // lookups.
  static const tables t;
  return t;
}

// Maps a target type to its slot, or -1 if unknown. The slot numbers must agree with the tests on
// i in the tables constructor; a new type also needs larger arrays and a higher loop limit.
int TargetIndex(ULONG type) {
  switch (type) {
    case 7: return 0;
    case 10: return 1;
    case 11: return 2;
    case 12: return 3;
    case 13: return 4;
    default: return -1;
  }
}

// Host types are numbered separately from target types: 10 is slot 3 here but slot 1 in
// TargetIndex, and 7 is a target type only.
int HostIndex(ULONG type) {
  switch (type) {
    case 6: return 0;
    case 8: return 1;
    case 9: return 2;
    case 10: return 3;
    case 11: return 4;
    default: return -1;
  }
}

}  // namespace

// Pure lookup: it returns null for an unknown type and leaves the attached table as it was.
const target_register_table* hif_target_reg_table_of(ULONG target_type) {
  int i = TargetIndex(target_type);
  return i < 0 ? nullptr : &Tables().target[i];
}

const host_register_table* hif_host_reg_table_of(ULONG host_type) {
  int i = HostIndex(host_type);
  return i < 0 ? nullptr : &Tables().host[i];
}

// An unknown type changes nothing: the pointer keeps the table attached before, or stays null if
// there was none. No status is returned.
VOID hif_target_reg_table_attach(ULONG target_type) {
  if (const target_register_table* t = hif_target_reg_table_of(target_type)) hif_target_reg_table = t;
}

// Independent of the target attach, with the same rule: type 7, known only as a target, would
// leave the host pointer unchanged.
VOID hif_host_reg_table_attach(ULONG host_type) {
  if (const host_register_table* t = hif_host_reg_table_of(host_type)) hif_host_reg_table = t;
}
