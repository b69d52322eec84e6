// The WDI messages the library knows: their ids, records and TLV types. A record's Present word has bit i set
// when its optional field i (in descriptor order) was present or is to be written.
#pragma once

#include "platform/wdi/wdi_message.h"

// ----- Message ids (the low byte of the OID or of the status code) ----------------------------------------------
#define WDI_MSG_TASK_OPEN 0x01u
#define WDI_MSG_TASK_CLOSE 0x02u
#define WDI_MSG_TASK_SCAN 0x04u
#define WDI_MSG_TASK_DOT11_RESET 0x07u
#define WDI_MSG_TASK_DISCONNECT 0x08u
#define WDI_MSG_TASK_SET_RADIO_STATE 0x0Bu
#define WDI_MSG_TASK_CREATE_PORT 0x0Cu
#define WDI_MSG_TASK_DELETE_PORT 0x0Du
#define WDI_MSG_SET_POWER_STATE 0x13u
#define WDI_MSG_INDICATION_DISCONNECT_COMPLETE 0x15u
#define WDI_MSG_INDICATION_SET_RADIO_STATE_COMPLETE 0x16u
#define WDI_MSG_GET_STATISTICS 0x22u
#define WDI_MSG_INDICATION_ROAMING_NEEDED 0x34u
#define WDI_MSG_INDICATION_LINK_STATE_CHANGE 0x35u
#define WDI_MSG_INDICATION_SCAN_COMPLETE 0x3Cu
#define WDI_MSG_INDICATION_DOT11_RESET_COMPLETE 0x3Fu
#define WDI_MSG_INDICATION_RADIO_STATUS 0x43u
#define WDI_MSG_INDICATION_CREATE_PORT_COMPLETE 0x44u
#define WDI_MSG_INDICATION_DELETE_PORT_COMPLETE 0x45u
#define WDI_MSG_ABORT_TASK 0x4Bu
#define WDI_MSG_IHV_REQUEST 0x5Du
#define WDI_MSG_INDICATION_IHV_EVENT 0x5Eu
#define WDI_MSG_INDICATION_OPEN_COMPLETE 0x5Fu
#define WDI_MSG_INDICATION_CLOSE_COMPLETE 0x60u
#define WDI_MSG_INDICATION_ACTION_FRAME_RECEIVED 0x67u
#define WDI_MSG_INDICATION_FIRMWARE_STALLED 0x79u

// ----- TLV types ------------------------------------------------------------------------------------------------
#define WDI_TLV_OPERATION_MODE_MASK 0x0001u
#define WDI_TLV_NDIS_PORT_NUMBER 0x0002u
#define WDI_TLV_PORT_NUMBER 0x0003u
#define WDI_TLV_RADIO_STATE 0x0004u
#define WDI_TLV_MAC_ADDRESS 0x0005u
#define WDI_TLV_DISCONNECT_REASON 0x0006u
#define WDI_TLV_SET_DEFAULT_MIB 0x0007u
#define WDI_TLV_POWER_STATE 0x0008u
#define WDI_TLV_SCAN_DWELL_TIME 0x0009u
#define WDI_TLV_SSID_ENTRY 0x000Au
#define WDI_TLV_SSID 0x000Bu
#define WDI_TLV_CHANNEL_LIST 0x000Cu
#define WDI_TLV_TX_LINK_SPEED 0x000Du
#define WDI_TLV_RX_LINK_SPEED 0x000Eu
#define WDI_TLV_LINK_QUALITY 0x000Fu
#define WDI_TLV_HW_RADIO_STATE 0x0010u
#define WDI_TLV_SW_RADIO_STATE 0x0011u
#define WDI_TLV_ROAMING_REASON 0x0012u
#define WDI_TLV_IHV_DATA 0x0013u
#define WDI_TLV_CHANNEL_INFO 0x0014u
#define WDI_TLV_CHANNEL_NUMBER 0x0015u
#define WDI_TLV_BAND_ID 0x0016u
#define WDI_TLV_ACTION_FRAME 0x0017u
#define WDI_TLV_TASK_OID 0x0018u
#define WDI_TLV_TASK_TRANSACTION_ID 0x0019u

#define WDI_MAX_SSID_LENGTH 32u
#define WDI_MAX_SCAN_SSIDS 16u
#define WDI_MAX_SCAN_CHANNELS 64u

// ----- Records --------------------------------------------------------------------------------------------------
// Messages whose body is empty (the header alone).
typedef struct _WDI_EMPTY_PARAMETERS {
  ULONG Reserved;
} WDI_EMPTY_PARAMETERS;

typedef struct _WDI_CREATE_PORT_PARAMETERS {
  ULONG Present;
  ULONG OperationModeMask;
  ULONG NdisPortNumber;  // optional
} WDI_CREATE_PORT_PARAMETERS;

typedef struct _WDI_DELETE_PORT_PARAMETERS {
  ULONG Present;
  USHORT PortNumber;
} WDI_DELETE_PORT_PARAMETERS;

typedef struct _WDI_SET_RADIO_STATE_PARAMETERS {
  ULONG Present;
  UCHAR SoftwareRadioState;
} WDI_SET_RADIO_STATE_PARAMETERS;

typedef struct _WDI_DISCONNECT_PARAMETERS {
  ULONG Present;
  UCHAR MacAddress[6];
  ULONG Reason;  // optional
} WDI_DISCONNECT_PARAMETERS;

typedef struct _WDI_DOT11_RESET_PARAMETERS {
  ULONG Present;
  UCHAR SetDefaultMib;
} WDI_DOT11_RESET_PARAMETERS;

typedef struct _WDI_SSID_ENTRY {
  PUCHAR Ssid;
  ULONG SsidLength;
} WDI_SSID_ENTRY;

typedef struct _WDI_SCAN_PARAMETERS {
  ULONG Present;
  ULONG DwellTime;         // optional, ms
  WDI_SSID_ENTRY* Ssids;
  ULONG SsidCount;
  PULONG Channels;
  ULONG ChannelCount;
} WDI_SCAN_PARAMETERS;

typedef struct _WDI_SET_POWER_STATE_PARAMETERS {
  ULONG Present;
  ULONG PowerState;  // 1 D0 to 4 D3
} WDI_SET_POWER_STATE_PARAMETERS;

typedef struct _WDI_ABORT_TASK_PARAMETERS {
  ULONG Present;
  ULONG TaskOid;
  ULONG TransactionId;
} WDI_ABORT_TASK_PARAMETERS;

typedef struct _WDI_IHV_DATA_PARAMETERS {
  PUCHAR Data;
  ULONG DataLength;
} WDI_IHV_REQUEST_PARAMETERS, WDI_IHV_EVENT_PARAMETERS;

typedef struct _WDI_LINK_STATE_CHANGE_PARAMETERS {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  ULONG TxLinkSpeedKbps;
  ULONG RxLinkSpeedKbps;
  ULONG LinkQuality;
} WDI_LINK_STATE_CHANGE_PARAMETERS;

typedef struct _WDI_RADIO_STATUS_PARAMETERS {
  ULONG Present;
  UCHAR HardwareRadioState;
  UCHAR SoftwareRadioState;
} WDI_RADIO_STATUS_PARAMETERS;

typedef struct _WDI_ROAMING_NEEDED_PARAMETERS {
  ULONG Present;
  ULONG Reason;
} WDI_ROAMING_NEEDED_PARAMETERS;

typedef struct _WDI_CHANNEL_INFO {
  ULONG Present;
  ULONG ChannelNumber;
  ULONG BandId;
} WDI_CHANNEL_INFO;

typedef struct _WDI_ACTION_FRAME_RECEIVED_PARAMETERS {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  WDI_CHANNEL_INFO Channel;
  PUCHAR Frame;
  ULONG FrameLength;
} WDI_ACTION_FRAME_RECEIVED_PARAMETERS;
