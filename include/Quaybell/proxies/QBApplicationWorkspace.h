// QBApplicationWorkspace.h — the façade of the older object interface: one
// shared object through which a client asks about installed applications and
// plug-ins, opens URLs and applications, changes default applications and
// watches install, uninstall, plug-in and application-state events.
//
// What it guarantees:
// - The workspace holds no state: any instance behaves like the shared one.
//   Its operations are spread over stateless mixins (the headers
//   QBApplicationWorkspace+<Name>.h), from which it derives.
// - defaultWorkspace() and callbackQueue() are made once, on first use,
//   thread-safely, and live until the process ends.
// - The callback queue is serial: the observer events queued on it run one at
//   a time, in submission order.
#pragma once

#include "Dispatch/Queue.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class QB_EXPORT QBApplicationWorkspace : public RZObject {
  RZ_DECLARE_CLASS(QBApplicationWorkspace);

  // The shared workspace (never null; lives for the process).
  static QBApplicationWorkspace* defaultWorkspace();
  // The serial queue "com.orvane.quaybell.clientcallbacks" on which queued
  // observer events run.
  static const dispatch::Queue& callbackQueue();

  QBApplicationWorkspace() noexcept = default;
  ~QBApplicationWorkspace() override = default;
};
