// The platform's IP helper as the driver uses it: registration for unicast IP address changes and its cancel.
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

// The part of a unicast address row that notifications carry here: the family, the address bytes and the
// interface's index.
typedef struct _MIB_UNICASTIPADDRESS_ROW {
  ADDRESS_FAMILY Family;
  UCHAR Address[16];
  ULONG InterfaceIndex;
} MIB_UNICASTIPADDRESS_ROW, *PMIB_UNICASTIPADDRESS_ROW;

typedef VOID (*PUNICAST_IPADDRESS_CHANGE_CALLBACK)(PVOID CallerContext, PMIB_UNICASTIPADDRESS_ROW Row,
                                                   MIB_NOTIFICATION_TYPE NotificationType);

NTSTATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                      PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle);
NTSTATUS CancelMibChangeNotify2(HANDLE NotificationHandle);
