// Tool commands of the diagnostic device: the named-command table and its interpreter with the port and adapter
// parameter handlers, register and OTP dumps, the regulatory channel list, the firmware-log cache read-out and the
// forced firmware hang.
#pragma once

#include "diag/diag_neighbours.h"
#include "ports/nic.h"

// ----- Request and reply of a tool command ---------------------------------------------------------------------
#define MPDEV_NAME_SIZE 20u
#define MPDEV_MAX_NAME 19u
#define MPDEV_STRING_AREA 64u
#define MPDEV_MAX_UI 4u

#pragma pack(push, 1)
typedef struct MPDEV_ARGS {
  UCHAR ui_count;
  UCHAR str_count;
  UCHAR reserved[2];
  ULONG param[MPDEV_MAX_UI];
  CHAR str[MPDEV_STRING_AREA];
} MPDEV_ARGS;
typedef struct MPDEV_REQUEST {
  CHAR name[MPDEV_NAME_SIZE];
  UCHAR mac[6];
  UCHAR reserved[2];
  MPDEV_ARGS args;
} MPDEV_REQUEST;
typedef struct MPDEV_REPLY {
  UCHAR int_flag;
  UCHAR text_flag;
  UCHAR reserved[2];
  ULONG value;
  UCHAR reserved2[12];
  CHAR text[64];
} MPDEV_REPLY;
#pragma pack(pop)
static_assert(sizeof(MPDEV_REQUEST) == 112, "a tool-command request is 112 bytes");
static_assert(sizeof(MPDEV_REPLY) == 84, "a tool-command reply is 84 bytes");

// ----- Tables --------------------------------------------------------------------------------------------------
#define MPDEV_PORT_GET 0u
#define MPDEV_PORT_SET 1u
#define MPDEV_ADAPT_GET 2u
#define MPDEV_ADAPT_SET 3u

typedef struct mpdev_tool_cmd {
  ULONG cls;
  ULONG id;
  UCHAR ui_count;
  UCHAR str_count;
  CHAR name[18];
} mpdev_tool_cmd;
static_assert(sizeof(mpdev_tool_cmd) == 28, "a command row is 28 bytes");
#define MPDEV_TOOL_CMD_COUNT 180u
extern const mpdev_tool_cmd mpdev_tool_cmds[MPDEV_TOOL_CMD_COUNT];

typedef struct mpdev_name_value {
  PCSTR name;
  ULONG value;
} mpdev_name_value;
// Each ends with a null name.
extern const mpdev_name_value mpdev_phymode_names[];
extern const mpdev_name_value mpdev_dbglog_levels[];
extern const mpdev_name_value mpdev_dbglog_modules[];

typedef struct mpdev_dump_option {
  ULONG id;
  ULONG params;
  CHAR name[16];
} mpdev_dump_option;
static_assert(sizeof(mpdev_dump_option) == 24, "a dump option is 24 bytes");
#define MPDEV_DUMP_OPTION_COUNT 5u
extern const mpdev_dump_option mpdev_dump_options[MPDEV_DUMP_OPTION_COUNT];
#define MPDEV_DUMP_OTP 0u
#define MPDEV_DUMP_CHANINFO 1u
#define MPDEV_DUMP_AGC 2u
#define MPDEV_DUMP_BBWATCHDOG 3u
#define MPDEV_DUMP_ANYREG 4u

// Name to value, case-insensitively; false when not found.
BOOLEAN MpDevPhymodeByName(PCSTR name, PULONG value);
// Value to name, or null.
PCSTR MpDevPhymodeName(ULONG value);
BOOLEAN MpDevDbglogLevelByName(PCSTR name, PULONG value);
BOOLEAN MpDevDbglogModuleByName(PCSTR name, PULONG value);

// ----- Dump records ----------------------------------------------------------------------------------------------
#define MPDEV_DUMP_REQUEST_SIZE 36u
#define MPDEV_DUMP_WORDS 2048u
#pragma pack(push, 1)
typedef struct MPDEV_DUMP_REQUEST {
  CHAR name[16];
  UCHAR params;
  UCHAR reserved[3];
  ULONG q[4];
} MPDEV_DUMP_REQUEST;
typedef struct MPDEV_DUMP_RECORD {
  CHAR name[16];
  ULONG words;
  ULONG data[MPDEV_DUMP_WORDS];
} MPDEV_DUMP_RECORD;
#pragma pack(pop)
static_assert(sizeof(MPDEV_DUMP_REQUEST) == MPDEV_DUMP_REQUEST_SIZE, "a dump request is 36 bytes");
static_assert(sizeof(MPDEV_DUMP_RECORD) == 8212, "a dump record is 8212 bytes");
#define MPDEV_REGDOMAIN_MAX_CHANNELS 1023u

// Registers of the dumps.
#define BB_CHAINMASK_REG 0x1A2A0u
#define BB_CHANINFO_CTRL_REG 0x1A370u
#define BB_AGC_CTRL_REG 0x19E08u
#define BB_AGC_FIELD 0x003C0000u
#define BB_ANI_REG 0x19E10u

// ----- Calls -----------------------------------------------------------------------------------------------------
// `request` and `reply` are the IOCTL's 112 and 84 bytes.
NTSTATUS MpDevGenPrivCmd(PADAPTER adapter, const MPDEV_REQUEST* request, MPDEV_REPLY* reply);
// String argument k of the area (copied, terminated, into out of MPDEV_STRING_AREA + 1 bytes); false when absent.
BOOLEAN MpDevGetSubstring(const CHAR* area, ULONG k, CHAR* out);
NTSTATUS port_ctrl_get_param(PMP_PORT port, ULONG id, const MPDEV_ARGS* args, MPDEV_REPLY* reply);
NTSTATUS port_ctrl_set_param(PMP_PORT port, ULONG id, const MPDEV_ARGS* args, MPDEV_REPLY* reply);
NTSTATUS adapt_ctrl_get_param(PADAPTER adapter, ULONG id, const MPDEV_ARGS* args, MPDEV_REPLY* reply);
NTSTATUS adapt_ctrl_set_param(PADAPTER adapter, ULONG id, const MPDEV_ARGS* args, MPDEV_REPLY* reply);

// The option named by the record (its row), or null.
const mpdev_dump_option* MpDevFindDumpOption(const CHAR name[16]);
NTSTATUS adapt_dump_start(PADAPTER adapter, ULONG option, const MPDEV_DUMP_REQUEST* request);
NTSTATUS adapt_dump_data(PADAPTER adapter, ULONG option, MPDEV_DUMP_RECORD* record);
NTSTATUS adapt_get_regdomain_chaninfo(PADAPTER adapter, MPDEV_DUMP_RECORD* record);

// Register routines over the mapped register window of the NIC's OS record.
VOID reg_write_field(NIC_DEV* osdev, ULONG offset, ULONG mask, ULONG value);
VOID MpDevArmAgc(NIC_DEV* osdev);
ULONG MpDevDumpAgc(NIC_DEV* osdev, PULONG out);
ULONG MpDevDumpChaninfo(NIC_DEV* osdev, PULONG out);
ULONG MpDevDumpBbWatchdog(NIC_DEV* osdev, PULONG out);
ULONG MpDevDumpAnyreg(NIC_DEV* osdev, PULONG out);

// The firmware-log cache read-out: TRUE on success, the bytes read through *out_bytes.
#define WMI_LOG_OPEN 0u
#define WMI_LOG_READ 1u
#define WMI_LOG_CLOSE 2u
#define WMI_LOG_REQUEST_SIZE 16u
BOOLEAN WMI_LogDispatch(PADAPTER adapter, const UCHAR* request, ULONG in_len, PUCHAR out, ULONG out_len,
                        PULONG out_bytes);

// WMI_FORCE_FW_HANG_CMDID with a hang type (1 to 6) and a delay in milliseconds.
NTSTATUS wmi_unified_test_recovery_send(PADAPTER adapter, ULONG type, ULONG delay);

// The offload device of an adapter (through its NIC), or null.
ol_cvn_softc* MpDevScn(PADAPTER adapter);
