// Analytics.h — the platform's usage-event library, which this platform does
// not have: events go only to a sink that a test (or a configuration)
// installs, and without one the library counts as not loadable.
//
// - isAvailable() answers whether a sink is installed (the library "can be
//   loaded"); sendEvent() hands the event to the sink, or drops it.
// - The sink is called on the sending thread, with the event's name and its
//   payload (a dictionary the sink may keep).
// - Installing and sending may happen on any thread; a sink being replaced
//   may still receive an event that was being sent.
#pragma once

#include <functional>

#include "Kelvane/KRBase.h"

namespace sys::analytics {

using Sink = std::function<void(KRStringRef event, KRDictionaryRef payload)>;

// Installs the sink (an empty one: none) and answers the one it replaces.
KR_EXPORT Sink setSink(Sink sink);
KR_EXPORT bool isAvailable() noexcept;
KR_EXPORT void sendEvent(KRStringRef event, KRDictionaryRef payload);

}  // namespace sys::analytics
