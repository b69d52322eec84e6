// The platform's IP helper as the driver uses it: registration for unicast IP address changes and its cancel, the
// unicast address entry and table queries and the interface query.
#pragma once

#include "platform/kernel/kernel.h"

typedef USHORT ADDRESS_FAMILY;
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

typedef enum _MIB_NOTIFICATION_TYPE {
  MibParameterNotification = 0,
  MibAddInstance = 1,
  MibDeleteInstance = 2,
  MibInitialNotification = 3,
} MIB_NOTIFICATION_TYPE;

typedef union _NET_LUID {
  ULONG64 Value;
} NET_LUID;

// Duplicate address detection states of an address.
typedef enum _NL_DAD_STATE {
  IpDadStateInvalid = 0,
  IpDadStateTentative = 1,
  IpDadStateDuplicate = 2,
  IpDadStateDeprecated = 3,
  IpDadStatePreferred = 4,
} NL_DAD_STATE;

// The part of a unicast address row used here: the family, the address bytes (4 for IPv4, 16 for IPv6), the
// interface's LUID and index, and the address's duplicate-address-detection state.
typedef struct _MIB_UNICASTIPADDRESS_ROW {
  ADDRESS_FAMILY Family;
  UCHAR Address[16];
  NET_LUID InterfaceLuid;
  ULONG InterfaceIndex;
  NL_DAD_STATE DadState;
} MIB_UNICASTIPADDRESS_ROW, *PMIB_UNICASTIPADDRESS_ROW;

typedef struct _MIB_UNICASTIPADDRESS_TABLE {
  ULONG NumEntries;
  MIB_UNICASTIPADDRESS_ROW Table[1];
} MIB_UNICASTIPADDRESS_TABLE, *PMIB_UNICASTIPADDRESS_TABLE;

// Interface types and the native 802.11 physical medium.
#define IF_TYPE_IEEE80211 71
#define NdisPhysicalMediumNative802_11 9

// The part of an interface row used here.
typedef struct _MIB_IF_ROW2 {
  NET_LUID InterfaceLuid;
  ULONG InterfaceIndex;
  ULONG Type;
  ULONG PhysicalMediumType;
  ULONG PhysicalAddressLength;
  UCHAR PhysicalAddress[32];
  struct {
    BOOLEAN HardwareInterface;
  } InterfaceAndOperStatusFlags;
} MIB_IF_ROW2, *PMIB_IF_ROW2;

typedef VOID (*PUNICAST_IPADDRESS_CHANGE_CALLBACK)(PVOID CallerContext, PMIB_UNICASTIPADDRESS_ROW Row,
                                                   MIB_NOTIFICATION_TYPE NotificationType);

NTSTATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                      PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle);
NTSTATUS CancelMibChangeNotify2(HANDLE NotificationHandle);

// Fills the row's DAD state (and the rest) for its family, address and interface LUID or index.
NTSTATUS GetUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row);
// Every unicast address of the family (AF_UNSPEC: all); the table is freed with FreeMibTable.
NTSTATUS GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table);
VOID FreeMibTable(PVOID Table);
// Fills the row of the interface its InterfaceLuid (or, when 0, its InterfaceIndex) names.
NTSTATUS GetIfEntry2(PMIB_IF_ROW2 Row);
