// The vap's event tables call a role's handler with the port and the event's own arguments as a variable argument
// list; a shim reads them in order and hands them on typed: EventShim<Handler>::Call goes into the table's slot.
#pragma once

#include <cstdarg>
#include <tuple>

#include "ports/port.h"

template <class T>
T VapEventNextArgument(va_list& ap) {
  return va_arg(ap, T);
}

template <auto Fn>
struct EventShim;
template <class R, class... Args, R (*Fn)(PMP_PORT, Args...)>
struct EventShim<Fn> {
  static void Call(void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    std::tuple<Args...> args{VapEventNextArgument<Args>(ap)...};  // a braced list reads them in order
    va_end(ap);
    std::apply([arg](Args... a) { Fn((PMP_PORT)arg, a...); }, args);
  }
};
