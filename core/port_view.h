// What the driver core's statistics code and offload control's channel-safety pass read of a port record (the port
// layer's MP_PORT): its type, number, state and vap, and the statistics bookkeeping the port keeps.
// The port layer answers both from its port record (ports/port_lookups.cpp).
#pragma once

#include "core/adapter.h"

struct ieee80211_vap;

// Port types.
#define MP_PORT_TYPE_STA 1u
#define MP_PORT_TYPE_AP 2u
#define MP_PORT_TYPE_WFD_DEVICE 3u
#define MP_PORT_TYPE_P2P_CLIENT 4u
#define MP_PORT_TYPE_P2P_GO 5u
#define MP_PORT_TYPE_SAP 9u
#define MP_PORT_STATE_OP 2u

typedef struct _MP_PORT_VIEW {
  ULONG PortType;
  ULONG PortNumber;
  ULONG PortState;
  struct ieee80211_vap* Vap;
  // The peer a statistics query names: a station's BSSID, a P2P client's group owner, a group owner's connected
  // client. HasPeer is FALSE while there is none (not associated).
  BOOLEAN HasPeer;
  UCHAR PeerAddress[6];
} MP_PORT_VIEW;

// What the statistics code keeps per port: the times around the last firmware query, the last refresh of the
// periodic check (ms of up time) and the media-streaming flag the port layer sets.
typedef struct _MP_PORT_FW_STATS_STATE {
  TIME_FIELDS QueryStart;
  TIME_FIELDS QueryEnd;
  TIME_FIELDS PeriodicCheck;
  ULONGLONG LastRefresh;
  BOOLEAN MediaStreaming;
  // Signalled by the port's firmware-statistics handlers when statistics arrive; the WDI statistics wait sets it up
  // the first time it needs it.
  KEVENT StatisticsEvent;
  BOOLEAN StatisticsEventReady;
  // The WDI statistics property: a firmware request is being made, and its answer is still owed to the platform.
  UCHAR StatisticsRequestRunning;
  UCHAR StatisticsAnswerPending;
} MP_PORT_FW_STATS_STATE, *PMP_PORT_FW_STATS_STATE;

// FALSE when the port is null.
BOOLEAN MpPortView(struct _MP_PORT* Port, MP_PORT_VIEW* View);
PMP_PORT_FW_STATS_STATE MpPortFwStatsState(struct _MP_PORT* Port);
