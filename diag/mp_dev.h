// The diagnostic control device: the named device beside the miniport through which the platform's diagnostic,
// factory and radio-test tools reach the driver, its request gate and the dispatch of its I/O controls.
#pragma once

#include "core/adapter.h"

#define MPDEV_DEVICE_NAME u"\\Device\\CVN_WIFIDEV.00"
#define MPDEV_LINK_NAME u"\\DosDevices\\CVN_WIFIDEV.00"
// The local system has full access, the built-in administrators read, write and execute access, nobody else any.
#define MPDEV_SDDL u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)"

#define IOCTL_SELF_TEST 0x00122050u
#define IOCTL_SET_TX_POWER_CAP 0x00122054u
#define IOCTL_SET_COUNTRY_CODE 0x00122058u
#define IOCTL_GET_SOFTWARE_VERSION 0x0012205Cu
#define IOCTL_GET_HARDWARE_VERSION 0x00122060u
#define IOCTL_GET_VERSION_NUMBER 0x00122064u
#define IOCTL_SET_TX_POWER_CAP_2G 0x00122074u
#define IOCTL_SET_TX_POWER_CAP_5G 0x00122078u
#define IOCTL_READ_PCI_CONFIG 0x00220043u
#define IOCTL_GET_KIVREL_STATION 0x00220143u
#define IOCTL_SET_KIVREL 0x00220147u
#define IOCTL_GET_SSID_RSSI 0x00220154u
#define IOCTL_GEN_PRIV_CMD 0x00220183u
#define IOCTL_DUMP_START 0x00220187u
#define IOCTL_DUMP_DATA 0x0022018Bu
#define IOCTL_WMI_LOG 0x0022018Cu
#define IOCTL_GET_REGDOMAIN_CHANINFO 0x00220193u
#define IOCTL_SHUTDOWN_GO 0x00220194u
#define IOCTL_INDICATE_CAN_SUSTAIN_AP 0x0022019Bu
#define IOCTL_PKTLOG 0x00220203u
#define IOCTL_DFS_CONTROL 0x00222008u
#define IOCTL_WLANTOOL_MSG 0x00322040u
#define IOCTL_TGTOOL_CMD_MSG 0x003220C0u
#define IOCTL_RADIO_TEST_CMD 0xC3502406u

// Sub-commands of IOCTL_PKTLOG.
#define MPDEV_PKTLOG_START 1u
#define MPDEV_PKTLOG_READ_HEADER 2u
#define MPDEV_PKTLOG_READ_DATA 3u
#define MPDEV_PKTLOG_SET_SIZE 4u
#define MPDEV_PKTLOG_STOP 5u

// Statuses of the device.
#define MPDEV_STATUS_DEVICE_ERROR ((NTSTATUS)0xC0000185)
#define MPDEV_STATUS_NOT_STABLE ((NTSTATUS)0xC0230011)
#define MPDEV_STATUS_BAD_LENGTH ((NTSTATUS)0xC0010014)
#define MPDEV_STATUS_DFS_FAILED ((NTSTATUS)0xC0010013)
#define MPDEV_STATUS_FEATURE_OFF ((NTSTATUS)0xC02300BB)

// Registers the device once per system (the first adapter keeps it); a later call answers whether the existing
// device is bound.
NDIS_STATUS MPRegisterDevice(NDIS_HANDLE MiniportDriverHandle, PADAPTER Adapter, PKMUTEX Mutex);
VOID MPDeregisterDevice(PADAPTER Adapter, PKMUTEX Mutex);
NTSTATUS MPDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID MpShutdownGo(PADAPTER Adapter, ULONG Indicate);
