// The channel manager: vaps per operating frequency, at most two frequencies at a time.
#include "umac/core/chanman.h"

#include "core/log.h"
#include "umac/core/vap.h"

namespace {

// Admits vaps to two channel slots, each slot holding a frequency and a linked list of the vaps on
// it. List entries come from the fixed pool cm_vaps. Permit serves both start and switch: it takes
// the vap's entry off its old slot, tries to place it, records the outcome and notifies the
// listeners; chanman_chan_down gives the entry back to the pool. After init, the lists, slot
// words, used count and history are changed here under cm_lock. chanman_dump takes that lock
// itself, so it is called after the release. While the manager is not initialised, start, switch
// and down return 1 and track nothing.
#define CM_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

// IEEE80211_CHAN_ANY is a marker, not a channel record, so it must be told apart before ic_freq is
// read. A null channel gives 0.
ULONG ChanFreq(const ieee80211_channel* chan) {
  if (chan == nullptr) return 0;
  return chan == IEEE80211_CHAN_ANY ? IEEE80211_CHAN_ANY_FREQ : chan->ic_freq;
}
ULONG ChanNumber(const ieee80211_channel* chan) { return ieee80211_chan_is_real(chan) ? chan->ic_ieee : 0; }

// The flag also stands for a usable cm_lock: init sets it after creating the lock and deinit
// clears it before freeing the lock. Test it before acquiring.
bool Inited(const ieee80211_chanman* cm) { return cm != nullptr && (cm->cm_flags & IEEE80211_CHANMAN_INITED) != 0; }

// In an empty list `last` points at the slot's own `first`, so Append needs no special case for
// the first entry. A slot must not be copied afterwards, as the copy's `last` would still point
// into the original.
void ResetChan(ieee80211_chanman_chan* c) {
  c->word = 0;
  c->first = nullptr;
  c->last = &c->first;
}

// The entry must not be on a list already. For the head entry, `prev` becomes the address of the
// slot's `first`.
void Append(ieee80211_chanman_chan* c, ieee80211_chanman_vap* e) {
  e->next = nullptr;
  e->prev = c->last;
  *c->last = e;
  c->last = &e->next;
}

// Needs no test for the head entry, since `*prev` is either the slot's `first` or the previous
// entry's `next`. Removing the tail moves `last` back to that same link. Callers run Refresh next,
// because the in-use bit is not touched here.
void Unlink(ieee80211_chanman_chan* c, ieee80211_chanman_vap* e) {
  if (e->next != nullptr)
    e->next->prev = e->prev;
  else
    c->last = e->prev;
  *e->prev = e->next;
  e->next = nullptr;
  e->prev = nullptr;
}

// Keeps the in-use bit and the used-channel count in step with the list.
void Refresh(ieee80211_chanman* cm, ieee80211_chanman_chan* c) {
  const bool used = (c->word & IEEE80211_CHANMAN_USED) != 0;
  if (c->first != nullptr && !used) {
    c->word |= IEEE80211_CHANMAN_USED;
    cm->cm_used++;
  } else if (c->first == nullptr && used) {
    // Frequency and centre stay in the word, so an emptied slot still shows its old frequency.
    c->word &= ~IEEE80211_CHANMAN_USED;
    cm->cm_used--;
  }
}

// The vap's entry and the channel whose list holds it, or null.
ieee80211_chanman_vap* FindEntry(ieee80211_chanman* cm, ULONG vap_id, ieee80211_chanman_chan** chan) {
  for (ieee80211_chanman_chan& c : cm->cm_chans) {
    for (ieee80211_chanman_vap* e = c.first; e != nullptr; e = e->next) {
      if (e->vap_id == vap_id) {
        *chan = &c;
        return e;
      }
    }
  }
  *chan = nullptr;
  return nullptr;
}

// Writing the id claims the entry. The caller must then put it on a list or set the id back to
// IEEE80211_CHANMAN_FREE_ID, or the pool loses it for good.
ieee80211_chanman_vap* FreeEntry(ieee80211_chanman* cm, ULONG vap_id) {
  for (ieee80211_chanman_vap& e : cm->cm_vaps) {
    if (e.vap_id == IEEE80211_CHANMAN_FREE_ID) {
      e.vap_id = vap_id;
      return &e;
    }
  }
  return nullptr;
}

// Puts the entry on the channel of `freq`: one in use with that frequency, else the first free one. False when
// both are in use for other frequencies.
bool Place(ieee80211_chanman* cm, ieee80211_chanman_vap* e, const ieee80211_channel* chan, ULONG freq) {
  for (ieee80211_chanman_chan& c : cm->cm_chans) {
    // The in-use test is needed because an emptied slot keeps its old frequency. Only the
    // frequency is compared, so vaps with different VHT80 centres share the slot and the word
    // keeps the centre of the vap that opened it.
    if ((c.word & IEEE80211_CHANMAN_USED) && IEEE80211_CHANMAN_FREQ(&c) == freq) {
      Append(&c, e);
      Refresh(cm, &c);
      return true;
    }
  }
  for (ieee80211_chanman_chan& c : cm->cm_chans) {
    if ((c.word & IEEE80211_CHANMAN_USED) == 0) {
      Append(&c, e);
      Refresh(cm, &c);
      const ULONG centre = ieee80211_chan_is_real(chan) ? chan->ic_vht_center : 0;
      // Refresh has just set the in-use bit; it is kept while the stale frequency and centre are
      // replaced. For 5180 MHz with centre 42 the word becomes 0x012A143C.
      c.word = (c.word & IEEE80211_CHANMAN_USED) | (freq & 0xFFFFu) | (centre & 0xFFu) << 16;
      return true;
    }
  }
  return false;
}

// Packs a decision into 16 bits: vap id in bits 0-2, operation in 3-4, result in 5, channel number
// in 6-13. Vap 2 brought up on channel 36 gives 2 | 1 << 3 | 1 << 5 | 36 << 6 = 0x92A. The index
// wraps to 0 at the end, so the oldest record is overwritten.
void Record(ieee80211_chanman* cm, ULONG vap_id, ULONG op, int result, ULONG chan_number) {
  cm->cm_history[cm->cm_history_index] =
      (USHORT)((vap_id & 0x7u) | (op & 0x3u) << 3 | (result ? 1u : 0u) << 5 | (chan_number & 0xFFu) << 6);
  cm->cm_history_index = (UCHAR)((cm->cm_history_index + 1) % IEEE80211_CHANMAN_HISTORY);
}

// Runs with cm_lock held and after Refresh, so cm_used already includes the change. A listener
// must not call the up, switch, down or dump routines: they acquire the same lock, and an NDIS
// spin lock cannot be taken again by its holder.
void Notify(ieee80211_chanman* cm, ULONG vap_id, ULONG freq, ULONG up) {
  for (int i = 0; i < IEEE80211_CHANMAN_LISTENERS; i++)
    if (cm->cm_listener[i] != nullptr) cm->cm_listener[i](cm->cm_listener_arg[i], vap_id, freq, up, cm->cm_used);
}

// Names are padded to seven characters to keep the columns of the dump aligned.
const char* ModeName(ULONG opmode) {
  switch (opmode) {
    case 1: return "STA    ";
    case 0: return "IBSS   ";
    case 6: return "SAP    ";
    case 8: return "MONI   ";
    case 9: return "AMP    ";
    case 33: return "P2P_GO ";
    case 34: return "P2P_CLI";
    case 35: return "P2P_DEV";
    default: return "UNKNOWN";
  }
}

// The caller must hold ic_vap_lock during the walk, as chanman_dump does.
ieee80211_vap* VapOfId(ieee80211_radio* ic, ULONG vap_id) {
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next)
    if (v->iv_unit == vap_id) return v;
  return nullptr;
}

// Up and switch share their steps; `op` tells them apart.
int Permit(ieee80211_chanman* cm, ieee80211_vap* vap, ieee80211_channel* chan, ULONG op) {
  if (!Inited(cm)) return 1;
  const bool up = op == IEEE80211_CHANMAN_OP_UP;
  const char* fn = up ? "chanman_chan_up_permitted" : "chanman_chan_switch_permitted";
  const ULONG freq = ChanFreq(chan);
  const ULONG id = vap->iv_unit;
  CM_LOG("chanman: Enter %s, chan = %d\n", fn, freq);
  int result = 0;
  NdisAcquireSpinLock(&cm->cm_lock);
  ieee80211_chanman_chan* old = nullptr;
  ieee80211_chanman_vap* e = FindEntry(cm, id, &old);
  ULONG old_freq = 0;
  if (e != nullptr) {
    old_freq = IEEE80211_CHANMAN_FREQ(old);
    if (up)
      CM_LOG("chanman: Remind - vap_id exist when bring up vap! echan/vchan = %d/%d\n", old_freq, freq);
    else
      CM_LOG("chanman: %d => %d \n", old_freq, freq);
    // The vap leaves its slot before the search, so a slot it held alone counts as free. With one
    // vap on 2437 and one on 5180, the second can move to 5745; if another vap also sat on 5180,
    // that move would be refused.
    Unlink(old, e);
    Refresh(cm, old);
  } else {
    if (!up) CM_LOG("chanman: Remind - No entry found when switch chan for vap-%d!\n", id);
    e = FreeEntry(cm, id);
    if (e == nullptr)
      CM_LOG(up ? "chanman: Remind - No free entry exist when bring up vap-%d!\n"
                : "chanman: Remind - No free entry exist when switch chan for vap-%d!\n",
             id);
  }
  if (e != nullptr) {
    if (Place(cm, e, chan, freq)) {
      result = 1;
    } else if (up) {
      CM_LOG("chanman: Remind - No free chan exist when bring up vap-%d!\n", id);
      e->vap_id = IEEE80211_CHANMAN_FREE_ID;
    } else {
      CM_LOG("chanman: Error - No free chan exist when switch chan for vap-%d!\n", id);
      // A refused switch leaves the vap where it was.
      if (old != nullptr) {
        // Other vaps must still be on the old slot here, since Place would have taken an emptied
        // one. Its word is therefore intact and the entry simply rejoins at the tail.
        Append(old, e);
        Refresh(cm, old);
      } else {
        e->vap_id = IEEE80211_CHANMAN_FREE_ID;
      }
    }
  }
  // Refusals are recorded too, including those caused by an exhausted entry pool.
  Record(cm, id, op, result, ChanNumber(chan));
  if (result) Notify(cm, id, freq, 1);
  NdisReleaseSpinLock(&cm->cm_lock);
  CM_LOG("chanman: Leave %s with status %d\n", fn, result);
  chanman_dump(cm);
  return result;
}

}  // namespace

// Returns 0 on every path, so the result does not tell whether the manager came up;
// IEEE80211_CHANMAN_INITED in cm_flags does.
int ieee80211_chanman_init(ieee80211_radio* ic) {
  const char* fn = "ieee80211_chanman_init";
  if (ic == nullptr) {
    CM_LOG("chanman: %s - null pointer input.\n", fn);
    return 0;
  }
  ieee80211_chanman* cm = &ic->ic_chanman;
  if ((cm->cm_flags & IEEE80211_CHANMAN_ENABLED) == 0) {
    CM_LOG("chanman: %s - chanman is disbled.\n", fn);
    cm->cm_flags &= ~IEEE80211_CHANMAN_INITED;
    return 0;
  }
  if (cm->cm_flags & IEEE80211_CHANMAN_INITED) {
    CM_LOG("chanman: %s - chanman is initialized already.\n", fn);
    return 0;
  }
  CM_LOG("chanman: Enter %s\n", fn);
  cm->cm_ic = ic;
  for (ieee80211_chanman_vap& e : cm->cm_vaps) e = {nullptr, nullptr, IEEE80211_CHANMAN_FREE_ID};
  for (ieee80211_chanman_chan& c : cm->cm_chans) ResetChan(&c);
  NdisAllocateSpinLock(&cm->cm_lock);
  cm->cm_history_index = 0;
  for (USHORT& h : cm->cm_history) h = 0;
  cm->cm_up_permitted = chanman_chan_up_permitted;
  cm->cm_switch_permitted = chanman_chan_switch_permitted;
  cm->cm_down = chanman_chan_down;
  cm->cm_dump = chanman_dump;
  // Listener slots are emptied here, so a listener has to register after this call to be kept.
  for (int i = 0; i < IEEE80211_CHANMAN_LISTENERS; i++) {
    cm->cm_listener[i] = nullptr;
    cm->cm_listener_arg[i] = nullptr;
  }
  cm->cm_used = 0;
  cm->cm_flags |= IEEE80211_CHANMAN_INITED;
  CM_LOG("chanman: Leave %s\n", fn);
  return 0;
}

void ieee80211_chanman_deinit(ieee80211_radio* ic) {
  if (ic == nullptr || !Inited(&ic->ic_chanman)) return;
  CM_LOG("chanman: Enter %s\n", "ieee80211_chanman_deinit");
  ic->ic_chanman.cm_flags &= ~IEEE80211_CHANMAN_INITED;
  NdisFreeSpinLock(&ic->ic_chanman.cm_lock);
  CM_LOG("chanman: Leave %s\n", "ieee80211_chanman_deinit");
}

int chanman_chan_up_permitted(ieee80211_chanman* cm, ieee80211_vap* vap, ieee80211_channel* chan) {
  return Permit(cm, vap, chan, IEEE80211_CHANMAN_OP_UP);
}

int chanman_chan_switch_permitted(ieee80211_chanman* cm, ieee80211_vap* vap, ieee80211_channel* chan) {
  return Permit(cm, vap, chan, IEEE80211_CHANMAN_OP_SWITCH);
}

int chanman_chan_down(ieee80211_chanman* cm, ieee80211_vap* vap) {
  if (!Inited(cm)) return 1;
  const char* fn = "chanman_chan_down";
  CM_LOG("chanman: Enter %s\n", fn);
  const ULONG id = vap->iv_unit;
  NdisAcquireSpinLock(&cm->cm_lock);
  ieee80211_chanman_chan* c = nullptr;
  ieee80211_chanman_vap* e = FindEntry(cm, id, &c);
  if (e != nullptr) {
    Unlink(c, e);
    Refresh(cm, c);
    e->vap_id = IEEE80211_CHANMAN_FREE_ID;
    // The slot's word still holds the frequency the vap has left, even if the slot is now empty,
    // so it can be reported after the unlink.
    Notify(cm, id, IEEE80211_CHANMAN_FREQ(c), 0);
  } else {
    CM_LOG("chanman: Remind - Unable to find the vap-%d\n", id);
  }
  // A down is recorded as successful, with channel number 0, even when the vap had no entry.
  Record(cm, id, IEEE80211_CHANMAN_OP_DOWN, 1, 0);
  NdisReleaseSpinLock(&cm->cm_lock);
  CM_LOG("chanman: Leave %s\n", fn);
  chanman_dump(cm);
  return 1;
}

void chanman_dump(ieee80211_chanman* cm) {
  if (!Inited(cm)) return;
  ieee80211_radio* ic = cm->cm_ic;
  NdisAcquireSpinLock(&cm->cm_lock);
  // cm_lock is taken before ic_vap_lock. Code that needs both must keep this order, or two threads
  // could each hold one lock and wait for the other.
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  CM_LOG("chanman: dumping all vap(s)...\n");
  if (ic->ic_vap_list.tqh_first == nullptr) CM_LOG("chanman: no vap(s) found in ic list.\n");
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next)
    CM_LOG("chanman: \tvap-%d\topmode=%d(%s)\tchan[%2X]=%04d\n", v->iv_unit, v->iv_opmode, ModeName(v->iv_opmode),
           v->iv_cur_mode, ChanFreq(ieee80211_chan_is_real(v->iv_bsschan) ? (ieee80211_channel*)v->iv_bsschan : nullptr));
  CM_LOG("chanman: vap_tab -\n");
  for (int i = 0; i < IEEE80211_CHANMAN_VAPS; i++)
    if (cm->cm_vaps[i].vap_id != IEEE80211_CHANMAN_FREE_ID) CM_LOG("chanman: \ttab[%02d]=%02X\n", i, cm->cm_vaps[i].vap_id);
  for (int i = 0; i < IEEE80211_CHANMAN_CHANS; i++) {
    const ieee80211_chanman_chan& c = cm->cm_chans[i];
    CM_LOG("chanman: dumping all vap on chanman list[%d], im_used=%d, im_freq=%04d...\n", i,
           (c.word & IEEE80211_CHANMAN_USED) ? 1 : 0, IEEE80211_CHANMAN_FREQ(&c));
    if (c.first == nullptr) CM_LOG("chanman: no vap(s) found in chan-%d list.\n", i);
    for (const ieee80211_chanman_vap* e = c.first; e != nullptr; e = e->next) {
      // An entry holds an id rather than a vap pointer, so the vap may be gone from the radio's
      // list while its entry is still on a slot.
      ieee80211_vap* v = VapOfId(ic, e->vap_id);
      if (v == nullptr)
        CM_LOG("chanman: Remind - unable to find related vap for entry id = %d\n", e->vap_id);
      else
        CM_LOG("chanman: \tvap-%d\topmode=%d(%s)\tchan[%02X]=%04d\n", v->iv_unit, v->iv_opmode,
               ModeName(v->iv_opmode), v->iv_cur_mode,
               ChanFreq(ieee80211_chan_is_real(v->iv_bsschan) ? (ieee80211_channel*)v->iv_bsschan : nullptr));
    }
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  NdisReleaseSpinLock(&cm->cm_lock);
}

int ieee80211_chanman_register_callback(ieee80211_radio* ic, ieee80211_chanman_listener routine, PVOID arg) {
  if (ic == nullptr) {
    CM_LOG("chanman: can't reg cb\n");
    return (int)0x3FFFFFF3;
  }
  ieee80211_chanman* cm = &ic->ic_chanman;
  for (int i = 0; i < IEEE80211_CHANMAN_LISTENERS; i++) {
    if (cm->cm_listener[i] == nullptr) {
      // The argument is stored first because Notify takes a non-null routine as the sign of a
      // filled slot.
      cm->cm_listener_arg[i] = arg;
      cm->cm_listener[i] = routine;
      return 0;
    }
  }
  CM_LOG("chanman: no slot, can't reg cb\n");
  return (int)0x3FFFFF66;
}
