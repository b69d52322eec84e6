// Controls of the event-tracing stand-in: a trace session that enables providers and collects their events.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/etw/etw.h"

namespace vk::etw {

struct WrittenEvent {
  GUID provider;
  EVENT_DESCRIPTOR descriptor;
  std::vector<std::vector<uint8_t>> fields;  // one per data descriptor
  // The first field as text (without a terminating zero), the common shape of a log-line event.
  std::string Text() const;
};

void Reset();
bool IsRegistered(const GUID& provider);
// A session enables the provider at this level and keyword mask (the provider's callback runs), or disables it.
void Enable(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword = 0);
void Disable(const GUID& provider);
// A session started before the provider registers: EtwRegister runs the provider's callback at once.
void EnableOnRegister(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword);
std::vector<WrittenEvent> Events();
void ClearEvents();
// Called on the writer's thread after each event a session collected, with the event's index in Events() (a tool
// uses it to note what the simulated world had done by then). Null removes it. Reset keeps it.
void SetWriteObserver(std::function<void(size_t index)> observer);

}  // namespace vk::etw
