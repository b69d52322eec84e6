// The channel WDI control asks an access point to start on.
#include "core/log.h"
#include "ports/ap.h"

VOID Ap11SetDesiredChan(PMP_PORT Port, UCHAR Channel, ULONG Band) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  ap->DesiredChannel = Channel;
  ap->DesiredBand = Band;
  MP_LOG(MP_DBG_OID, 1, "%s: Port(%u): Set desired channel, num=%u, g_band=%d.\n", "Ap11SetDesiredChan",
         Port->PortNumber, (ULONG)Channel, (int)Band);
}
