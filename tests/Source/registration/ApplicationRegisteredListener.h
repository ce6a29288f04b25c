// ApplicationRegisteredListener.h — for the roles of registration's process
// tests: an observer of "com.orvane.Quaybell.applicationRegistered" that says
// "heard <first of the user info's bundleIDs>" (or "heard (none)") on the
// role's standard output for each notification heard.
#pragma once

#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Source/database/DaemonProcessSupport.h"

namespace registrationtest {

// The observer (remove it from the default centre when done), or none.
inline kr::Ref<const RZObject> listenForApplicationRegistered(dispatch::Queue& queue) {
  return RZDistributedNotificationCenter::defaultCenter()->addObserverForName(
      KRSTR("com.orvane.Quaybell.applicationRegistered"), queue, [](const RZNotification* notification) {
        std::string first = "(none)";
        KRDictionaryRef info = notification->userInfo();
        const void* ids = info ? KRDictionaryGetValue(info, KRSTR("bundleIDs")) : nullptr;
        if (ids && KRGetTypeID(ids) == KRArrayGetTypeID() && KRArrayGetCount(static_cast<KRArrayRef>(ids)) > 0)
          first =
              std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(ids), 0))));
        dbprocess::say("heard " + first);
      });
}

}  // namespace registrationtest
