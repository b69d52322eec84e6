// The firmware's transmit-power control configuration for the current channel, printed to the driver log as three
// power tables (several chains sending the same stream, space-time block coding, beamforming).
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_radio.h"

namespace {

// Prints one firmware power-control report: first the radio-wide settings, then a table per
// transmit mode with a row for each rate and a column for each number of active chains. The event
// handler wraps the report's two buffers in an accessor, has the rate codes rebuilt from the chain
// count, and trims the row count before printing. Firmware powers and rebuilt codes are paired
// purely by index, so the order in which the codes are generated is part of the report's layout.
// Section boundaries produced with the codes drive the row labels.
constexpr const char* kStars = "**************************************************";
constexpr const char* kLabels[8] = {"CCK  ", "OFDM ", "HT20 ", "HT40 ", "VHT20", "VHT40", "VHT80", "HTDUP"};
// The values do triple duty: bit number in the support mask at offset 44, index into the type
// names, and number of the 16-byte block of limits.
enum TableType : ULONG { kCdd = 0, kStbc = 1, kTxbf = 2 };

struct TpcEvent {
  const UCHAR* fixed;
  const UCHAR* powers;
  ULONG power_count;
  // Copies the word out because the byte pointer carries no alignment guarantee.
  ULONG Word(ULONG offset) const {
    ULONG v;
    std::memcpy(&v, fixed + offset, 4);
    return v;
  }
  // `chains` counts from one; zero would read the byte before the array.
  CHAR MaxPower(ULONG chains) const { return (CHAR)fixed[48 + chains - 1]; }
  CHAR Limit(ULONG type, ULONG chains, ULONG stream) const {
    // Each type has four rows of four signed bytes, while `stream` counts from zero. Type 1, three
    // chains, stream 1 gives 52 + 16 + 8 + 1 = 77.
    return (CHAR)fixed[52 + 16 * type + 4 * (chains - 1) + stream];
  }
};

// Power of a rate index for a chain count and table type, taken as an unsigned byte.
UCHAR RatePower(const TpcEvent& e, ULONG index, UCHAR code, ULONG chains, ULONG type) {
  const int p = index < e.power_count ? e.powers[index] : 0;
  const int m = e.MaxPower(chains);
  const ULONG streams = (code >> 4) & 3u;
  const bool cck = (code >> 6) == 1;
  int power = p < m ? p : m;
  // The type's limit counts only when more chains send than there are streams. Code 0x93 has
  // stream field 1, meaning two streams, so one or two chains get just the minimum of rate power
  // and chain maximum, and three chains are also held to the limit.
  if (!(e.Word(36) < 2 || cck || chains <= streams + 1)) {
    const int limit = e.Limit(type, chains, streams);
    if (limit < power) power = limit;
  }
  return (UCHAR)power;
}

VOID DisplayTable(const TpcEvent& e, ULONG type, const UCHAR* codes, const USHORT* boundaries, ULONG rows) {
  static const char* const kTypeNames[3] = {"CDD", "STBC", "TXBF"};
  const char* fn = "tpc_config_disp_tables";
  if (type > kTxbf) {
    OL_LOG("%s : Invalid type %d \n", fn, type);
    return;
  }
  if ((e.Word(44) & (1u << type)) == 0) {
    OL_LOG(type == kCdd ? "%s : CDD not supported \n" : type == kStbc ? "%s : STBC not supported \n"
                                                                      : "%s : TXBF not supported \n",
           fn);
    return;
  }
  OL_LOG("**************** %s POWER TABLE ****************\n", kTypeNames[type]);
  OL_LOG("%s\n", kStars);
  const ULONG chains = e.Word(36);
  ULONG label = 0, next = 0;
  for (ULONG i = 0; i < rows; i++) {
    // A loop, since sections can be empty: with zero chains several boundaries equal 12 and all
    // must be passed at once to reach the right label.
    while (boundaries[next] != 0xFFFF && i == boundaries[next]) {
      label++;
      next++;
    }
    const char* name = kLabels[label < 8 ? label : 7];
    const UCHAR code = codes[i];
    if (chains == 1) {
      OL_LOG("%8d %s 0x%2x %8d \n", i, name, code, RatePower(e, i, code, 1, type));
    } else if (chains == 2) {
      OL_LOG("%8d %s 0x%2x %8d %8d \n", i, name, code, RatePower(e, i, code, 1, type), RatePower(e, i, code, 2, type));
    } else if (chains == 3) {
      OL_LOG("%8d %s 0x%2x %8d %8d %8d \n", i, name, code, RatePower(e, i, code, 1, type),
             RatePower(e, i, code, 2, type), RatePower(e, i, code, 3, type));
    }
  }
  OL_LOG("%s\n", kStars);
}

}  // namespace

// Fills `codes` and returns their number; `boundaries` receives the first index of each section
// after CCK, then 0xFFFF, eight entries in all. Two chains give 4, 12, 28, 44, 64, 84, 104 and, if
// the five closing codes fit, 109 codes.
ULONG ol_tpc_rate_table(ULONG chains, UCHAR* codes, USHORT* boundaries) {
  ULONG n = 0, b = 0;
  auto add = [&](UCHAR code) {
    if (n < OL_TPC_MAX_RATES) codes[n++] = code;
  };
  auto mark = [&] { boundaries[b++] = (USHORT)n; };
  // The stream number has two bits in a code; a fifth chain would spill into the bits that tell
  // the rate families apart.
  if (chains > 4) chains = 4;
  for (UCHAR m = 0; m < 4; m++) add((UCHAR)(0x40 | m));
  mark();
  for (UCHAR m = 0; m < 8; m++) add(m);
  for (int pass = 0; pass < 2; pass++) {  // HT20, HT40
    mark();
    for (ULONG c = 0; c < chains; c++)
      for (UCHAR m = 0; m < 8; m++) add((UCHAR)(0x80 | c << 4 | m));
  }
  for (int pass = 0; pass < 3; pass++) {  // VHT20, VHT40, VHT80
    mark();
    for (ULONG c = 0; c < chains; c++)
      for (UCHAR m = 0; m < 10; m++) add((UCHAR)(0xC0 | c << 4 | m));
  }
  mark();
  // The closing section goes in whole or not at all.
  if (n + 5 <= OL_TPC_MAX_RATES) {
    for (UCHAR code : {0x40, 0x00, 0x40, 0x00, 0x00}) add(code);
  }
  boundaries[b] = 0xFFFF;
  return n;
}

int wmi_unified_pdev_tpc_config_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s: Invalid buffer pointer: %p\n", "wmi_unified_pdev_tpc_config_event_handler", (PVOID)params);
    return 1;
  }
  // Without a power array the count is zero, so the tables come out with headings but no rows.
  TpcEvent e = {(const UCHAR*)params[0].data, (const UCHAR*)params[1].data,
                params[1].data != nullptr ? params[1].count : 0};
  OL_LOG("%s\n", kStars);
  OL_LOG("TPC Config for channel %4d mode %2d \n", e.Word(8), e.Word(12));
  OL_LOG("%s\n", kStars);
  OL_LOG("CTL           = 0x%2x   Reg. Domain           = %2d \n", e.Word(40), e.Word(4));
  OL_LOG("Antenna Gain  = %2d     Reg. Max Antenna Gain = %2d \n", e.Word(24), e.Word(16));
  OL_LOG("Power Limit   = %2d     Reg. Max Power        = %2d \n", e.Word(28), e.Word(20));
  OL_LOG("Num tx chains = %2d    Num  Supported Rates  = %2d \n", e.Word(36), e.Word(32));
  OL_LOG("%s\n", kStars);
  UCHAR codes[OL_TPC_MAX_RATES];
  USHORT boundaries[9];
  const ULONG table = ol_tpc_rate_table(e.Word(36), codes, boundaries);
  // Rows stop where the rate table or the report's powers end, whatever number of rates it claims.
  ULONG rows = e.Word(32);
  if (rows > table) rows = table;
  if (rows > e.power_count) rows = e.power_count;
  for (ULONG type : {kCdd, kStbc, kTxbf}) DisplayTable(e, type, codes, boundaries, rows);
  return 0;
}
