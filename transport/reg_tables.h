// Register tables: where one chip family places the registers the transport, the offload layer and the data path
// touch. A target table (the chip's own blocks) and a host table (the PCIe local block) are selected per chip;
// every access reads its offsets, masks and shifts from the selected pair.
#pragma once

#include "platform/kernel/kernel.h"

#define TARGET_REG_TABLE_WORDS 186u
#define HOST_REG_TABLE_WORDS 54u

typedef struct target_register_table {
  ULONG w[TARGET_REG_TABLE_WORDS];
} target_register_table;

typedef struct host_register_table {
  ULONG w[HOST_REG_TABLE_WORDS];
} host_register_table;

// Word indexes of the target table.
enum target_reg_word : ULONG {
  TGT_RTC_SOC_BASE_ADDRESS = 0,
  TGT_PLL_PATCH_BASE = 1,
  TGT_CE_DUMP_BASE = 14,
  TGT_CE0_BASE_ADDRESS = 65,
  TGT_CE1_BASE_ADDRESS = 66,
  TGT_FW_INDICATOR_ADDRESS = 67,
  TGT_DRAM_BASE_ADDRESS = 68,  // limit of the directly mapped register window
  TGT_SOC_CORE_BASE_ADDRESS = 69,
  TGT_CORE_CTRL_ADDRESS = 70,
  TGT_CE_COUNT = 71,
  TGT_PCIE_INTR_ENABLE_ADDRESS = 75,
  TGT_PCIE_INTR_CLR_ADDRESS = 76,
  TGT_FW_IND_HELPER = 77,
  TGT_CE_INTR_BITS = 78,
  TGT_CORE_CTRL_CPU_INTR_MASK = 79,
  TGT_SR_WR_INDEX_ADDRESS = 80,
  TGT_DST_WATERMARK_ADDRESS = 81,
  TGT_DST_WR_INDEX_ADDRESS = 115,
  TGT_SRC_WATERMARK_ADDRESS = 116,
  TGT_SRC_WATERMARK_LOW_MASK = 117,
  TGT_SRC_WATERMARK_HIGH_MASK = 118,
  TGT_DST_WATERMARK_LOW_MASK = 119,
  TGT_DST_WATERMARK_HIGH_MASK = 120,
  TGT_CURRENT_SRRI_ADDRESS = 121,
  TGT_CURRENT_DRRI_ADDRESS = 122,
  TGT_HOST_IS_SRC_RING_HIGH_WATERMARK_MASK = 123,
  TGT_HOST_IS_SRC_RING_LOW_WATERMARK_MASK = 124,
  TGT_HOST_IS_DST_RING_HIGH_WATERMARK_MASK = 125,
  TGT_HOST_IS_DST_RING_LOW_WATERMARK_MASK = 126,
  TGT_HOST_IS_ADDRESS = 127,
  TGT_HOST_IS_COPY_COMPLETE_MASK = 128,
  TGT_CE_WRAPPER_BASE_ADDRESS = 129,
  TGT_CE_WRAPPER_INTERRUPT_SUMMARY_ADDRESS = 130,
  TGT_HOST_IE_ADDRESS = 131,
  TGT_HOST_IE_COPY_COMPLETE_MASK = 132,
  TGT_SR_BA_ADDRESS = 133,
  TGT_SR_SIZE_ADDRESS = 134,
  TGT_CE_CTRL1_ADDRESS = 135,
  TGT_CE_CTRL1_DMAX_LENGTH_MASK = 136,
  TGT_DR_BA_ADDRESS = 137,
  TGT_DR_SIZE_ADDRESS = 138,
  TGT_MISC_IE_ADDRESS = 139,
  TGT_MISC_IS_AXI_ERR_MASK = 140,
  TGT_MISC_IS_DST_ADDR_ERR_MASK = 141,
  TGT_MISC_IS_SRC_LEN_ERR_MASK = 142,
  TGT_MISC_IS_DST_MAX_LEN_VIO_MASK = 143,
  TGT_MISC_IS_DST_RING_OVERFLOW_MASK = 144,
  TGT_MISC_IS_SRC_RING_OVERFLOW_MASK = 145,
  TGT_SRC_WATERMARK_LOW_LSB = 146,
  TGT_SRC_WATERMARK_HIGH_LSB = 147,
  TGT_DST_WATERMARK_LOW_LSB = 148,
  TGT_DST_WATERMARK_HIGH_LSB = 149,
  TGT_CE_WRAPPER_INTERRUPT_SUMMARY_HOST_MSI_MASK = 150,
  TGT_CE_WRAPPER_INTERRUPT_SUMMARY_HOST_MSI_LSB = 151,
  TGT_CE_CTRL1_DMAX_LENGTH_LSB = 152,
  TGT_PCIE_INTR_CAUSE_ADDRESS = 157,
  TGT_SOC_RESET_CONTROL_ADDRESS = 158,
  TGT_SOC_RESET_CONTROL_CE_RST_MASK = 161,
  TGT_SOC_RESET_CONTROL_CPU_WARM_RST_MASK = 162,
  TGT_CPU_INTR_ADDRESS = 163,
  TGT_SOC_LF_TIMER_CONTROL0_ADDRESS = 164,
  TGT_SOC_LF_TIMER_CONTROL0_ENABLE_MASK = 165,
  TGT_SOC_CHIP_ID_ADDRESS = 166,
  TGT_SOC_CHIP_ID_VERSION_MASK = 167,
  TGT_SOC_CHIP_ID_VERSION_LSB = 168,
  TGT_SOC_CHIP_ID_REVISION_MASK = 169,
  TGT_SOC_CHIP_ID_REVISION_LSB = 170,
  TGT_CE_DUMP_WORD_0 = 182,
};

// Word indexes of the host table.
enum host_reg_word : ULONG {
  HST_SOC_GLOBAL_RESET_ADDRESS = 37,
  HST_RTC_STATE_ADDRESS = 38,
  HST_RTC_STATE_COLD_RESET_MASK = 39,
  HST_PCIE_LOCAL_BASE_ADDRESS = 40,
  HST_PCIE_SOC_WAKE_RESET = 41,
  HST_PCIE_SOC_WAKE_ADDRESS = 42,
  HST_PCIE_SOC_WAKE_V_MASK = 43,
  HST_RTC_STATE_V_MASK = 44,
  HST_RTC_STATE_V_LSB = 45,
  HST_FW_IND_EVENT_PENDING = 46,
  HST_FW_IND_INITIALIZED = 47,
  HST_RTC_STATE_V_ON = 48,
  HST_TARGET_REG_TABLE_BASE = 51,
};

// The selected tables; null until a table of a known type is attached.
extern const target_register_table* hif_target_reg_table;
extern const host_register_table* hif_host_reg_table;

// Select the target table of type 7, 10, 11, 12 or 13, or the host table of type 6, 8, 9, 10 or 11; any other
// type leaves the selection as it was.
VOID hif_target_reg_table_attach(ULONG target_type);
VOID hif_host_reg_table_attach(ULONG host_type);

// The table of a type (null for a type without one), for a simulated chip that must answer as that chip.
const target_register_table* hif_target_reg_table_of(ULONG target_type);
const host_register_table* hif_host_reg_table_of(ULONG host_type);

// A word of the selected tables (0 while none is selected).
inline ULONG TGT_REG(ULONG word) { return hif_target_reg_table != nullptr ? hif_target_reg_table->w[word] : 0; }
inline ULONG HST_REG(ULONG word) { return hif_host_reg_table != nullptr ? hif_host_reg_table->w[word] : 0; }
