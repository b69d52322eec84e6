// The WDI messages the library knows: their ids, records and TLV types. A record's Present word has bit i set
// when its optional field i (in descriptor order) was present or is to be written; an optional string or array is
// written also when it holds something, and an empty one (as a parse leaves it) when its bit is set or, in a record
// without a Present word, when its pointer is.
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
#define WDI_MSG_TASK_P2P_DISCOVER 0x05u
#define WDI_MSG_TASK_CONNECT 0x06u
#define WDI_MSG_TASK_P2P_SEND_REQUEST_ACTION_FRAME 0x09u
#define WDI_MSG_TASK_P2P_SEND_RESPONSE_ACTION_FRAME 0x0Au
#define WDI_MSG_TASK_START_AP 0x0Eu
#define WDI_MSG_TASK_STOP_AP 0x0Fu
#define WDI_MSG_TASK_SEND_AP_ASSOCIATION_RESPONSE 0x11u
#define WDI_MSG_SET_P2P_LISTEN_STATE 0x1Au
#define WDI_MSG_SET_PRIVACY_EXEMPTION_LIST 0x1Cu
#define WDI_MSG_SET_ADD_CIPHER_KEYS 0x1Du
#define WDI_MSG_SET_DELETE_CIPHER_KEYS 0x1Eu
#define WDI_MSG_SET_DEFAULT_KEY_ID 0x1Fu
#define WDI_MSG_SET_CONNECTION_QUALITY 0x20u
#define WDI_MSG_SET_RECEIVE_PACKET_FILTER 0x24u
#define WDI_MSG_GET_ADAPTER_CAPABILITIES 0x25u
#define WDI_MSG_SET_NETWORK_LIST_OFFLOAD 0x29u
#define WDI_MSG_SET_RECEIVE_COALESCING 0x2Eu
#define WDI_MSG_INDICATION_DISASSOCIATION 0x33u
#define WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED 0x36u
#define WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED 0x37u
#define WDI_MSG_INDICATION_NLO_DISCOVERY 0x38u
#define WDI_MSG_INDICATION_WAKE_REASON 0x39u
#define WDI_MSG_INDICATION_CANDIDATE_LIST_UPDATE 0x3Au
#define WDI_MSG_INDICATION_TKIP_MIC_FAILURE 0x3Bu
#define WDI_MSG_INDICATION_P2P_DISCOVERY_COMPLETE 0x3Du
#define WDI_MSG_INDICATION_BSS_ENTRY_LIST 0x3Eu
#define WDI_MSG_INDICATION_CONNECT_COMPLETE 0x40u
#define WDI_MSG_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE 0x41u
#define WDI_MSG_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE 0x42u
#define WDI_MSG_INDICATION_START_AP_COMPLETE 0x46u
#define WDI_MSG_INDICATION_STOP_AP_COMPLETE 0x47u
#define WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE 0x49u
#define WDI_MSG_GET_AUTO_POWER_SAVE 0x4Eu
#define WDI_MSG_SET_ADD_WOL_PATTERN 0x4Fu
#define WDI_MSG_SET_REMOVE_WOL_PATTERN 0x50u
#define WDI_MSG_SET_MULTICAST_LIST 0x51u
#define WDI_MSG_SET_ADD_PM_PROTOCOL_OFFLOAD 0x52u
#define WDI_MSG_SET_REMOVE_PM_PROTOCOL_OFFLOAD 0x53u
#define WDI_MSG_INDICATION_P2P_GROUP_OPERATING_CHANNEL 0x54u
#define WDI_MSG_SET_ADAPTER_CONFIGURATION 0x55u
#define WDI_MSG_GET_RECEIVE_COALESCING_MATCH_COUNT 0x56u
#define WDI_MSG_SET_CLEAR_RECEIVE_COALESCING 0x57u
#define WDI_MSG_GET_PM_PROTOCOL_OFFLOAD 0x58u
#define WDI_MSG_SET_ADVERTISEMENT_INFORMATION 0x59u
#define WDI_MSG_TASK_CHANGE_OPERATION_MODE 0x5Au
#define WDI_MSG_INDICATION_CHANGE_OPERATION_MODE_COMPLETE 0x5Bu
#define WDI_MSG_INDICATION_ASSOCIATION_PARAMETERS_REQUEST 0x62u
#define WDI_MSG_SET_ASSOCIATION_PARAMETERS 0x63u
#define WDI_MSG_TASK_ROAM 0x64u
#define WDI_MSG_INDICATION_ROAM_COMPLETE 0x65u
#define WDI_MSG_TASK_SEND_REQUEST_ACTION_FRAME 0x66u
#define WDI_MSG_INDICATION_TASK_OFFLOAD_CURRENT_CONFIG 0x68u
#define WDI_MSG_TASK_SEND_RESPONSE_ACTION_FRAME 0x69u
#define WDI_MSG_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE 0x6Au
#define WDI_MSG_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE 0x6Bu
#define WDI_MSG_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN 0x6Cu
#define WDI_MSG_INDICATION_ASSOCIATION_RESULT 0x4Cu
#define WDI_MSG_INDICATION_STOP_AP 0x73u
#define WDI_MSG_INDICATION_CAN_SUSTAIN_AP 0x74u
#define WDI_MSG_SET_TCP_OFFLOAD_PARAMETERS 0x75u
#define WDI_MSG_SET_P2P_START_BACKGROUND_DISCOVERY 0x77u
#define WDI_MSG_SET_P2P_STOP_BACKGROUND_DISCOVERY 0x78u
#define WDI_MSG_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES 0x7Au
#define WDI_MSG_SET_P2P_WPS_ENABLED 0x7Bu
#define WDI_MSG_SET_ENCAPSULATION_OFFLOAD 0x7Cu
#define WDI_MSG_SET_END_DWELL_TIME 0x7Du
#define WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED 0x7Eu
#define WDI_MSG_SET_FAST_BSS_TRANSITION_PARAMETERS 0x7Fu
#define WDI_MSG_SET_NEIGHBOR_REPORT_ENTRIES 0x80u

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
#define WDI_TLV_BSSID 0x001Au
#define WDI_TLV_RSSI 0x001Bu
#define WDI_TLV_PROBE_RESPONSE_FRAME 0x001Cu
#define WDI_TLV_BEACON_FRAME 0x001Du
#define WDI_TLV_BSS_ENTRY 0x001Eu
#define WDI_TLV_AUTH_ALGORITHMS 0x001Fu
#define WDI_TLV_UNICAST_CIPHERS 0x0020u
#define WDI_TLV_MULTICAST_CIPHERS 0x0021u
#define WDI_TLV_EXTRA_ASSOCIATION_IES 0x0022u
#define WDI_TLV_CONNECT_FLAGS 0x0023u
#define WDI_TLV_DISCOVER_TYPE 0x0024u
#define WDI_TLV_SCAN_TYPE 0x0025u
#define WDI_TLV_TIME_LIMIT 0x0026u
#define WDI_TLV_DEVICE_FILTER 0x0027u
#define WDI_TLV_DIALOG_TOKEN 0x0028u
#define WDI_TLV_BEACON_IES 0x0029u
#define WDI_TLV_PROBE_RESPONSE_IES 0x002Au
#define WDI_TLV_HIDDEN_NETWORK 0x002Bu
#define WDI_TLV_ACCEPT_REQUEST 0x002Cu
#define WDI_TLV_REASON_CODE 0x002Du
#define WDI_TLV_RESPONSE_IES 0x002Eu
#define WDI_TLV_OPERATION_MODE 0x002Fu
#define WDI_TLV_LISTEN_STATE 0x0030u
#define WDI_TLV_EXEMPTION_ENTRIES 0x0031u
#define WDI_TLV_CIPHER_KEY 0x0032u
#define WDI_TLV_KEY_TYPE 0x0033u
#define WDI_TLV_KEY_ID 0x0034u
#define WDI_TLV_CIPHER_ALGORITHM 0x0035u
#define WDI_TLV_KEY_MATERIAL 0x0036u
#define WDI_TLV_CONNECTION_QUALITY 0x0037u
#define WDI_TLV_PACKET_FILTER 0x0038u
#define WDI_TLV_INTERFACE_ATTRIBUTES 0x0039u
#define WDI_TLV_WDI_VERSION 0x003Au
#define WDI_TLV_FIRMWARE_VERSION 0x003Bu
#define WDI_TLV_MAX_MULTICAST_LIST 0x003Cu
#define WDI_TLV_BAND_INFO 0x003Du
#define WDI_TLV_PHY_INFO 0x003Eu
#define WDI_TLV_PHY_TYPE 0x003Fu
#define WDI_TLV_DATA_RATES 0x0040u
#define WDI_TLV_SCAN_PERIOD 0x0041u
#define WDI_TLV_FILTER_ID 0x0042u
#define WDI_TLV_COALESCING_DELAY 0x0043u
#define WDI_TLV_COALESCING_FIELDS 0x0044u
#define WDI_TLV_MATCH_COUNT 0x0045u
#define WDI_TLV_REQUEST_FRAME 0x0046u
#define WDI_TLV_WAKE_REASON 0x0047u
#define WDI_TLV_WAKE_PAYLOAD 0x0048u
#define WDI_TLV_WAKE_PAYLOAD_TYPE 0x00FFu
#define WDI_TLV_CONFIG_THRESHOLD 0x0100u
#define WDI_TLV_GO_RESET_POLICY 0x0101u
#define WDI_TLV_NLO_SCAN_MODE 0x0102u
#define WDI_TLV_WOL_PATTERN_ENTRY 0x0103u
#define WDI_TLV_MAGIC_PATTERN_ID 0x0104u
#define WDI_TLV_EAPOL_PATTERN_ID 0x0105u
#define WDI_TLV_NLO_FLAGS 0x0110u
#define WDI_TLV_NLO_NETWORK 0x0111u
#define WDI_TLV_NLO_CHANNEL_HINTS 0x0112u
#define WDI_TLV_NLO_FAST_SCAN_PERIOD 0x0113u
#define WDI_TLV_NLO_FAST_SCAN_ITERATIONS 0x0114u
#define WDI_TLV_NLO_SLOW_SCAN_PERIOD 0x0115u
#define WDI_TLV_NLO_DELAY_START 0x0116u
// The parameters of the protocol offloads.
#define WDI_TLV_REMOTE_IPV4_ADDRESS 0x0120u
#define WDI_TLV_HOST_IPV4_ADDRESS 0x0121u
#define WDI_TLV_REMOTE_IPV6_ADDRESS 0x0122u
#define WDI_TLV_SOLICITED_NODE_IPV6_ADDRESS 0x0123u
#define WDI_TLV_TARGET_IPV6_ADDRESS_1 0x0124u
#define WDI_TLV_TARGET_IPV6_ADDRESS_2 0x0125u
#define WDI_TLV_KEY_REPLAY_COUNTER 0x0126u
#define WDI_TLV_KCK 0x0127u
#define WDI_TLV_KEK 0x0128u
#define WDI_TLV_DEFAULT_KEY 0x0049u
#define WDI_TLV_AUTO_POWER_SAVE 0x004Au
#define WDI_TLV_PATTERN_ID 0x004Bu
#define WDI_TLV_PATTERN_MASK 0x004Cu
#define WDI_TLV_PATTERN 0x004Du
#define WDI_TLV_MULTICAST_ADDRESSES 0x004Eu
#define WDI_TLV_OFFLOAD_ID 0x004Fu
#define WDI_TLV_ARP_OFFLOAD 0x0050u
#define WDI_TLV_NS_OFFLOAD 0x0051u
#define WDI_TLV_RSN_REKEY_OFFLOAD 0x0052u
#define WDI_TLV_DISALLOWED_BANDS 0x0053u
#define WDI_TLV_ADVERTISED_SERVICES 0x0054u
#define WDI_TLV_ASSOCIATION_STATUS 0x0055u
#define WDI_TLV_ASSOCIATION_REQUEST_FRAME 0x0056u
#define WDI_TLV_ASSOCIATION_RESPONSE_FRAME 0x0057u
#define WDI_TLV_OFFLOAD_SETTINGS 0x0058u
#define WDI_TLV_DISCOVERY_PERIOD 0x0059u
#define WDI_TLV_P2P_ATTRIBUTES 0x005Au
#define WDI_TLV_MOBILITY_DOMAIN_IE 0x005Bu
#define WDI_TLV_FAST_TRANSITION_IE 0x005Cu
#define WDI_TLV_NEIGHBOR_ENTRY 0x005Du
#define WDI_TLV_TASK_OFFLOAD_CONFIG 0x005Eu
// Action frames and the Wi-Fi Direct advertisement.
#define WDI_TLV_SEND_TIMEOUT 0x00A0u
#define WDI_TLV_POST_ACK_DWELL_TIME 0x00A1u
#define WDI_TLV_ADDITIONAL_IES 0x00A2u
#define WDI_TLV_PROBE_REQUEST_IES 0x00A5u
#define WDI_TLV_DEVICE_INFO 0x00A6u
#define WDI_TLV_DEVICE_ADDRESS 0x00A7u
#define WDI_TLV_CONFIG_METHODS 0x00A8u
#define WDI_TLV_PRIMARY_DEVICE_TYPE 0x00A9u
#define WDI_TLV_DEVICE_NAME 0x00AAu
#define WDI_TLV_DEVICE_CAPABILITY 0x00ABu
#define WDI_TLV_GO_CAPABILITY 0x00ACu
#define WDI_TLV_CAPABILITY_BITMAP 0x00ADu
#define WDI_TLV_CAPABILITY_VALUE 0x00AEu
#define WDI_TLV_MAXIMUM_GROUP_LIMIT 0x00AFu
#define WDI_TLV_SECONDARY_DEVICE_TYPES 0x00B0u
#define WDI_TLV_SERVICE_ENTRY 0x00B1u
#define WDI_TLV_SERVICE_NAME 0x00B2u
#define WDI_TLV_SERVICE_NAME_HASH 0x00B3u
#define WDI_TLV_SERVICE_INFORMATION 0x00B4u
#define WDI_TLV_ADVERTISEMENT_ID 0x00B5u
#define WDI_TLV_SERVICE_PREFIX_ENTRY 0x00B6u
#define WDI_TLV_SERVICE_LIST 0x00B7u
#define WDI_TLV_SERVICE_PREFIX_LIST 0x00B8u
// Wi-Fi Direct discovery and listen state.
#define WDI_TLV_SERVICE_DISCOVERY_TYPE 0x00B9u
#define WDI_TLV_FORCE_SCAN 0x00BAu
#define WDI_TLV_SCAN_REPEAT_COUNT 0x00BBu
#define WDI_TLV_TIME_BETWEEN_SCANS 0x00BCu
#define WDI_TLV_CHANNEL_GROUP 0x00BDu
#define WDI_TLV_CHANNEL_SUBLIST 0x00BEu
#define WDI_TLV_LISTEN_CYCLE_DURATION 0x00BFu
#define WDI_TLV_LISTEN_ACTIVE_DURATION 0x00C0u
#define WDI_TLV_SERVICE_NAME_HASHES 0x00C1u
#define WDI_TLV_VENDOR_IES 0x00C2u
#define WDI_TLV_DEVICE_VISIBILITY_TIMEOUT 0x00C3u
#define WDI_TLV_LISTEN_CYCLE_TIME 0x00C4u
#define WDI_TLV_LISTEN_ACTIVE_TIME 0x00C5u
// Wi-Fi Direct channels.
#define WDI_TLV_COUNTRY_STRING 0x00C6u
#define WDI_TLV_OPERATING_CLASS 0x00C7u
#define WDI_TLV_P2P_CHANNEL 0x00C8u
#define WDI_TLV_SWITCH_KIND 0x00C9u
#define WDI_TLV_OPERATING_CHANNEL 0x00CAu
#define WDI_TLV_P2P_CHANNEL_LIST 0x00CBu
#define WDI_TLV_P2P_CHANNEL_LIST_ENTRY 0x00CCu
#define WDI_TLV_LISTEN_CHANNEL 0x00CDu
// The Wi-Fi Direct action-frame tasks and their indications.
#define WDI_TLV_P2P_FRAME_TYPE 0x00D0u
#define WDI_TLV_GO_NEGOTIATION_REQUEST_INFO 0x00D1u
#define WDI_TLV_GO_NEGOTIATION_RESPONSE_INFO 0x00D2u
#define WDI_TLV_GO_NEGOTIATION_CONFIRM_INFO 0x00D3u
#define WDI_TLV_INVITATION_REQUEST_INFO 0x00D4u
#define WDI_TLV_INVITATION_RESPONSE_INFO 0x00D5u
#define WDI_TLV_PROVISION_DISCOVERY_REQUEST_INFO 0x00D6u
#define WDI_TLV_PROVISION_DISCOVERY_RESPONSE_INFO 0x00D7u
#define WDI_TLV_GO_INTENT 0x00D8u
#define WDI_TLV_TIE_BREAKER 0x00D9u
#define WDI_TLV_GO_CONFIG_TIMEOUT 0x00DAu
#define WDI_TLV_CLIENT_CONFIG_TIMEOUT 0x00DBu
#define WDI_TLV_INTENDED_INTERFACE_ADDRESS 0x00DCu
#define WDI_TLV_GROUP_CAPABILITY 0x00DDu
#define WDI_TLV_NEGOTIATION_CHANNEL 0x00DEu
#define WDI_TLV_P2P_STATUS 0x00DFu
#define WDI_TLV_GROUP_ID 0x00E0u
#define WDI_TLV_PERSISTENT_GROUP_ID 0x00E1u
#define WDI_TLV_GROUP_BSSID 0x00E2u
#define WDI_TLV_INVITATION_FLAGS 0x00E3u
#define WDI_TLV_SERVICE_ATTRIBUTES 0x00E4u
#define WDI_TLV_SESSION_INFORMATION 0x00E5u
#define WDI_TLV_REQUEST_CONTEXT 0x00E6u
#define WDI_TLV_TARGET_DEVICE 0x00E7u
#define WDI_TLV_TARGET_BEACON_IES 0x00E8u
#define WDI_TLV_TARGET_PROBE_RESPONSE_IES 0x00E9u
#define WDI_TLV_TARGET_VALUES 0x00EAu
#define WDI_TLV_P2P_FRAME_IES 0x00EBu
#define WDI_TLV_SERVICE_STATUS 0x00ECu
#define WDI_TLV_CONNECTION_CAPABILITY 0x00EDu
#define WDI_TLV_FEATURE_CAPABILITY 0x00EEu
#define WDI_TLV_SESSION_ID 0x00EFu
#define WDI_TLV_SESSION_ADDRESS 0x00F0u
#define WDI_TLV_SERVICE_ADDRESS 0x00F1u
#define WDI_TLV_USE_PERSISTENT_GROUP 0x00F2u
#define WDI_TLV_FOLLOW_ON_PROVISION_DISCOVERY 0x00F3u
#define WDI_TLV_RSN_IE 0x005Fu

#define WDI_TLV_SCAN_TRIGGER 0x0064u
#define WDI_TLV_PASSIVE_DWELL_TIME 0x0065u
#define WDI_TLV_MAXIMUM_SCAN_TIME 0x0066u
#define WDI_TLV_SCAN_IES 0x0067u
#define WDI_TLV_REPEAT_SCAN 0x006Au
#define WDI_TLV_WAKE_MASKS 0x0060u
#define WDI_TLV_MAC_STATISTICS 0x0061u
#define WDI_TLV_PHY_STATISTICS 0x0062u
#define WDI_TLV_STATISTICS_COUNTERS 0x0063u
#define WDI_TLV_WPS_ENABLED 0x00F7u
#define WDI_TLV_CONNECTION_QUALITY_LIMITS 0x0064u
#define WDI_TLV_OFFLOAD_ENCAPSULATION 0x0065u
#define WDI_TLV_PMKID_ENTRY 0x0066u
#define WDI_TLV_PMKID 0x0067u
#define WDI_TLV_AUTO_POWER_SAVE_STATE 0x006Au
#define WDI_TLV_CHECKSUM_IPV4_TX 0x006Bu
#define WDI_TLV_CHECKSUM_IPV4_RX 0x006Cu
#define WDI_TLV_CHECKSUM_IPV6_TX 0x006Du
#define WDI_TLV_CHECKSUM_IPV6_RX 0x006Eu
#define WDI_TLV_LARGE_SEND_OFFLOAD 0x006Fu
#define WDI_TLV_CAPS_LEADING_WORDS 0x0080u
#define WDI_TLV_AP_ATTRIBUTES 0x0081u
#define WDI_TLV_P2P_CAPABILITY_BYTES 0x0082u
#define WDI_TLV_WFD_ATTRIBUTES 0x0083u
#define WDI_TLV_DATA_PATH_CAPABILITIES 0x0084u
#define WDI_TLV_PM_CAPABILITIES 0x0085u
#define WDI_TLV_COUNTRY_STRINGS 0x0086u
#define WDI_TLV_RX_COALESCING_CAPABILITIES 0x0087u
#define WDI_TLV_TCP_OFFLOAD_CAPABILITIES 0x0088u
#define WDI_TLV_STATION_ATTRIBUTES 0x0089u
#define WDI_TLV_ATTRIBUTES_FIXED 0x008Au
#define WDI_TLV_UNICAST_PAIRS 0x008Bu
#define WDI_TLV_MULTICAST_PAIRS 0x008Cu
#define WDI_TLV_MFP_PAIRS 0x008Du
#define WDI_TLV_RADIO_ON 0x008Eu
#define WDI_TLV_PHY_TYPE_LIST 0x008Fu
#define WDI_TLV_CHANNEL_MAPPINGS 0x0090u
#define WDI_TLV_CHANNEL_WIDTHS 0x0091u
#define WDI_TLV_TX_POWER_LEVELS 0x0092u
#define WDI_TLV_ENCAPSULATION_FIRST_SWITCH 0x00FDu
#define WDI_TLV_ENCAPSULATION_SECOND_SWITCH 0x00FEu
#define WDI_TLV_STOP_AP_REASON 0x0068u
#define WDI_TLV_CAN_SUSTAIN_AP_REASON 0x0069u
#define WDI_TLV_RECEIVE_SEQUENCE_COUNT 0x0070u
#define WDI_TLV_CCMP_KEY 0x0071u
#define WDI_TLV_TKIP_KEY 0x0072u
#define WDI_TLV_TKIP_MIC_KEYS 0x0073u
#define WDI_TLV_BIP_KEY 0x0074u
#define WDI_TLV_KEY_DIRECTION 0x0075u
#define WDI_TLV_KEY_STATIC 0x0076u
#define WDI_TLV_TKIP_KEY_INFO 0x0077u
// The association result's own fields and the disassociation's frames.
#define WDI_TLV_ASSOCIATION_STATUS_CODE 0x0078u
#define WDI_TLV_MULTICAST_MGMT_CIPHER 0x0079u
#define WDI_TLV_FOUR_ADDRESS_SUPPORTED 0x007Au
#define WDI_TLV_PORT_AUTHORIZED 0x007Bu
#define WDI_TLV_QOS_PROTOCOL_FLAGS 0x007Cu
#define WDI_TLV_DS_INFO 0x007Du
#define WDI_TLV_REASSOCIATION 0x007Eu
#define WDI_TLV_ASSOCIATION_COMEBACK_TIME 0x007Fu
#define WDI_TLV_AUTH_RESPONSE_FRAME 0x0093u
#define WDI_TLV_FT_AUTH_REQUEST_BODY 0x0100u
#define WDI_TLV_FT_AUTH_RESPONSE_BODY 0x0101u
#define WDI_TLV_FT_PARAMETERS_STATUS 0x0106u
#define WDI_TLV_ACTIVE_PHY_TYPE_LIST 0x0094u
#define WDI_TLV_DEAUTH_FRAME 0x0095u
#define WDI_TLV_DISASSOCIATION_FRAME 0x0096u
// The connect and roam task's settings and lists, and the per-BSS elements of its candidates.
#define WDI_TLV_CONNECT_SETTINGS 0x0097u
#define WDI_TLV_EXCLUDE_UNENCRYPTED 0x0098u
#define WDI_TLV_MFP_ENABLED 0x0099u
#define WDI_TLV_HOST_FIPS_MODE 0x009Au
#define WDI_TLV_ROAM_REQUEST 0x009Bu
#define WDI_TLV_BSS_TRANSITION_SUPPORTED 0x009Cu
#define WDI_TLV_ACCESS_NETWORK_TYPE 0x009Du
#define WDI_TLV_HESSID_LIST 0x009Eu
#define WDI_TLV_ASSOCIATION_PARAMETERS_BLOB 0x009Fu
#define WDI_TLV_PHY_ID_LIST 0x00D0u
#define WDI_TLV_ASSOCIATION_REQUEST_IES 0x00D1u
#define WDI_TLV_FT_ELEMENTS 0x00D2u
#define WDI_TLV_FT_AUTH_IES 0x00D3u
#define WDI_TLV_FT_ASSOC_IES 0x00D4u
// The access point's association round trip.
#define WDI_TLV_ASSOCIATION_DEVICE_CONTEXT 0x00D5u
#define WDI_TLV_REASSOCIATION_RESPONSE 0x00D6u
#define WDI_TLV_P2P_ASSOCIATION_STATUS 0x00D7u
// The start-AP task's own fields.
#define WDI_TLV_BEACON_PERIOD 0x0100u
#define WDI_TLV_SUPPORT_11B 0x0101u
#define WDI_TLV_GROUP_START_PARAMETERS 0x0102u
#define WDI_TLV_OPERATING_CHANNEL_NUMBER 0x0103u

#define WDI_MAX_KEY_LENGTH 64u

#define WDI_MAX_SSID_LENGTH 32u
#define WDI_MAX_SCAN_SSIDS 16u
#define WDI_MAX_SCAN_CHANNELS 256u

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
  USHORT Reason;  // optional: the 802.11 reason code
} WDI_DISCONNECT_PARAMETERS;

typedef struct _WDI_DOT11_RESET_PARAMETERS {
  ULONG Present;
  UCHAR SetDefaultMib;
  UCHAR MacAddress[6];  // optional: zero when absent
} WDI_DOT11_RESET_PARAMETERS;

// The create-port completion: the new port's address (its vap's) and number.
typedef struct _WDI_CREATE_PORT_COMPLETE_PARAMETERS {
  ULONG Present;
  UCHAR MacAddress[6];
  USHORT PortNumber;
} WDI_CREATE_PORT_COMPLETE_PARAMETERS;

typedef struct _WDI_SSID_ENTRY {
  PUCHAR Ssid;
  ULONG SsidLength;
} WDI_SSID_ENTRY;

typedef struct _WDI_SCAN_PARAMETERS {
  ULONG Present;
  ULONG DwellTime;         // optional: the active dwell time, ms
  WDI_SSID_ENTRY* Ssids;
  ULONG SsidCount;
  PULONG Channels;         // optional: the channel numbers of every band entry, in order
  ULONG ChannelCount;
  ULONG ScanTrigger;       // optional: 1 and 4 are forced, high-priority scans
  ULONG ScanType;          // optional: 2 passive, else active
  ULONG PassiveDwellTime;  // optional, ms
  ULONG MaximumScanTime;   // optional, ms
  UCHAR Bssid[6];          // optional
  PUCHAR Ies;              // optional: elements for the probe requests
  ULONG IesLength;
  UCHAR RepeatScan;        // optional: 1 repeats the scan until the task is aborted
} WDI_SCAN_PARAMETERS;

// Presence: bit 1 the wake masks.
#define WDI_SET_POWER_WAKE_MASKS_PRESENT 0x2u
typedef struct _WDI_SET_POWER_STATE_PARAMETERS {
  ULONG Present;
  ULONG PowerState;  // 1 D0 to 4 D3
  ULONG WakeMasks[4];  // optional: wake events, pattern kinds, protocol offloads, media-specific wake events
} WDI_SET_POWER_STATE_PARAMETERS;

typedef struct _WDI_ABORT_TASK_PARAMETERS {
  ULONG Present;
  ULONG TaskOid;
  ULONG TransactionId;  // optional
  USHORT PortNumber;    // the port the task runs on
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

// The access point's stop and can-sustain indications: a 32-bit reason each.
typedef struct _WDI_AP_REASON_PARAMETERS {
  ULONG Present;
  ULONG Reason;
} WDI_STOP_AP_PARAMETERS, WDI_CAN_SUSTAIN_AP_PARAMETERS;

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

// The two fast-transition element blocks a roam candidate may carry.
typedef struct _WDI_FT_ELEMENTS {
  ULONG Present;
  PUCHAR AuthIes;
  ULONG AuthIesLength;
  PUCHAR AssocIes;
  ULONG AssocIesLength;
} WDI_FT_ELEMENTS;

// A BSS as the scan results, candidate lists and association parameters carry it. The last five fields are a
// connect or roam candidate's own.
typedef struct _WDI_BSS_ENTRY {
  ULONG Present;  // WDI_BSS_ENTRY_PRESENT_*
  UCHAR Bssid[6];
  ULONG Rssi;  // signed dBm in two's complement
  ULONG LinkQuality;
  WDI_CHANNEL_INFO Channel;
  PUCHAR ProbeResponse;
  ULONG ProbeResponseLength;
  PUCHAR Beacon;
  ULONG BeaconLength;
  PUCHAR AssocRequestIes;
  ULONG AssocRequestIesLength;
  PUCHAR MobilityDomainIe;
  ULONG MobilityDomainIeLength;
  WDI_FT_ELEMENTS FtElements;
  UCHAR Pmkid[16];
} WDI_BSS_ENTRY;
#define WDI_BSS_ENTRY_PRESENT_RSSI 0x002u
#define WDI_BSS_ENTRY_PRESENT_LINK_QUALITY 0x004u
#define WDI_BSS_ENTRY_PRESENT_CHANNEL 0x008u
#define WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE 0x010u
#define WDI_BSS_ENTRY_PRESENT_BEACON 0x020u
#define WDI_BSS_ENTRY_PRESENT_ASSOC_REQUEST_IES 0x040u
#define WDI_BSS_ENTRY_PRESENT_MOBILITY_DOMAIN 0x080u
#define WDI_BSS_ENTRY_PRESENT_FT_ELEMENTS 0x100u
#define WDI_BSS_ENTRY_PRESENT_PMKID 0x200u

typedef struct _WDI_BSS_LIST_PARAMETERS {
  WDI_BSS_ENTRY* Entries;
  ULONG EntryCount;
} WDI_BSS_LIST_PARAMETERS;  // BSS entry list, NLO discovery, association parameters

// The connection settings of a connect or roam: every field is required.
typedef struct _WDI_CONNECT_SETTINGS {
  ULONG Present;
  UCHAR ExcludeUnencrypted;
  UCHAR MfpEnabled;
  UCHAR HostFipsMode;            // host-side encryption: the vap's safe mode
  ULONG RoamRequest;             // 1: the host asked for this roam
  UCHAR BssTransitionSupported;  // vap parameter 181
  UCHAR AccessNetworkType;       // vap parameter 179
} WDI_CONNECT_SETTINGS;

typedef struct _WDI_CONNECT_PARAMETERS {
  ULONG Present;  // WDI_CONNECT_PRESENT_*
  WDI_CONNECT_SETTINGS Settings;
  PUCHAR AssociationParameters;  // the global association parameters, as the port layer takes them
  ULONG AssociationParametersLength;
  PULONG PhyIds;
  ULONG PhyIdCount;
  WDI_SSID_ENTRY* Ssids;
  ULONG SsidCount;
  PUCHAR Hessids;  // 6 bytes each
  ULONG HessidCount;
  PUCHAR ExtraAssociationIes;
  ULONG ExtraAssociationIesLength;
  PULONG AuthAlgorithms;
  ULONG AuthAlgorithmCount;
  PULONG MulticastCiphers;
  ULONG MulticastCipherCount;
  PULONG UnicastCiphers;
  ULONG UnicastCipherCount;
  WDI_BSS_ENTRY* Candidates;  // the preferred BSS entries
  ULONG CandidateCount;
} WDI_CONNECT_PARAMETERS;  // connect and roam
#define WDI_CONNECT_PRESENT_ASSOCIATION_PARAMETERS 0x2u
#define WDI_CONNECT_PRESENT_PHY_LIST 0x4u
#define WDI_CONNECT_MAX_PHY_IDS 64u

// The Wi-Fi Direct channel-list attribute: groups, each with two leading words and sub-lists of channels.
typedef struct _WDI_P2P_CHANNEL_SUBLIST {
  PULONG Channels;
  ULONG ChannelCount;
} WDI_P2P_CHANNEL_SUBLIST;

typedef struct _WDI_P2P_CHANNEL_GROUP {
  ULONG Present;
  ULONG ListenCycleDuration;   // the group's first word
  ULONG ListenActiveDuration;  // its second word
  WDI_P2P_CHANNEL_SUBLIST* SubLists;
  ULONG SubListCount;
} WDI_P2P_CHANNEL_GROUP;

#define WDI_P2P_SERVICE_NAME_HASH_LENGTH 6u

typedef struct _WDI_P2P_DISCOVER_PARAMETERS {
  ULONG Present;
  ULONG DiscoverType;          // 1 scan only, 2 find only, 3 auto, 4 find a device
  ULONG ScanType;              // 1 active, 2 passive, 3 auto
  ULONG ServiceDiscoveryType;  // optional: 1 none, 2 service name, 3 service information
  UCHAR ForceScan;             // optional
  UCHAR ScanRepeatCount;       // optional, 0: repeat
  ULONG TimeBetweenScans;      // optional, ms
  ULONG ActiveDwellTime;       // optional, ms
  ULONG PassiveDwellTime;      // optional, ms
  ULONG TimeLimit;             // optional, ms
  WDI_P2P_CHANNEL_GROUP* ChannelGroups;
  ULONG ChannelGroupCount;
  WDI_SSID_ENTRY* Ssids;
  ULONG SsidCount;
  PUCHAR ServiceNameHashes;  // 6 bytes each
  ULONG ServiceNameHashCount;
  PUCHAR VendorIes;
  ULONG VendorIesLength;
} WDI_P2P_DISCOVER_PARAMETERS;

typedef struct _WDI_SEND_ACTION_FRAME_PARAMETERS {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  UCHAR DialogToken;      // optional
  WDI_CHANNEL_INFO Channel;  // optional
  PUCHAR Frame;
  ULONG FrameLength;
  ULONG SendTimeout;       // optional, ms
  ULONG PostAckDwellTime;  // optional, ms
} WDI_SEND_ACTION_FRAME_PARAMETERS;  // P2P and generic send-request and send-response tasks

// A group owner's start: the operating channel it advertises.
typedef struct _WDI_GROUP_START_PARAMETERS {
  ULONG Present;
  UCHAR CountryString[3];
  UCHAR OperatingClass;
  UCHAR ChannelNumber;
} WDI_GROUP_START_PARAMETERS;

// Presence bits of the start-AP task's optional fields.
#define WDI_START_AP_PRESENT_GROUP_START 0x1u
#define WDI_START_AP_PRESENT_BEACON_PERIOD 0x4u
#define WDI_START_AP_PRESENT_EXCLUDE_UNENCRYPTED 0x8u
#define WDI_START_AP_PRESENT_SUPPORT_11B 0x10u
#define WDI_START_AP_PRESENT_CHANNEL 0x100u
#define WDI_START_AP_PRESENT_HIDDEN 0x800u
// The SSID comes as the platform has it: the task refuses a missing one or one longer than 32 bytes itself.
typedef struct _WDI_START_AP_PARAMETERS {
  ULONG Present;
  WDI_GROUP_START_PARAMETERS GroupStart;  // optional: group owners
  PUCHAR Ssid;
  ULONG SsidLength;
  ULONG BeaconPeriod;          // optional, time units
  UCHAR ExcludeUnencrypted;    // optional
  UCHAR Support11b;            // optional: 802.11b stations are let in
  PULONG AuthAlgorithms;
  ULONG AuthAlgorithmCount;
  PULONG MulticastCiphers;
  ULONG MulticastCipherCount;
  PULONG UnicastCiphers;
  ULONG UnicastCipherCount;
  WDI_CHANNEL_INFO Channel;  // optional
  PUCHAR BeaconIes;
  ULONG BeaconIesLength;
  PUCHAR ProbeResponseIes;
  ULONG ProbeResponseIesLength;
  UCHAR HiddenNetwork;  // optional
} WDI_START_AP_PARAMETERS;

typedef struct _WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  UCHAR AcceptRequest;
  USHORT ReasonCode;  // optional
  PUCHAR ResponseIes;
  ULONG ResponseIesLength;
  UCHAR Reassociation;        // optional
  UCHAR P2pAssociationStatus;  // optional
  PUCHAR DeviceContext;        // optional: the association device context of the request
  ULONG DeviceContextLength;
} WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS;

typedef struct _WDI_U32_PARAMETER {
  ULONG Present;
  ULONG Value;
} WDI_U32_PARAMETER;  // change operation mode, connection quality, packet filter, filter and pattern ids

typedef struct _WDI_LISTEN_STATE_PARAMETERS {
  ULONG Present;
  ULONG ListenState;         // 0 off, 8 passive, 16 discoverable, 24 auto
  WDI_CHANNEL_INFO Channel;  // optional: the listen channel
  ULONG ListenCycleTime;     // optional, ms
  ULONG ListenActiveTime;    // optional, ms
} WDI_LISTEN_STATE_PARAMETERS;

// Action type 1 or 2, packet type 1 to 3.
typedef struct _WDI_PRIVACY_EXEMPTION_ENTRY {
  USHORT EtherType;
  ULONG Action;
  ULONG PacketType;
} WDI_PRIVACY_EXEMPTION_ENTRY;
typedef struct _WDI_PRIVACY_EXEMPTION_PARAMETERS {
  WDI_PRIVACY_EXEMPTION_ENTRY* Entries;
  ULONG EntryCount;
} WDI_PRIVACY_EXEMPTION_PARAMETERS;

// A TKIP key with its two 8-byte MIC keys.
typedef struct _WDI_TKIP_KEY {
  PUCHAR Key;
  ULONG KeyLength;
  PUCHAR MicKeys;
  ULONG MicKeysLength;
} WDI_TKIP_KEY;
// The presence bits follow the optional fields in order: bit 0 the peer address, bit 1 the key id, bit 2 the
// receive sequence counter, bit 3 a CCMP key, bit 4 a TKIP key with its MIC keys, bit 5 a BIP key, bit 6 a plain
// key (such as WEP), bit 7 the cipher algorithm (deletes name none), bit 8 the direction, bit 9 the static flag.
typedef struct _WDI_CIPHER_KEY {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  ULONG KeyId;
  UCHAR ReceiveSequenceCount[6];
  PUCHAR CcmpKey;
  ULONG CcmpKeyLength;
  WDI_TKIP_KEY TkipKey;
  PUCHAR BipKey;
  ULONG BipKeyLength;
  PUCHAR KeyMaterial;  // the plain key
  ULONG KeyMaterialLength;
  ULONG CipherAlgorithm;  // a DOT11 cipher algorithm value
  ULONG Direction;        // 1 receive, 2 transmit, 3 both
  UCHAR IsStatic;
  ULONG KeyType;          // 0 group, 1 pairwise
} WDI_CIPHER_KEY;
#define WDI_CIPHER_KEY_PRESENT_PEER 0x01u
#define WDI_CIPHER_KEY_PRESENT_KEY_ID 0x02u
#define WDI_CIPHER_KEY_PRESENT_RSC 0x04u
#define WDI_CIPHER_KEY_PRESENT_CCMP 0x08u
#define WDI_CIPHER_KEY_PRESENT_TKIP 0x10u
#define WDI_CIPHER_KEY_PRESENT_BIP 0x20u
#define WDI_CIPHER_KEY_PRESENT_PLAIN 0x40u
#define WDI_CIPHER_KEY_PRESENT_ALGORITHM 0x80u
#define WDI_CIPHER_KEY_PRESENT_DIRECTION 0x100u
#define WDI_CIPHER_KEY_PRESENT_STATIC 0x200u
typedef struct _WDI_CIPHER_KEYS_PARAMETERS {
  WDI_CIPHER_KEY* Keys;
  ULONG KeyCount;
} WDI_CIPHER_KEYS_PARAMETERS;  // add and delete

typedef struct _WDI_DEFAULT_KEY_ID_PARAMETERS {
  ULONG Present;
  ULONG KeyId;
  UCHAR PeerMacAddress[6];  // optional
} WDI_DEFAULT_KEY_ID_PARAMETERS;



// An authentication and cipher pair of the platform's 802.11 algorithm numbers.
typedef struct _WDI_AUTH_CIPHER_PAIR {
  ULONG Authentication;
  ULONG Cipher;
} WDI_AUTH_CIPHER_PAIR;

// One network of the platform's preferred-network list: its SSID, the authentication/cipher pairs it accepts
// (optional) and the channels it was last seen on (optional).
typedef struct _WDI_NLO_NETWORK {
  ULONG Present;  // bit 1 pairs, bit 2 channel hints
  PUCHAR Ssid;
  ULONG SsidLength;
  WDI_AUTH_CIPHER_PAIR* Pairs;
  ULONG PairCount;
  PULONG ChannelHints;
  ULONG ChannelHintCount;
} WDI_NLO_NETWORK;
#define WDI_NLO_NETWORK_PAIRS_PRESENT 0x2u
#define WDI_NLO_NETWORK_HINTS_PRESENT 0x4u
#define WDI_NLO_FLAG_ENABLE 0x1u
#define WDI_NLO_MAX_NETWORKS 64u
typedef struct _WDI_NLO_PARAMETERS {
  ULONG Present;
  ULONG Flags;  // bit 0: offload the list (clear: remove it)
  WDI_NLO_NETWORK* Networks;
  ULONG NetworkCount;
  ULONG ScanMode;
  ULONG FastScanPeriod;      // s
  ULONG FastScanIterations;
  ULONG SlowScanPeriod;      // s
  ULONG DelayStartTime;      // the platform's units
} WDI_NLO_PARAMETERS;
// Present bits of the scan mode, the two periods, the iterations and the start delay.
#define WDI_NLO_SCAN_SETTINGS_PRESENT 0x7Cu

typedef struct _WDI_RECEIVE_COALESCING_PARAMETERS {
  ULONG Present;
  ULONG FilterId;
  ULONG PacketFilter;
  ULONG CoalescingDelay;
  PUCHAR Fields;
  ULONG FieldsLength;
} WDI_RECEIVE_COALESCING_PARAMETERS;

typedef struct _WDI_MATCH_COUNT_PARAMETERS {
  ULONG Present;
  ULONG FilterId;
  ULONGLONG MatchCount;  // optional: the answer's, 64 bits
} WDI_MATCH_COUNT_PARAMETERS;

typedef struct _WDI_PEER_REASON_PARAMETERS {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  ULONG Reason;
  PUCHAR DeauthFrame;  // optional: the last deauthentication frame's body
  ULONG DeauthFrameLength;
  PUCHAR DisassociationFrame;  // optional: the last disassociation frame's body
  ULONG DisassociationFrameLength;
} WDI_DISASSOCIATION_PARAMETERS;

// A station's (re)association request the access point leaves to the platform: its body, and the driver's
// association device context, which the platform hands back with its decision.
typedef struct _WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  PUCHAR RequestFrame;
  ULONG RequestFrameLength;
  UCHAR Reassociation;
  PUCHAR DeviceContext;  // optional
  ULONG DeviceContextLength;
} WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS;

// The access point's response went on the air: what the association device context recorded, the response and
// beacon bodies and the active PHY type.
typedef struct _WDI_AP_ASSOCIATION_RESPONSE_COMPLETE_PARAMETERS {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  UCHAR ReassociationRequest;
  UCHAR ReassociationResponse;
  ULONG AuthAlgorithm;
  ULONG UnicastCipher;
  ULONG MulticastCipher;
  PUCHAR ResponseFrame;  // optional
  ULONG ResponseFrameLength;
  PUCHAR BeaconFrame;  // optional
  ULONG BeaconFrameLength;
  PULONG ActivePhyTypes;  // optional
  ULONG ActivePhyTypeCount;
} WDI_AP_ASSOCIATION_RESPONSE_COMPLETE_PARAMETERS;

// The wake reason; optional: bit 1 the wake packet, bit 2 the id of the pattern that matched, bit 3 the packet's
// payload type (3: the received 802.11 frame).
typedef struct _WDI_WAKE_REASON_PARAMETERS {
  ULONG Present;
  ULONG Reason;
  PUCHAR Payload;
  ULONG PayloadLength;
  ULONG PatternId;
  ULONG PayloadType;
} WDI_WAKE_REASON_PARAMETERS;
#define WDI_WAKE_PAYLOAD_PRESENT 0x2u
#define WDI_WAKE_PATTERN_ID_PRESENT 0x4u
#define WDI_WAKE_PAYLOAD_TYPE_PRESENT 0x8u

typedef struct _WDI_TKIP_MIC_FAILURE_PARAMETERS {
  ULONG Present;
  ULONG KeyId;
  UCHAR PeerMacAddress[6];
  UCHAR DefaultKey;
} WDI_TKIP_MIC_FAILURE_PARAMETERS;

// The port's automatic power-save state: whether it is on, and the state record behind it (optional): the mode
// (4 Wi-Fi Direct, 3 other ports, 5 not in power save, 0 automatic power management off), the sleep value twice,
// the beacon interval, two bytes of the station record, the milliseconds since the adapter was allocated and the
// length of the last low-power period.
typedef struct _WDI_AUTO_POWER_SAVE_STATE {
  ULONG Mode;
  ULONG SleepValue[2];
  ULONG BeaconInterval;
  UCHAR StationState[2];
  UCHAR Reserved[2];
  ULONGLONG MsSinceAllocation;
  ULONG LastLowPowerMs;
} WDI_AUTO_POWER_SAVE_STATE;
typedef struct _WDI_AUTO_POWER_SAVE_PARAMETERS {
  ULONG Present;
  UCHAR Enabled;
  WDI_AUTO_POWER_SAVE_STATE State;  // optional
} WDI_AUTO_POWER_SAVE_PARAMETERS;

// The connection-quality hint and its two limits (the longest off-channel time and the roam threshold).
typedef struct _WDI_CONNECTION_QUALITY_PARAMETERS {
  ULONG Present;
  ULONG Quality;
  UCHAR Limits[2];  // optional: maximum off-channel time, roam threshold
} WDI_CONNECTION_QUALITY_PARAMETERS;

// Checksum offload settings of the platform: per kind (IPv4 header, TCP over IPv4, UDP over IPv4, TCP over IPv6,
// UDP over IPv6) 0 no change, 1 off both ways, 2 transmit only, 3 receive only, 4 both; and the encapsulation.
#define WDI_CHECKSUM_KINDS 5u
typedef struct _WDI_TCP_OFFLOAD_PARAMETERS {
  ULONG Present;
  UCHAR Settings[WDI_CHECKSUM_KINDS];
  UCHAR Encapsulation;
} WDI_TCP_OFFLOAD_PARAMETERS;

// One direction of checksum offload as the adapter reports it: the encapsulation and the flags 1 on, 2 off (0 not
// reported); the IPv6 record leaves IpChecksum 0.
typedef struct _WDI_CHECKSUM_OFFLOAD {
  ULONG Encapsulation;
  UCHAR IpOptions;
  UCHAR TcpOptions;
  UCHAR TcpChecksum;
  UCHAR UdpChecksum;
  UCHAR IpChecksum;
  UCHAR Reserved[3];
} WDI_CHECKSUM_OFFLOAD;
// The TCP offload capabilities (also the task-offload current configuration): checksum offload per direction and
// the large-send offloads (all 0 here: encapsulation, maximum size, minimum segment count, flags).
typedef struct _WDI_TCP_OFFLOAD_CAPABILITIES {
  ULONG Present;
  WDI_CHECKSUM_OFFLOAD Ipv4Transmit;
  WDI_CHECKSUM_OFFLOAD Ipv4Receive;
  WDI_CHECKSUM_OFFLOAD Ipv6Transmit;
  WDI_CHECKSUM_OFFLOAD Ipv6Receive;
  ULONG LargeSendOffload[4];  // optional
} WDI_TCP_OFFLOAD_CAPABILITIES;

// The task-offload current configuration: the TCP offload capabilities in one container.
typedef struct _WDI_TCP_OFFLOAD_CAPABILITIES_MESSAGE {
  WDI_TCP_OFFLOAD_CAPABILITIES Capabilities;
} WDI_TCP_OFFLOAD_CAPABILITIES_MESSAGE;

// The association parameters: the PMKID cache entries the station may use.
typedef struct _WDI_PMKID_ENTRY {
  ULONG Present;
  UCHAR Bssid[6];
  UCHAR Pmkid[16];
} WDI_PMKID_ENTRY;
typedef struct _WDI_ASSOCIATION_PARAMETERS {
  WDI_PMKID_ENTRY* Entries;
  ULONG EntryCount;
} WDI_ASSOCIATION_PARAMETERS;

// ----- Adapter capabilities -----------------------------------------------------------------------------------------
// The interface attributes' fixed part, in the order the adapter reports it; fields named by position are constants
// of the answer.
typedef struct _WDI_INTERFACE_ATTRIBUTES_FIXED {
  ULONG Word0;                // 0
  ULONG MtuSize;              // 1500
  ULONG MaxMulticastListSize; // 32
  USHORT BackfillSize;        // 64
  UCHAR MacAddress[6];
  ULONG MaxTransmitRate;      // bits per second
  ULONG MaxReceiveRate;
  UCHAR HardwareRadioState;
  UCHAR SoftwareRadioState;
  UCHAR PlrSupported;
  UCHAR Byte3;                // 0
  UCHAR ActionFramesSupported;
  UCHAR NumRxStreams;
  UCHAR NumTxStreams;
  UCHAR NumChannels;
  UCHAR AntennaDiversity;
  UCHAR Byte9;                // 1
  UCHAR MacRandomizationSupported;
  UCHAR RandomMacMask[6];
  ULONG Word1;                // 1
  UCHAR Byte10;               // 0
  UCHAR RadioFlag;            // 1 when the radio's mirrored flag byte is set
  UCHAR Byte11;               // 1
  UCHAR Byte12;               // 0
  UCHAR Byte13;               // 1
} WDI_INTERFACE_ATTRIBUTES_FIXED;
typedef struct _WDI_INTERFACE_ATTRIBUTES {
  ULONG Present;
  WDI_INTERFACE_ATTRIBUTES_FIXED Fixed;
  PUCHAR FirmwareVersion;     // optional: the text and its terminator
  ULONG FirmwareVersionLength;
} WDI_INTERFACE_ATTRIBUTES;


typedef struct _WDI_STATION_ATTRIBUTES_FIXED {
  ULONG Words[4];             // 6, 8, 1, 4
  ULONG KeyMappingTableSize;
  ULONG DefaultKeyTableSize;
  ULONG MaxWepKeyLength;      // 13 with WEP, else 0
  ULONG Word32;               // 32
  UCHAR WmmSupported;
  UCHAR Byte1;                // 1
  ULONG Word128;              // 128
  UCHAR Bytes[4];             // 1, 1, 0, 0
  UCHAR HessidConnection;
} WDI_STATION_ATTRIBUTES_FIXED;
// Present bit 0 unicast pairs, bit 1 multicast pairs, bit 2 management-frame-protection pairs.
typedef struct _WDI_STATION_ATTRIBUTES {
  ULONG Present;
  WDI_AUTH_CIPHER_PAIR* UnicastPairs;
  ULONG UnicastPairCount;
  WDI_AUTH_CIPHER_PAIR* MulticastPairs;
  ULONG MulticastPairCount;
  WDI_AUTH_CIPHER_PAIR* MfpPairs;
  ULONG MfpPairCount;
  WDI_STATION_ATTRIBUTES_FIXED Fixed;
} WDI_STATION_ATTRIBUTES;

typedef struct _WDI_AP_ATTRIBUTES_FIXED {
  ULONG Words[4];             // 4, 1, 4, 128
  ULONG KeyMappingTableSize;
  ULONG DefaultKeyTableSize;
  ULONG MaxWepKeyLength;
  UCHAR Byte0;                // 0
} WDI_AP_ATTRIBUTES_FIXED;
typedef struct _WDI_AP_ATTRIBUTES {
  ULONG Present;
  WDI_AUTH_CIPHER_PAIR* UnicastPairs;
  ULONG UnicastPairCount;
  WDI_AUTH_CIPHER_PAIR* MulticastPairs;
  ULONG MulticastPairCount;
  WDI_AP_ATTRIBUTES_FIXED Fixed;
} WDI_AP_ATTRIBUTES;

// The Wi-Fi Direct capabilities of the adapter: the fixed fields in the attribute's order, then the interface
// addresses the roles may take (6 bytes each).
#pragma pack(push, 1)
typedef struct _WDI_P2P_CAPABILITIES_FIXED {
  UCHAR ConcurrentGOCount;
  UCHAR ConcurrentClientCount;
  ULONG WPSVersionSupport;
  UCHAR ServiceDiscoverySupported;
  UCHAR ServiceNameDiscoverySupported;
  UCHAR ServiceInformationDiscoverySupported;
  ULONG ServiceNameAdvertisementsMaxBytes;
  ULONG ServiceInformationAdvertisementsMaxBytes;
  UCHAR BackgroundDiscoverySupported;
  UCHAR ClientDiscoverabilitySupported;
  UCHAR InfrastructureManagementSupported;
  UCHAR DeviceLimitedDiscoverabilitySupported;
  UCHAR DeviceAddress[6];
  ULONG DiscoveryFilterListSize;
  UCHAR GOClientTableSize;
  ULONG MaxVendorSpecificExtensionIESize;
  UCHAR PassiveAvailabilityListenStateSupported;
} WDI_P2P_CAPABILITIES_FIXED;
#pragma pack(pop)
typedef struct _WDI_P2P_CAPABILITIES {
  ULONG Present;
  WDI_P2P_CAPABILITIES_FIXED Fixed;
  PUCHAR InterfaceAddresses;
  ULONG InterfaceAddressCount;
} WDI_P2P_CAPABILITIES;

// A channel of a band: its IEEE number and frequency (MHz).
typedef struct _WDI_CHANNEL_MAPPING {
  ULONG ChannelNumber;
  ULONG Frequency;
} WDI_CHANNEL_MAPPING;
typedef struct _WDI_BAND_INFO {
  ULONG Present;
  ULONG BandId;               // 1 2.4 GHz, 2 5 GHz
  UCHAR RadioOn;
  PULONG PhyTypes;
  ULONG PhyTypeCount;
  WDI_CHANNEL_MAPPING* Channels;
  ULONG ChannelCount;
  PULONG ChannelWidths;       // MHz
  ULONG ChannelWidthCount;
} WDI_BAND_INFO;

// A data rate of a PHY: {10, rate in 500-kb/s units}.
typedef struct _WDI_DATA_RATE {
  USHORT Flags;
  USHORT Rate;
} WDI_DATA_RATE;
typedef struct _WDI_PHY_INFO_FIXED {
  ULONG PhyType;
  UCHAR Byte0;                // 0
  ULONG RtsThreshold;
  ULONG Word1;                // 1
  ULONG DiversitySupport;     // 3 dynamic, 2 none
  UCHAR TxPowerLevelsPresent; // 1
  UCHAR DataRatesPresent;     // 1
} WDI_PHY_INFO_FIXED;
typedef struct _WDI_PHY_INFO {
  ULONG Present;
  WDI_PHY_INFO_FIXED Fixed;
  PULONG TxPowerLevels;
  ULONG TxPowerLevelCount;
  WDI_DATA_RATE* DataRates;
  ULONG DataRateCount;
} WDI_PHY_INFO;

// The adapter capabilities. The Present word is the answer's presence word: 0x1 the leading words, 0x2 access-point
// attributes, 0x4 the six P2P bytes, 0x8 Wi-Fi Direct attributes, 0x10 data-path capabilities, 0x20 bands,
// 0x40 PHYs, 0x80 power-management capabilities, 0x100 country strings, 0x200 receive-coalescing capabilities,
// 0x400 TCP offload capabilities. The interface and station attributes are always there.
#define WDI_PM_CAPABILITY_WORDS 14u
typedef struct _WDI_ADAPTER_CAPABILITIES {
  ULONG Present;
  ULONG LeadingWords[2];               // flags (bit 0), 4096
  WDI_AP_ATTRIBUTES ApAttributes;
  UCHAR P2pBytes[6];                   // 1, v, 1, v, 2, v
  WDI_P2P_CAPABILITIES WfdAttributes;  // the Wi-Fi Direct capabilities
  UCHAR DataPathCapabilities[24];      // the data path's record
  WDI_BAND_INFO* Bands;
  ULONG BandCount;
  WDI_PHY_INFO* Phys;
  ULONG PhyCount;
  ULONG PmCapabilities[WDI_PM_CAPABILITY_WORDS];
  PUCHAR CountryStrings;               // 3 bytes each
  ULONG CountryStringCount;
  PUCHAR RxCoalescingCapabilities;     // as the NIC layer's builder encodes them
  ULONG RxCoalescingCapabilitiesLength;
  WDI_TCP_OFFLOAD_CAPABILITIES TcpOffload;
  WDI_INTERFACE_ATTRIBUTES Interface;
  WDI_STATION_ATTRIBUTES Station;
} WDI_ADAPTER_CAPABILITIES;


// One bitmap wake pattern in the platform's Ethernet form: its id, the bit mask (one bit per pattern byte, least
// significant first) and the pattern bytes.
typedef struct _WDI_WOL_PATTERN {
  ULONG Present;
  ULONG PatternId;
  PUCHAR Mask;
  ULONG MaskLength;
  PUCHAR Pattern;
  ULONG PatternLength;
} WDI_WOL_PATTERN;
// The wake patterns to add; optional parts: bit 0 the bitmap patterns, bit 1 the magic-packet request (its id),
// bit 4 the EAPOL request-identity request (its id).
typedef struct _WDI_WOL_PATTERN_PARAMETERS {
  ULONG Present;
  WDI_WOL_PATTERN* Patterns;
  ULONG PatternCount;
  ULONG MagicPatternId;
  ULONG EapolPatternId;
} WDI_WOL_PATTERN_PARAMETERS;
#define WDI_WOL_BITMAP_PRESENT 0x1u
#define WDI_WOL_MAGIC_PRESENT 0x2u
#define WDI_WOL_EAPOL_PRESENT 0x10u

typedef struct _WDI_MULTICAST_LIST_PARAMETERS {
  PUCHAR Addresses;  // 6 bytes each
  ULONG AddressCount;
} WDI_MULTICAST_LIST_PARAMETERS;

// The power-management protocol offloads (the add property and the get property's answer): one optional part per
// kind, each led by the offload id the platform chose. Presence bits: bit 0 IPv4 ARP, bit 1 IPv6 neighbour
// solicitation, bit 2 802.11 RSN group-key rekey.
typedef struct _WDI_ARP_OFFLOAD {
  ULONG OffloadId;
  UCHAR RemoteIpv4Address[4];
  UCHAR HostIpv4Address[4];
  UCHAR MacAddress[6];
} WDI_ARP_OFFLOAD;
typedef struct _WDI_NS_OFFLOAD {
  ULONG OffloadId;
  UCHAR RemoteIpv6Address[16];
  UCHAR SolicitedNodeIpv6Address[16];
  UCHAR TargetIpv6Address1[16];
  UCHAR TargetIpv6Address2[16];
  UCHAR MacAddress[6];
} WDI_NS_OFFLOAD;
typedef struct _WDI_RSN_REKEY_OFFLOAD {
  ULONG OffloadId;
  ULONGLONG KeyReplayCounter;
  UCHAR Kck[16];
  UCHAR Kek[16];
} WDI_RSN_REKEY_OFFLOAD;
typedef struct _WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS {
  ULONG Present;
  WDI_ARP_OFFLOAD Arp;
  WDI_NS_OFFLOAD Ns;
  WDI_RSN_REKEY_OFFLOAD Rekey;
} WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS;
#define WDI_PM_OFFLOAD_ARP_PRESENT 0x1u
#define WDI_PM_OFFLOAD_NS_PRESENT 0x2u
#define WDI_PM_OFFLOAD_REKEY_PRESENT 0x4u

// Every part optional, presence bits in order: MAC address, threshold, group-owner reset policy, disallowed band
// ids, network-list-offload scan mode.
typedef struct _WDI_ADAPTER_CONFIGURATION_PARAMETERS {
  ULONG Present;
  UCHAR MacAddress[6];
  ULONG Threshold;
  ULONG GoResetPolicy;
  PULONG DisallowedBands;
  ULONG DisallowedBandCount;
  ULONG NloScanMode;
} WDI_ADAPTER_CONFIGURATION_PARAMETERS;

typedef struct _WDI_BLOB_PARAMETERS {
  PUCHAR Data;
  ULONG DataLength;
} WDI_BLOB_PARAMETERS;  // advertisement information, TCP offload, task-offload configuration, P2P attributes

// A Wi-Fi Direct channel: country string, operating class and channel number.
typedef struct _WDI_P2P_CHANNEL {
  ULONG Present;
  UCHAR CountryString[3];
  UCHAR OperatingClass;
  ULONG ChannelNumber;
} WDI_P2P_CHANNEL;

typedef struct _WDI_P2P_GROUP_OPERATING_CHANNEL_PARAMETERS {
  ULONG Present;
  WDI_P2P_CHANNEL Channel;
  ULONG SwitchKind;  // 1 the group came up; 2 and 3 a station or group-owner vap switched channel; 0 other vaps
} WDI_P2P_GROUP_OPERATING_CHANNEL_PARAMETERS;

// ----- Wi-Fi Direct action frames ---------------------------------------------------------------------------------
// WDI frame types of the Wi-Fi Direct action-frame tasks and of received frames.
#define WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST 1u
#define WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE 2u
#define WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM 3u
#define WDI_P2P_ACTION_FRAME_INVITATION_REQUEST 4u
#define WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE 5u
#define WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST 6u
#define WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE 7u

// A group ID: the group owner's device address and the group's SSID.
typedef struct _WDI_P2P_GROUP_ID {
  ULONG Present;
  UCHAR DeviceAddress[6];
  PUCHAR Ssid;
  ULONG SsidLength;  // at most 32
} WDI_P2P_GROUP_ID;

// The service attributes of a provision discovery request or response.
typedef struct _WDI_P2P_SERVICE_ATTRIBUTES {
  ULONG Present;
  UCHAR Status;
  UCHAR IntendedInterfaceAddress[6];
  UCHAR ConnectionCapability;
  ULONG FeatureCapability;
  ULONG AdvertisementId;
  UCHAR ServiceAddress[6];
  ULONG SessionId;
  UCHAR SessionAddress[6];
  USHORT GoConfigTimeout;
  USHORT ClientConfigTimeout;
  UCHAR UsePersistentGroup;
  UCHAR FollowOnProvisionDiscovery;
} WDI_P2P_SERVICE_ATTRIBUTES;

// The device a request goes to, as the platform knows it from discovery. The driver sends on its listen channel;
// the other values travel with the request.
typedef struct _WDI_P2P_TARGET_DEVICE {
  ULONG Present;
  UCHAR DeviceAddress[6];
  PUCHAR BeaconIes;
  ULONG BeaconIesLength;
  PUCHAR ProbeResponseIes;
  ULONG ProbeResponseIesLength;
  ULONG Values[3];
  ULONG ListenChannel;
  ULONG Value;
  ULONGLONG Value64;
  ULONG LastValue;
} WDI_P2P_TARGET_DEVICE;

typedef struct _WDI_P2P_GO_NEGOTIATION_REQUEST_INFO {
  ULONG Present;
  UCHAR GoIntent;  // 0..15
  UCHAR TieBreaker;
  UCHAR GoConfigTimeout;
  UCHAR ClientConfigTimeout;
  UCHAR IntendedInterfaceAddress[6];
  UCHAR GroupCapability;
  ULONG NegotiationChannel;  // optional: overrides the target's listen channel
} WDI_P2P_GO_NEGOTIATION_REQUEST_INFO;

typedef struct _WDI_P2P_INVITATION_REQUEST_INFO {
  ULONG Present;
  UCHAR InvitationFlags;
  UCHAR GoConfigTimeout;
  UCHAR ClientConfigTimeout;
  UCHAR GroupBssid[6];             // optional
  WDI_P2P_CHANNEL OperatingChannel;  // optional
  WDI_P2P_GROUP_ID GroupId;
} WDI_P2P_INVITATION_REQUEST_INFO;

typedef struct _WDI_P2P_PROVISION_DISCOVERY_REQUEST_INFO {
  ULONG Present;
  UCHAR GroupCapability;
  WDI_P2P_GROUP_ID GroupId;                      // optional
  WDI_P2P_SERVICE_ATTRIBUTES ServiceAttributes;  // optional
  WDI_P2P_GROUP_ID PersistentGroupId;            // optional
  PUCHAR SessionInformation;                     // optional
  ULONG SessionInformationLength;
} WDI_P2P_PROVISION_DISCOVERY_REQUEST_INFO, WDI_P2P_PROVISION_DISCOVERY_RESPONSE_INFO;

typedef struct _WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS {
  ULONG Present;
  UCHAR FrameType;  // 1, 4 or 6
  UCHAR PeerDeviceAddress[6];
  UCHAR DialogToken;
  ULONG SendTimeout;
  ULONG PostAckDwellTime;                              // optional
  WDI_P2P_TARGET_DEVICE TargetDevice;                  // optional
  WDI_P2P_GO_NEGOTIATION_REQUEST_INFO GoNegotiation;   // optional: frame type 1
  WDI_P2P_INVITATION_REQUEST_INFO Invitation;          // optional: frame type 4
  WDI_P2P_PROVISION_DISCOVERY_REQUEST_INFO ProvisionDiscovery;  // optional: frame type 6
  PUCHAR VendorIes;                                    // optional
  ULONG VendorIesLength;
} WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS;

typedef struct _WDI_P2P_GO_NEGOTIATION_RESPONSE_INFO {
  ULONG Present;
  UCHAR Status;
  UCHAR GoIntent;
  UCHAR TieBreaker;
  UCHAR GoConfigTimeout;
  UCHAR ClientConfigTimeout;
  UCHAR IntendedInterfaceAddress[6];
  UCHAR GroupCapability;
  WDI_P2P_GROUP_ID GroupId;  // optional
} WDI_P2P_GO_NEGOTIATION_RESPONSE_INFO;

typedef struct _WDI_P2P_GO_NEGOTIATION_CONFIRM_INFO {
  ULONG Present;
  UCHAR Status;
  UCHAR GroupCapability;
  WDI_P2P_GROUP_ID GroupId;                   // optional
  WDI_P2P_CHANNEL OperatingChannel;           // optional
} WDI_P2P_GO_NEGOTIATION_CONFIRM_INFO;

typedef struct _WDI_P2P_INVITATION_RESPONSE_INFO {
  ULONG Present;
  UCHAR Status;
  UCHAR GoConfigTimeout;
  UCHAR ClientConfigTimeout;
  UCHAR GroupBssid[6];               // optional
  WDI_P2P_CHANNEL OperatingChannel;  // optional
} WDI_P2P_INVITATION_RESPONSE_INFO;

typedef struct _WDI_P2P_SEND_RESPONSE_ACTION_FRAME_PARAMETERS {
  ULONG Present;
  UCHAR FrameType;  // 2, 3, 5 or 7
  UCHAR PeerDeviceAddress[6];
  UCHAR DialogToken;
  ULONG SendTimeout;
  ULONG PostAckDwellTime;                                         // optional
  PUCHAR RequestContext;                                          // optional: as P2P_ACTION_FRAME_RECEIVED gave it
  ULONG RequestContextLength;
  WDI_P2P_GO_NEGOTIATION_RESPONSE_INFO GoNegotiationResponse;     // optional: frame type 2
  WDI_P2P_GO_NEGOTIATION_CONFIRM_INFO GoNegotiationConfirm;       // optional: frame type 3
  WDI_P2P_INVITATION_RESPONSE_INFO InvitationResponse;            // optional: frame type 5
  WDI_P2P_PROVISION_DISCOVERY_RESPONSE_INFO ProvisionDiscovery;   // optional: frame type 7
  PUCHAR VendorIes;                                               // optional
  ULONG VendorIesLength;
} WDI_P2P_SEND_RESPONSE_ACTION_FRAME_PARAMETERS;

// P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE and P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE.
typedef struct _WDI_P2P_SEND_ACTION_FRAME_COMPLETE_PARAMETERS {
  ULONG Present;
  UCHAR PeerDeviceAddress[6];
  UCHAR DialogToken;
  PUCHAR Frame;  // optional: the elements of the frame sent
  ULONG FrameLength;
} WDI_P2P_SEND_ACTION_FRAME_COMPLETE_PARAMETERS;

typedef struct _WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS {
  ULONG Present;
  UCHAR FrameType;  // WDI frame type 1..7
  UCHAR DialogToken;
  UCHAR PeerDeviceAddress[6];
  PUCHAR Ies;  // optional
  ULONG IesLength;
  PUCHAR RequestContext;  // optional: handed back in the response task
  ULONG RequestContextLength;
} WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS;

// One operating class of a P2P channel list with its channels.
typedef struct _WDI_P2P_CHANNEL_LIST_ENTRY {
  ULONG Present;
  UCHAR OperatingClass;
  PULONG Channels;
  ULONG ChannelCount;
} WDI_P2P_CHANNEL_LIST_ENTRY;

typedef struct _WDI_P2P_CHANNEL_LIST {
  ULONG Present;
  UCHAR CountryString[3];
  WDI_P2P_CHANNEL_LIST_ENTRY* Entries;
  ULONG EntryCount;
} WDI_P2P_CHANNEL_LIST;

typedef struct _WDI_P2P_OPERATING_CHANNEL_ATTRIBUTES_PARAMETERS {
  ULONG Present;
  WDI_P2P_CHANNEL OperatingChannel;
  WDI_P2P_CHANNEL_LIST ChannelList;
  WDI_P2P_CHANNEL ListenChannel;
} WDI_P2P_OPERATING_CHANNEL_ATTRIBUTES_PARAMETERS;

typedef struct _WDI_ASSOCIATION_RESULT_PARAMETERS {
  ULONG Present;
  UCHAR PeerMacAddress[6];
  ULONG AssociationStatus;
  PUCHAR BeaconIes;
  ULONG BeaconIesLength;
  PUCHAR RequestFrame;
  ULONG RequestFrameLength;
  PUCHAR ResponseFrame;
  ULONG ResponseFrameLength;
  ULONG AuthAlgorithm;    // optional
  ULONG UnicastCipher;    // optional
  ULONG MulticastCipher;  // optional
  // Optional, each with its own present bit (rows 8 to 18).
  ULONG StatusCode;  // the 802.11 status code of the response
  ULONG MulticastMgmtCipher;
  UCHAR FourAddressSupported;
  UCHAR PortAuthorized;
  UCHAR QosProtocolFlags;
  ULONG DsInfo;
  UCHAR Reassociation;
  ULONG ComebackTime;
  ULONG BandId;
  PUCHAR AuthResponseFrame;
  ULONG AuthResponseFrameLength;
  PULONG ActivePhyTypes;
  ULONG ActivePhyTypeCount;
} WDI_ASSOCIATION_RESULT_PARAMETERS;

// ----- Wi-Fi Direct advertisement -------------------------------------------------------------------------------
#define WDI_MAX_DEVICE_NAME_LENGTH 32u
#define WDI_MAX_SERVICE_NAME_LENGTH 255u
#define WDI_MAX_SECONDARY_DEVICE_TYPES 255u

typedef struct _WDI_P2P_ADDITIONAL_IES {
  ULONG Present;  // bit 0 beacon, bit 1 probe response, bit 2 probe request
  PUCHAR BeaconIes;
  ULONG BeaconIesLength;
  PUCHAR ProbeResponseIes;
  ULONG ProbeResponseIesLength;
  PUCHAR ProbeRequestIes;
  ULONG ProbeRequestIesLength;
} WDI_P2P_ADDITIONAL_IES;

// A device type as the platform gives it (host order); the P2P attribute form is big-endian.
typedef struct _WDI_P2P_DEVICE_TYPE {
  USHORT CategoryId;
  UCHAR Oui[4];
  USHORT SubCategoryId;
} WDI_P2P_DEVICE_TYPE;

typedef struct _WDI_P2P_DEVICE_INFO {
  ULONG Present;
  UCHAR DeviceAddress[6];
  USHORT ConfigMethods;  // WPS configuration methods
  WDI_P2P_DEVICE_TYPE PrimaryDeviceType;
  PUCHAR DeviceName;
  ULONG DeviceNameLength;
} WDI_P2P_DEVICE_INFO;

typedef struct _WDI_P2P_DEVICE_CAPABILITY {
  ULONG Present;
  UCHAR DeviceCapabilityBitmap;
  ULONG SecondValue;
} WDI_P2P_DEVICE_CAPABILITY;

typedef struct _WDI_P2P_GO_CAPABILITY {
  ULONG Present;
  UCHAR GroupCapabilityBitmap;
  ULONG uMaximumGroupLimit;
} WDI_P2P_GO_CAPABILITY;

typedef struct _WDI_P2P_SECONDARY_DEVICE_TYPES {
  WDI_P2P_DEVICE_TYPE* Types;
  ULONG Count;
} WDI_P2P_SECONDARY_DEVICE_TYPES;

typedef struct _WDI_P2P_SERVICE_ENTRY {
  ULONG Present;
  PUCHAR Name;
  ULONG NameLength;
  UCHAR NameHash[6];
  PUCHAR ServiceInformation;  // optional
  ULONG ServiceInformationLength;
  ULONG AdvertisementId;
  USHORT ConfigMethods;
} WDI_P2P_SERVICE_ENTRY;

typedef struct _WDI_P2P_SERVICE_PREFIX_ENTRY {
  ULONG Present;
  PUCHAR Name;
  ULONG NameLength;
  UCHAR NameHash[6];
} WDI_P2P_SERVICE_PREFIX_ENTRY;

// The lists may be present and empty: an empty list clears what the device advertised.
typedef struct _WDI_P2P_SERVICE_LIST {
  WDI_P2P_SERVICE_ENTRY* Entries;
  ULONG Count;
} WDI_P2P_SERVICE_LIST;

typedef struct _WDI_P2P_SERVICE_PREFIX_LIST {
  WDI_P2P_SERVICE_PREFIX_ENTRY* Entries;
  ULONG Count;
} WDI_P2P_SERVICE_PREFIX_LIST;

typedef struct _WDI_P2P_ADVERTISED_SERVICES {
  ULONG Present;  // bit 0 the service list, bit 1 the service-name prefixes
  WDI_P2P_SERVICE_LIST Services;
  WDI_P2P_SERVICE_PREFIX_LIST Prefixes;
} WDI_P2P_ADVERTISED_SERVICES;

typedef struct _WDI_ADVERTISEMENT_PARAMETERS {
  ULONG Present;  // bit 0 additional IEs, 1 device information, 2 device capability, 3 group-owner capability,
                  // 4 secondary device types, 5 advertised services
  WDI_P2P_ADDITIONAL_IES AdditionalIes;
  WDI_P2P_DEVICE_INFO DeviceInfo;
  WDI_P2P_DEVICE_CAPABILITY DeviceCapability;
  WDI_P2P_GO_CAPABILITY GroupOwnerCapability;
  WDI_P2P_SECONDARY_DEVICE_TYPES SecondaryDeviceTypes;
  WDI_P2P_ADVERTISED_SERVICES AdvertisedServices;
} WDI_ADVERTISEMENT_PARAMETERS;

typedef struct _WDI_DIALOG_TOKEN_PARAMETERS {
  ULONG Present;
  UCHAR DialogToken;
} WDI_DIALOG_TOKEN_PARAMETERS;

typedef struct _WDI_BACKGROUND_DISCOVERY_PARAMETERS {
  ULONG Present;  // bit 0 channel lists, bit 1 device filters, bit 2 service-name hashes, bit 3 vendor IEs
  WDI_P2P_CHANNEL_GROUP* ChannelGroups;
  ULONG ChannelGroupCount;
  PUCHAR DeviceFilters;  // 6-byte device addresses
  ULONG DeviceFilterCount;
  PUCHAR ServiceNameHashes;  // 6 bytes each
  ULONG ServiceNameHashCount;
  PUCHAR VendorIes;
  ULONG VendorIesLength;
  ULONG DiscoverType;
  ULONG ServiceDiscoveryType;
  ULONG DeviceVisibilityTimeout;  // ms
} WDI_BACKGROUND_DISCOVERY_PARAMETERS;

// The platform's answer to an FT-association-parameters-needed indication: its status for the request (a failure
// makes the station give up the reassociation), the target BSSID and the elements of the FT reassociation request
// (mobility domain, fast transition, RSN).
typedef struct _WDI_FT_PARAMETERS {
  ULONG Present;
  ULONG Status;
  UCHAR Bssid[6];
  PUCHAR MobilityDomainIe;
  ULONG MobilityDomainIeLength;
  PUCHAR FastTransitionIe;
  ULONG FastTransitionIeLength;
  PUCHAR RsnIe;
  ULONG RsnIeLength;
} WDI_FT_PARAMETERS;

typedef struct _WDI_NEIGHBOR_ENTRY {
  ULONG Present;
  UCHAR Bssid[6];
  ULONG ChannelNumber;
} WDI_NEIGHBOR_ENTRY;
typedef struct _WDI_NEIGHBOR_REPORT_PARAMETERS {
  WDI_NEIGHBOR_ENTRY* Entries;
  ULONG EntryCount;
} WDI_NEIGHBOR_REPORT_PARAMETERS;

typedef struct _WDI_FT_CANDIDATE {
  ULONG Present;
  UCHAR Bssid[6];
  PUCHAR MobilityDomainIe;
  ULONG MobilityDomainIeLength;
} WDI_FT_CANDIDATE;
// The target's BSSID and, when the station kept them, the bodies of the FT authentication request and response.
#define WDI_FT_PRESENT_AUTH_REQUEST 0x2u
#define WDI_FT_PRESENT_AUTH_RESPONSE 0x4u
typedef struct _WDI_FT_ASSOC_PARAMS_NEEDED_PARAMETERS {
  ULONG Present;
  WDI_FT_CANDIDATE* Candidates;
  ULONG CandidateCount;
  PUCHAR AuthRequest;
  ULONG AuthRequestLength;
  PUCHAR AuthResponse;
  ULONG AuthResponseLength;
} WDI_FT_ASSOC_PARAMS_NEEDED_PARAMETERS;

// The get-statistics answer: MAC statistics entries (an address and 13 counters) and PHY statistics entries (the
// PHY type and 18 counters).
#define WDI_MAC_STATISTICS_COUNTERS 13u
#define WDI_PHY_STATISTICS_COUNTERS 18u
typedef struct _WDI_MAC_STATISTICS {
  ULONG Present;
  UCHAR MacAddress[6];
  ULONGLONG Counters[WDI_MAC_STATISTICS_COUNTERS];
} WDI_MAC_STATISTICS;
typedef struct _WDI_PHY_STATISTICS {
  ULONG Present;
  ULONG PhyType;
  ULONGLONG Counters[WDI_PHY_STATISTICS_COUNTERS];
} WDI_PHY_STATISTICS;
typedef struct _WDI_STATISTICS_PARAMETERS {
  WDI_MAC_STATISTICS* MacStatistics;
  ULONG MacStatisticsCount;
  WDI_PHY_STATISTICS* PhyStatistics;
  ULONG PhyStatisticsCount;
} WDI_STATISTICS_PARAMETERS;

// Wi-Fi Direct WPS on a port's vap (1 on).
typedef struct _WDI_WPS_ENABLED_PARAMETERS {
  ULONG Present;
  UCHAR WpsEnabled;
} WDI_WPS_ENABLED_PARAMETERS;

// The two encapsulation-offload switches (1 on).
typedef struct _WDI_ENCAPSULATION_OFFLOAD_PARAMETERS {
  ULONG Present;
  UCHAR FirstSwitch;
  UCHAR SecondSwitch;
} WDI_ENCAPSULATION_OFFLOAD_PARAMETERS;
