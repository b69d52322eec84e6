// seam: filled by the NIC layer (management-frame records TX_MMPDU and their pool) and the data path (transmit
// records TX_MSDU, receive fragments and their pools) when those subsystems land.
//
// The wbuf slots of the types whose bytes live in those records reach them only through this table. While a
// service is missing, a slot that needs it behaves as for a wbuf without its record: it logs its message and does
// nothing (map slots answer 0xC0010015).
#pragma once

#include "core/wbuf.h"

// What a record gives its wbuf: the backing buffer and, where the type has them, its bus address and the MDL and
// NET_BUFFER that describe the frame to the platform.
typedef struct wbuf_owner_buffer {
  PUCHAR buffer;
  ULONG size;
  ULONG bus_address;
  PMDL mdl;
  PNET_BUFFER net_buffer;
} wbuf_owner_buffer;

typedef struct wbuf_owner_services {
  // A record of the type's pool (types 1, 2, 7: the adapter's management-frame pool; 4: the data path's fragment
  // pool; 5: the adapter's transmit pool) sized for `length`, and the wbuf record that comes with it; null when
  // the pool has none.
  PVOID (*owner_alloc)(PVOID adapter, ULONG type, ULONG length, wbuf_t* record);
  // Gives the buffer's record back: types 1, 2, 7 return the TX_MMPDU to its pool; 3 hands the fragment back to
  // the data path; 4 frees the fragment to its pool; 5 frees the internal transmit fragment; 0 returns the TX_MSDU
  // (MpReturnTxMSDU), after tx_complete below and the wbuf's reset.
  VOID (*owner_release)(wbuf_t buf);
  // FALSE when the buffer has no record.
  BOOLEAN (*owner_buffer)(ULONG type, PVOID owner, wbuf_owner_buffer* out);
  // Type 0 and 5: starts the scatter-gather mapping of the transmit record (MpTxMSDUStartScatterGather).
  NDIS_STATUS (*tx_map_sg)(wbuf_t buf);
  // Type 0: copies frame bytes from the NET_BUFFER chain (MpCopyTxFrameData); bytes copied.
  ULONG (*tx_copy)(wbuf_t buf, PVOID dest, ULONG offset, ULONG length);
  // Type 0: moves the NET_BUFFER's data start back, creating the transmit header record first (TalTxAllocHeader);
  // FALSE when either fails.
  BOOLEAN (*tx_retreat)(wbuf_t buf, ULONG n);
  // Type 0: appends an 8-byte trailer MDL from the data path's MDL list (TalTxAllocMdl); a status.
  NDIS_STATUS (*tx_trailer)(wbuf_t buf);
  // The TID (3 bits) and priority kept with the transmit record; FALSE without a record.
  BOOLEAN (*tx_tid_priority)(wbuf_t buf, PULONG tid, PULONG priority);
  // Type 0: completes the transmit record (MpCompleteTxMSDU) while the wbuf still holds the frame and its error
  // mark, before the transmit free resets the wbuf and returns the record.
  VOID (*tx_complete)(wbuf_t buf);
} wbuf_owner_services;

// Installs the services (a null table removes them). The owners call it at their initialisation.
VOID wbuf_set_owner_services(const wbuf_owner_services* services);
// The data path's table: while installed it serves the transmit-record and receive-fragment types (0, 3, 4, 5)
// in place of the table above.
VOID wbuf_set_data_path_owner_services(const wbuf_owner_services* services);
const wbuf_owner_services* wbuf_get_owner_services();
