// Uses of the P2P role object a vap belongs to (group owner, client) by paths the port layer does not order with
// the object's deletion: the vap's receive and transmit filters and whatever the firmware or the air drives.
#pragma once

#include <cstdint>

#include "umac/core/event_delivery.h"
#include "umac/core/vap.h"

// Sets the vap's link to its role object (null clears it), under the vap's lock that uses open under.
void ieee80211_vap_set_p2p_object(ieee80211_vap* vap, void* object);
// Clears the link and returns once no other thread has a use of the object open. A use opened after this finds
// none. Called by the object's deletion before it takes anything down.
void ieee80211_vap_close_p2p_object(ieee80211_vap* vap, void* object);

// One use of the role object of a vap created with the given role flag. While it is open the object and its vap
// stay. A use never waits itself; uses nest on one thread. At most one open use per record.
class ieee80211_p2p_object_use {
 public:
  ieee80211_p2p_object_use() = default;
  ~ieee80211_p2p_object_use() { close(); }
  ieee80211_p2p_object_use(const ieee80211_p2p_object_use&) = delete;
  ieee80211_p2p_object_use& operator=(const ieee80211_p2p_object_use&) = delete;
  // The object, null (nothing open) when the vap has none or is not of the role.
  void* open(ieee80211_vap* vap, uint32_t role_flag);
  void close();
  void* get() const { return object_; }

 private:
  ieee80211_vap* vap_ = nullptr;
  void* object_ = nullptr;
  ieee80211_delivery call_{};
};

// The same, typed for one role.
template <class T, uint32_t RoleFlag>
class ieee80211_p2p_role_use {
 public:
  ieee80211_p2p_role_use() = default;
  explicit ieee80211_p2p_role_use(ieee80211_vap* vap) { open(vap); }
  T* open(ieee80211_vap* vap) { return static_cast<T*>(use_.open(vap, RoleFlag)); }
  void close() { use_.close(); }
  T* get() const { return static_cast<T*>(use_.get()); }

 private:
  ieee80211_p2p_object_use use_;
};
