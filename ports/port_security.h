// Port security: the platform's 802.11 security values (authentication and cipher algorithms, key structures of
// the WDI key properties and of the NDIS key-mapping OID) turned into the 802.11 core's settings and keys, the
// conversions back for association results, and the association-result and MIC-failure indications.
#pragma once

#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"

// DOT11 cipher algorithm values.
#define DOT11_CIPHER_ALGO_NONE 0x00000000u
#define DOT11_CIPHER_ALGO_WEP40 0x00000001u
#define DOT11_CIPHER_ALGO_TKIP 0x00000002u
#define DOT11_CIPHER_ALGO_CCMP 0x00000004u
#define DOT11_CIPHER_ALGO_WEP104 0x00000005u
#define DOT11_CIPHER_ALGO_BIP 0x00000006u
#define DOT11_CIPHER_ALGO_WPA_USE_GROUP 0x00000100u
#define DOT11_CIPHER_ALGO_WEP 0x00000101u
#define DOT11_CIPHER_ALGO_IHV_START 0x80000000u
#define WAPI_CIPHER_ALGO_SMS4 0x80000003u
#define DOT11_CIPHER_ALGO_IHV_CCMP 0x80000004u
// DOT11 authentication algorithm values.
#define DOT11_AUTH_ALGO_80211_OPEN 1u
#define DOT11_AUTH_ALGO_80211_SHARED_KEY 2u
#define DOT11_AUTH_ALGO_WPA 3u
#define DOT11_AUTH_ALGO_WPA_PSK 4u
#define DOT11_AUTH_ALGO_WPA_NONE 5u
#define DOT11_AUTH_ALGO_RSNA 6u
#define DOT11_AUTH_ALGO_RSNA_PSK 7u
#define DOT11_AUTH_ALGO_CCKM 0x80000001u
#define DOT11_AUTH_ALGO_WAPI 0x80000002u
#define DOT11_AUTH_ALGO_RSNA_SHA256 0x80000003u
#define DOT11_AUTH_ALGO_RSNA_PSK_SHA256 0x80000004u

// The one-entry key index of a pairwise (key-mapping) key.
#define PORT_PAIRWISE_KEY_INDEX 0xFFFFu
// The NDIS key-mapping entry: the fixed part before the key bytes.
#define PORT_KEY_MAPPING_HEADER 20u

NDIS_STATUS PortMapCipherAlgorithm(ULONG Algorithm, PULONG CipherIndex);
PCSTR PortCipherAlgorithmName(ULONG Algorithm);
NDIS_STATUS PortIsCipherSupported(PMP_PORT Port, ULONG Algorithm);

NDIS_STATUS Port11SetEnabledAuthenticationAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count);
NDIS_STATUS Port11SetEnabledUnicastCipherAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count);
NDIS_STATUS Port11SetEnabledMulticastCipherAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count);
// The multicast cipher list of the NDIS OID with its entry counters (entries read, the list's total).
NDIS_STATUS PortSetCipherAlgorithmPair(PMP_PORT Port, const ULONG* Algorithms, ULONG Entries, ULONG TotalEntries);
// The NDIS cipher-list form: a 4-byte header, the number of entries, the total number, then the entries.
NDIS_STATUS Port11SetMulticastCipherList(PMP_PORT Port, const VOID* CipherList, PULONG BytesRead);
NDIS_STATUS PortSetEncryption(PMP_PORT Port, BOOLEAN Unicast, ULONG Algorithm);
NDIS_STATUS Port11SetCipherDefaultKeyID(PMP_PORT Port, ULONG KeyId);
NDIS_STATUS Port11SetCipherKeyMappingKey(PMP_PORT Port, const UCHAR* Keys, ULONG Length);
// Delete 0 installs the key, 1 removes it.
NDIS_STATUS Port11WdiSetCipherKey(PMP_PORT Port, const WDI_CIPHER_KEY* Key, BOOLEAN Delete);
// SequenceCounter: 6 bytes or null. Direction: the DOT11 direction (1 receive, 2 transmit, 3 both).
NDIS_STATUS PortSetCipherKey(PMP_PORT Port, const UCHAR* PeerAddress, ULONG KeyIndex, ULONG Direction, BOOLEAN IsStatic,
                             ULONG Algorithm, const UCHAR* SequenceCounter, ULONG KeyLength, const UCHAR* KeyData);
NDIS_STATUS PortDeleteCipherKey(PMP_PORT Port, ULONG KeyIndex, const UCHAR* PeerAddress);
NDIS_STATUS PortWdiGetCipherKeyData(PMP_PORT Port, const WDI_CIPHER_KEY* Key, ULONG Algorithm, const UCHAR** KeyData,
                                    PULONG KeyLength, const UCHAR** MicData, PULONG MicLength);
NDIS_STATUS Port11SetExcludeUnencrypted(PMP_PORT Port, BOOLEAN Exclude);
NDIS_STATUS Port11SetMgmtFrameProtectionLater(PMP_PORT Port, ULONG MfpValue);
// Entries of the 802.11 core's privacy-exemption form.
NDIS_STATUS Port11SetPrivacyExemptionList(PMP_PORT Port, const UCHAR* List, ULONG Count);
ULONG PortGetDot11AuthAlgorithm(PMP_PORT Port);
ULONG PortGetDot11UnicastCipher(PMP_PORT Port);
VOID Port11IndicateAssociationResult(PMP_PORT Port, NDIS_STATUS Status, BOOLEAN IsRoam);
// The same for the task `Attempt` names (its request id and header), once: a task refused before it took over the
// port's attempt answers with its own.
struct _MP_PORT_ASSOC_ATTEMPT;
VOID Port11IndicateAttemptResult(PMP_PORT Port, struct _MP_PORT_ASSOC_ATTEMPT* Attempt, NDIS_STATUS Status,
                                 BOOLEAN IsRoam);
// FrameHeader: the received frame's 802.11 header (the transmitter address at bytes 10 to 15).
VOID Port11WdiIndicateMicFail(PMP_PORT Port, const UCHAR* FrameHeader, ULONG KeyId, BOOLEAN IsDefaultKey);
