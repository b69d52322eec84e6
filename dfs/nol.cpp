// Non-occupancy list: one entry per 20-MHz channel on which radar was found, each with its own one-shot timer.
// The radar task and control requests add entries, the entries' timers remove them; every change is pushed whole
// to the radio's channel-list update slot. One spin lock serialises all of it, so that the list and the pushes
// stay in order whatever thread changes them.
#include "dfs/dfs.h"

ULONGLONG dfs_nol_elapsed_ms(ULONG start_ticks, ULONG now_ticks) {
  // Tick difference in 32 bits (wraps correctly), product in 64 bits.
  const ULONGLONG ticks = static_cast<ULONG>(now_ticks - start_ticks);
  return ticks * dfs_tick_length_100ns() / 10000;
}

static ULONG dfs_nol_seconds_to_ms(ULONG seconds) {
  const ULONGLONG ms = static_cast<ULONGLONG>(seconds) * 1000;
  return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(ms);
}

static nol_entry* dfs_nol_find(cvn_dfs* dfs, ULONG freq, ULONG width) {
  for (nol_entry* e = dfs->dfs_nol; e != nullptr; e = e->nol_next) {
    if (e->nol_freq == freq && e->nol_chwidth == width) return e;
  }
  return nullptr;
}

static void dfs_nol_free_timer_nodes(cvn_dfs* dfs, dfs_nol_timer_node* node) {
  while (node != nullptr) {
    dfs_nol_timer_node* next = node->next;
    MpTimerFree(&node->timer);
    yvs_amem_free(dfs_amem(dfs->ic), node);
    node = next;
  }
}

// With the NOL lock held.
static void dfs_nol_addchan_locked(cvn_dfs* dfs, ULONG freq, ULONG seconds) {
  const ULONG width = 20;
  const ULONG timeout_ms = dfs_nol_seconds_to_ms(seconds);
  nol_entry* e = dfs_nol_find(dfs, freq, width);
  if (e != nullptr) {
    e->nol_start_ticks = dfs_tick_count32();
    e->nol_timeout_ms = timeout_ms;
    DFS_DPRINTK(dfs, DFS_DEBUG_NOL, "%s: Update OS Ticks for NOL %d MHz / %d MHz\n", __func__, freq, width);
    MpTimerCancel(&e->nol_timer);
    MpTimerSet(&e->nol_timer, timeout_ms);
    return;
  }
  ieee80211_radio* ic = dfs->ic;
  e = static_cast<nol_entry*>(yvs_amem_alloc(dfs_amem(ic), sizeof(nol_entry), nullptr));
  nol_timer_arg* arg = static_cast<nol_timer_arg*>(yvs_amem_alloc(dfs_amem(ic), sizeof(nol_timer_arg), nullptr));
  if (e != nullptr) RtlZeroMemory(e, sizeof(*e));
  if (e == nullptr || arg == nullptr ||
      MpTimerInit(ic->ic_osdev, &e->nol_timer, dfs_nol_timeout, arg) != NDIS_STATUS_SUCCESS) {
    yvs_amem_free(dfs_amem(ic), e);
    yvs_amem_free(dfs_amem(ic), arg);
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT | DFS_DEBUG_NOL, "%s: failed to allocate memory for nol entry\n", __func__);
    return;
  }
  e->nol_freq = freq;
  e->nol_chwidth = width;
  e->nol_start_ticks = dfs_tick_count32();
  e->nol_timeout_ms = timeout_ms;
  e->nol_arg = arg;
  e->nol_next = nullptr;
  arg->dfs = dfs;
  arg->freq = static_cast<USHORT>(freq);
  arg->chwidth = static_cast<USHORT>(width);
  nol_entry** tail = &dfs->dfs_nol;
  while (*tail != nullptr) tail = &(*tail)->nol_next;
  *tail = e;
  dfs->dfs_nol_count++;
  MpTimerSet(&e->nol_timer, timeout_ms);
  DFS_DPRINTK(dfs, DFS_DEBUG_NOL, "%s: new NOL channel %d MHz / %d MHz\n", __func__, freq, width);
}

void dfs_nol_addchan(cvn_dfs* dfs, ieee80211_channel* chan, ULONG dfs_nol_timeout) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&dfs->dfs_nol_lock, &irql);
  dfs_nol_addchan_locked(dfs, chan->ic_freq, dfs_nol_timeout);
  KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);
}

// With the NOL lock held. Returns the cancelled timers of the removed entries, to be freed outside their own
// callbacks.
dfs_nol_timer_node* dfs_nol_delete(cvn_dfs* dfs, USHORT delfreq, USHORT delchwidth) {
  DFS_DPRINTK(dfs, DFS_DEBUG_NOL, "%s: remove channel=%d/%d MHz from NOL\n", __func__, delfreq, delchwidth);
  dfs_nol_timer_node* head = nullptr;
  dfs_nol_timer_node** tail = &head;
  nol_entry** link = &dfs->dfs_nol;
  while (*link != nullptr) {
    nol_entry* e = *link;
    if (e->nol_freq != delfreq || e->nol_chwidth != delchwidth) {
      link = &e->nol_next;
      continue;
    }
    *link = e->nol_next;
    DFS_DPRINTK(dfs, DFS_DEBUG_NOL, "%s removing channel %d/%dMHz from NOL tstamp=%d\n", __func__, e->nol_freq,
                e->nol_chwidth, static_cast<int>(dfs_nol_elapsed_ms(0, dfs_tick_count32()) / 1000));
    MpTimerCancel(&e->nol_timer);
    dfs_nol_timer_node* node =
        static_cast<dfs_nol_timer_node*>(yvs_amem_alloc(dfs_amem(dfs->ic), sizeof(*node), nullptr));
    if (node != nullptr) {
      node->timer = e->nol_timer;
      node->next = nullptr;
      *tail = node;
      tail = &node->next;
    }
    yvs_amem_free(dfs_amem(dfs->ic), e->nol_arg);
    yvs_amem_free(dfs_amem(dfs->ic), e);
    dfs->dfs_nol_count--;
    if (dfs->dfs_nol_count < 0) {
      MpLogPrint(0, nullptr, nullptr, "%s: dfs_nol_count < 0; eek!\n", __func__);
      dfs->dfs_nol_count = 0;
    }
  }
  return head;
}

// With the NOL lock held: pushes the list to the radio and hands back the deferred timers to free.
static dfs_nol_timer_node* dfs_nol_update_locked(cvn_dfs* dfs) {
  dfs_nol_timer_node* to_free = dfs->dfs_nol_deferred;
  dfs->dfs_nol_deferred = nullptr;
  ieee80211_radio* ic = dfs->ic;
  const LONG count = dfs->dfs_nol_count;
  // One record at least: an empty list is still pushed, and an allocator may refuse a block of 0 bytes.
  dfs_nol_chan_update* records = static_cast<dfs_nol_chan_update*>(
      yvs_amem_alloc(dfs_amem(ic), sizeof(dfs_nol_chan_update) * (count > 0 ? count : 1), nullptr));
  if (records == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: failed to allocate NOL update memory!\n", __func__);
    return to_free;
  }
  LONG nlen = 0;
  for (nol_entry* e = dfs->dfs_nol; e != nullptr && nlen < count; e = e->nol_next, nlen++) {
    records[nlen].nol_freq = e->nol_freq;
    records[nlen].nol_chwidth = e->nol_chwidth;
    records[nlen].nol_start_ticks = e->nol_start_ticks;
    records[nlen].nol_timeout_ms = e->nol_timeout_ms;
  }
  if (nlen != count)
    MpLogPrint(0, nullptr, nullptr, "%s: nlen (%d) != dfs->dfs_nol_count (%d)!\n", __func__, nlen, count);
  if (ic->ic_dfs_clist_update) ic->ic_dfs_clist_update(ic, DFS_NOL_CLIST_UPDATE, nlen ? records : nullptr, nlen);
  yvs_amem_free(dfs_amem(ic), records);
  return to_free;
}

void dfs_nol_update(cvn_dfs* dfs) {
  KIRQL irql;
  KeAcquireSpinLock(&dfs->dfs_nol_lock, &irql);
  dfs_nol_timer_node* to_free = dfs_nol_update_locked(dfs);
  KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);
  dfs_nol_free_timer_nodes(dfs, to_free);
}

void dfs_nol_timeout(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3) {
  (void)sys1;
  (void)sys2;
  (void)sys3;
  nol_timer_arg* arg = static_cast<nol_timer_arg*>(context);
  cvn_dfs* dfs = arg->dfs;
  const USHORT freq = arg->freq;
  const USHORT width = arg->chwidth;
  KIRQL irql;
  KeAcquireSpinLock(&dfs->dfs_nol_lock, &irql);
  // The entry may be gone (detach took the list), or refreshed while this expiry waited for the lock.
  nol_entry* e = dfs_nol_find(dfs, freq, width);
  if (e == nullptr || e->nol_arg != arg) {
    KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);
    return;
  }
  // Time left beyond a tick's rounding: the timer fired early (or the entry was refreshed); it waits for the rest.
  const ULONGLONG elapsed = dfs_nol_elapsed_ms(e->nol_start_ticks, dfs_tick_count32());
  if (elapsed + dfs_tick_length_100ns() / 10000 + 1 < e->nol_timeout_ms) {
    MpTimerSet(&e->nol_timer, static_cast<ULONG>(e->nol_timeout_ms - elapsed));
    KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);
    return;
  }
  // Entries expire whatever the radio's mode: a channel must not stay marked for ever.
  dfs_nol_timer_node* own = dfs_nol_delete(dfs, freq, width);  // frees `arg`
  dfs_nol_timer_node* to_free = dfs_nol_update_locked(dfs);
  dfs_nol_timer_node** tail = &dfs->dfs_nol_deferred;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = own;
  KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);
  dfs_nol_free_timer_nodes(dfs, to_free);
}

void dfs_get_nol(cvn_dfs* dfs, dfs_nol_exchange_entry* out, int* nchan, int max_entries) {
  *nchan = 0;
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&dfs->dfs_nol_lock, &irql);
  int n = 0;
  for (nol_entry* e = dfs->dfs_nol; e != nullptr && n < max_entries; e = e->nol_next, n++) {
    dfs_nol_exchange_entry x;
    x.nol_freq = static_cast<USHORT>(e->nol_freq);
    x.nol_chwidth = static_cast<USHORT>(e->nol_chwidth);
    x.nol_start_ticks = e->nol_start_ticks;
    x.nol_timeout_ms = e->nol_timeout_ms;
    RtlCopyMemory(&out[n], &x, sizeof(x));
  }
  KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);
  *nchan = n;
}

void dfs_set_nol(cvn_dfs* dfs, const dfs_nol_exchange_entry* in, int nchan) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&dfs->dfs_nol_lock, &irql);
  const ULONG now = dfs_tick_count32();
  for (int i = 0; i < nchan; i++) {
    dfs_nol_exchange_entry x;
    RtlCopyMemory(&x, &in[i], sizeof(x));
    // A start tick in the future wraps to a huge elapsed time and adds nothing; the remainder never exceeds the
    // entry's own timeout.
    const ULONGLONG elapsed = dfs_nol_elapsed_ms(x.nol_start_ticks, now);
    if (elapsed < x.nol_timeout_ms) {
      dfs_nol_addchan_locked(dfs, x.nol_freq, static_cast<ULONG>((x.nol_timeout_ms - elapsed) / 1000));
    }
  }
  dfs_nol_timer_node* to_free = dfs_nol_update_locked(dfs);
  KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);
  dfs_nol_free_timer_nodes(dfs, to_free);
}

void dfs_print_nol(cvn_dfs* dfs) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&dfs->dfs_nol_lock, &irql);
  DFS_DPRINTK(dfs, DFS_DEBUG_NOL, "%s: NOL\n", __func__);
  const ULONG now = dfs_tick_count32();
  int i = 0;
  for (nol_entry* e = dfs->dfs_nol; e != nullptr; e = e->nol_next, i++) {
    const ULONGLONG elapsed = dfs_nol_elapsed_ms(e->nol_start_ticks, now);
    const ULONG left = elapsed < e->nol_timeout_ms ? static_cast<ULONG>((e->nol_timeout_ms - elapsed) / 1000) : 0;
    MpLogPrint(0, nullptr, nullptr, "nol:%d channel=%d MHz width=%d MHz time left=%u seconds nol starttick=%llu \n", i,
               e->nol_freq, e->nol_chwidth, left, static_cast<unsigned long long>(e->nol_start_ticks));
  }
  KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);
}

void dfs_nol_free_list(cvn_dfs* dfs) {
  KIRQL irql;
  KeAcquireSpinLock(&dfs->dfs_nol_lock, &irql);
  nol_entry* list = dfs->dfs_nol;
  dfs_nol_timer_node* deferred = dfs->dfs_nol_deferred;
  dfs->dfs_nol = nullptr;
  dfs->dfs_nol_deferred = nullptr;
  dfs->dfs_nol_count = 0;
  KeReleaseSpinLock(&dfs->dfs_nol_lock, irql);

  dfs_nol_free_timer_nodes(dfs, deferred);
  while (list != nullptr) {
    nol_entry* next = list->nol_next;
    // Waits for a running expiry, which finds the list empty and leaves the entry alone.
    MpTimerFree(&list->nol_timer);
    yvs_amem_free(dfs_amem(dfs->ic), list->nol_arg);
    yvs_amem_free(dfs_amem(dfs->ic), list);
    list = next;
  }
}
