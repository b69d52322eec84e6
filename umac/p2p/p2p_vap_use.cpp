/*
 * Keeps a vap's role object from being deleted while in use: open reads the link and records a use
 * under iv_lock, close ends it, and deletion clears the link, then waits.
 */
#include "umac/p2p/p2p_vap_use.h"

namespace {

// The key of the uses of role objects among the vap's calls in progress (the argument is the object).
ULONG_PTR use_key() { return ieee80211_place_key(&ieee80211_vap_close_p2p_object); }

}  // namespace

void ieee80211_vap_set_p2p_object(ieee80211_vap* vap, void* object) {
  NdisAcquireSpinLock(&vap->iv_lock);
  vap->iv_p2p_object = object;
  NdisReleaseSpinLock(&vap->iv_lock);
}

void ieee80211_vap_close_p2p_object(ieee80211_vap* vap, void* object) {
  NdisAcquireSpinLock(&vap->iv_lock);
  // Cleared before the wait, so no new use of the object can begin while earlier ones drain.
  vap->iv_p2p_object = nullptr;
  ieee80211_delivery_wait(&vap->iv_lock, &vap->iv_calls, use_key(), ieee80211_place_key(object));
  NdisReleaseSpinLock(&vap->iv_lock);
}

void* ieee80211_p2p_object_use::open(ieee80211_vap* v, uint32_t role_flag) {
  // The link is untyped; this flag check is what the typed wrapper's cast relies on.
  if (v == nullptr || (v->iv_create_flags & role_flag) == 0) return nullptr;
  NdisAcquireSpinLock(&v->iv_lock);
  void* object = v->iv_p2p_object;
  if (object != nullptr) {
    // Recorded in the same lock hold as the read, or deletion could finish in between.
    ieee80211_delivery_begin(&v->iv_calls, &call_, use_key(), ieee80211_place_key(object));
    vap_ = v;
    object_ = object;
  }
  NdisReleaseSpinLock(&v->iv_lock);
  return object;
}

void ieee80211_p2p_object_use::close() {
  if (object_ == nullptr) return;
  NdisAcquireSpinLock(&vap_->iv_lock);
  ieee80211_delivery_end(&vap_->iv_calls, &call_);
  NdisReleaseSpinLock(&vap_->iv_lock);
  // Makes a repeated close, such as the destructor's, return at once.
  object_ = nullptr;
  vap_ = nullptr;
}
