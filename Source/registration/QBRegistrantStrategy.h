// QBRegistrantStrategy.h — how a registrant of install-machinery results
// runs: its write block with write access, the brackets of its modification,
// the objects handed from before an unregistration to after it and to
// post-processing, and the system's extension-point definitions.
//
// - runSyncBlockInWriteContext runs the block on the calling thread, which
//   blocks until it has ended; the provider is valid only inside it.
// - The bracket operations are called in the order begin, end, flush around
//   one modification.
// - enumerateSystemUQExtensionPoints calls its block for each definition
//   until the block sets *stop.
#pragma once

#include "System/UQEnumerator.h"

#include <functional>

#include "registration/QBRegistrantDatabaseContextProviding.h"

namespace Quaybell {

// One extension-point definition of the system's extension framework.
// One extension-point definition of the extension framework.
using ExtensionPointDefinition = UQExtensionPointDefinition;

class QBRegistrantStrategy {
 public:
  virtual ~QBRegistrantStrategy() = default;

  virtual kr::Ref<const kr::Object> preUnregistrationContextForBundleIdentifier(KRStringRef identifier) = 0;
  virtual kr::Ref<const kr::Object> preUnregistrationContextForBundleUnit(QBBundleID unit,
                                                                          QBRegistrantDatabaseContext& context) = 0;
  virtual kr::Ref<const kr::Object> notificationJournallerForBundleIdentifier(KRStringRef identifier,
                                                                              bool registeringPlaceholder) = 0;
  virtual void runSyncBlockInWriteContext(const std::function<void(QBRegistrantDatabaseContextProviding&)>& block) = 0;
  virtual void beginModificationOperation() = 0;
  virtual void endModificationOperation() = 0;
  virtual void flushModificationState() = 0;
  virtual void enumerateSystemUQExtensionPoints(
      const std::function<void(const ExtensionPointDefinition& definition, bool* stop)>& block) = 0;
};

}  // namespace Quaybell
