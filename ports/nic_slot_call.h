// A slot of the offload layer's static operation table called through the routine type of its number, and the
// offload device behind a NIC: shared by the NIC layer's accessors and its power management.
#pragma once

#include <cstddef>
#include <type_traits>

#include "offload/ol_osif_ops.h"
#include "offload/ol_softc.h"
#include "ports/nic.h"
#include "transport/hif_pci.h"

namespace nic_slots {

// A slot of the operation table, called with the arguments of its number. The table's shared do-nothing stubs are
// variadic: they are called through their own type (a call through another function type would be undefined).
template <class Fn>
struct SlotCall;
template <class R, class... A>
struct SlotCall<R (*)(A...)> {
  PVOID entry = nullptr;
  bool operator==(std::nullptr_t) const { return entry == nullptr; }
  explicit operator bool() const { return entry != nullptr; }
  static R From(LONG_PTR v) {
    if constexpr (std::is_void_v<R>) {
      (void)v;
    } else if constexpr (std::is_pointer_v<R>) {
      return reinterpret_cast<R>(v);
    } else {
      return static_cast<R>(v);
    }
  }
  R operator()(A... a) const {
    if (entry == (PVOID)&stub_noop) {
      stub_noop(a...);
      return From(0);
    }
    if (entry == (PVOID)&stub_return_zero) return From(stub_return_zero(a...));
    if (entry == (PVOID)&stub_return_null) return From((LONG_PTR)stub_return_null(a...));
    if (entry == (PVOID)&stub_return_32) return From(stub_return_32(a...));
    if (entry == (PVOID)&stub_return_two) return From(stub_return_two(a...));
    if constexpr (sizeof...(A) >= 3) {
      if (entry == (PVOID)&stub_return_arg3) return From(CallArg3(a...));
    }
    return reinterpret_cast<R (*)(A...)>(entry)(a...);
  }
  template <class P, class B, class C, class... Rest>
  static LONG_PTR CallArg3(P p, B b, C c, Rest... rest) {
    return stub_return_arg3((PVOID)p, (ULONG_PTR)b, (ULONG_PTR)c, rest...);
  }
};

template <class Fn>
SlotCall<Fn> Slot(PNIC Nic, ULONG Index) {
  if (Nic == nullptr || Nic->osif_ops == nullptr) return {};
  return {Nic->osif_ops[Index]};
}

// The offload device behind the NIC (the softc), or null.
inline ol_cvn_softc* Scn(PNIC Nic) {
  if (Nic == nullptr || Nic->sc_osdev == nullptr || Nic->sc_osdev->offload_hif == nullptr) return nullptr;
  return Nic->sc_osdev->offload_hif->scn;
}

}  // namespace nic_slots
