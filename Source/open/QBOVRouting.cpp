// The session router of the event library (see QBOVRouting.h).
#include "open/QBOVRouting.h"

#include "OrvaneEvent/OVTransport.h"
#include "session/QBEventRouting.h"

#include <dlfcn.h>

namespace Quaybell::Open {

namespace {

int32_t registerListener(dwq_object_t endpoint) { return Quaybell::Session::registerEventListener(endpoint); }

int32_t copyListener(uint64_t packedASN, pid_t pid, const char* bundlePath, int64_t timeoutMs,
                     dwq_object_t* endpoint) {
  return Quaybell::Session::copyEventListener(packedASN, pid, bundlePath, timeoutMs, endpoint, nullptr);
}

}  // namespace

void eventLibraryOpened(void* handle) noexcept {
  using SetRouter = void (*)(const OVEventRouter*);
  auto setRouter = handle ? reinterpret_cast<SetRouter>(::dlsym(handle, "_OVSetEventRouter")) : nullptr;
  if (!setRouter) return;
  const OVEventRouter router{&registerListener, &copyListener};
  setRouter(&router);
}

}  // namespace Quaybell::Open
