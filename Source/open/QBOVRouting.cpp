// The session router of the event library (see QBOVRouting.h).
#include "open/QBOVRouting.h"

#include "Quaybell/open/QBOrvaneEvents.h"

#include "OrvaneEvent/OVTransport.h"
#include "session/QBEventRouting.h"

#include <dlfcn.h>

namespace Quaybell::Open {

namespace {

int32_t registerListener(dwq_object_t endpoint) { return Quaybell::Session::registerEventListener(endpoint); }

int32_t copyListener(uint64_t packedASN, pid_t pid, const char* bundlePath, const char* bundleIdentifier,
                     int64_t timeoutMs, dwq_object_t* endpoint) {
  return Quaybell::Session::copyEventListener(packedASN, pid, bundlePath, bundleIdentifier, timeoutMs, endpoint,
                                              nullptr);
}

// Hands the router to the library whose _OVSetEventRouter this is (or null).
void installRouter(void* setRouterSymbol) noexcept {
  using SetRouter = void (*)(const OVEventRouter*);
  auto setRouter = reinterpret_cast<SetRouter>(setRouterSymbol);
  if (!setRouter) return;
  const OVEventRouter router{&registerListener, &copyListener};
  setRouter(&router);
}

}  // namespace

void eventLibraryOpened(void* handle) noexcept {
  if (handle) installRouter(::dlsym(handle, "_OVSetEventRouter"));
}

}  // namespace Quaybell::Open

// RTLD_DEFAULT is the null handle: the program's own look-up, not a library's.
void _QBRouteLinkedOrvaneEventsLibrary(void) { Quaybell::Open::installRouter(::dlsym(RTLD_DEFAULT, "_OVSetEventRouter")); }
