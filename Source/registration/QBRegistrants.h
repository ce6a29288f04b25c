// QBRegistrants.h — the daemon's operations on the install machinery's
// results: each registrant is made for one operation (named by its UUID) and
// run once with run(completion). Nothing routes install results to them on
// this platform (the modify service answers "not supported"); they are
// complete operations that such a route calls.
//
// What every registrant guarantees:
// - Its database work runs in one write of the strategy
//   (runSyncBlockInWriteContext), through the database context it is handed,
//   bracketed by begin/endModificationOperation.
// - The completion is called exactly once, before run returns, and always
//   after the write is left (never inside it), so that it may use the
//   database; post-processing and post-unregistration actions run on the
//   serial queue "com.orvane.qbd.registration.postprocessing", after the
//   write.
// - A change that reached the database hands a pending-save token; the save
//   it waits for reports a save that was not attempted as POSIX error 89.
//   A registrant that changed nothing flushes the modification state and
//   hands no token.
// - Install results are read defensively: a value of the wrong class is an
//   absent key; paths count only when absolute and, resolved, under the
//   platform root.
#pragma once

#include <functional>
#include <memory>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/records/QBRecordPromise.h"
#include "Quaybell/registration/QBPrecondition.h"
#include "registration/QBDModificationPendingSaveToken.h"
#include "registration/QBRegistrantStrategy.h"

namespace Quaybell {

using TokenRef = kr::Ref<_QBDModificationPendingSaveToken>;
using RegistrantCompletion = std::function<void(TokenRef token, const RZError* error)>;

// The serial post-processing queue, made once.
const dispatch::Queue& registrantPostProcessingQueue();

// What the install-result registrant hands its post-processing (which does
// nothing in this system; tests observe it).
struct RegistrantPostProcessing {
  kr::Ref<KRStringRef> bundleIdentifier;
  bool success = false, isSystemApp = false, isPlaceholder = false, registeredBothFullAppAndPlaceholder = false;
};
using PostProcessingObserver = std::function<void(const RegistrantPostProcessing&)>;
// Replaces the observer (null: none) and answers the one before.
PostProcessingObserver setRegistrantPostProcessingObserver(PostProcessingObserver observer);

class QBYNResultRegistrant {
 public:
  using Completion = std::function<void(kr::Ref<const QBRecordPromise> promise, TokenRef token, const RZError* error)>;
  QBYNResultRegistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation, KRDictionaryRef itemInfo,
                       KRSetRef personas);
  void run(const Completion& completion);

 private:
  QBRegistrantStrategy& strategy_;
  kr::Ref<KRUUIDRef> operation_;
  kr::Ref<KRDictionaryRef> item_;
  kr::Ref<KRSetRef> personas_;
};

class QBYNResultUnregistrant {
 public:
  QBYNResultUnregistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation, KRStringRef bundleIdentifier,
                         const QBPrecondition* precondition, uint32_t type);
  void run(const RegistrantCompletion& completion);

 private:
  QBRegistrantStrategy& strategy_;
  kr::Ref<KRUUIDRef> operation_;
  kr::Ref<KRStringRef> identifier_;
  kr::Ref<const QBPrecondition> precondition_;
  uint32_t type_;
};

// The application bundle (or, for plugin, the plug-in) registered at a URL.
class QBByURLUnregistrant {
 public:
  enum Kind { bundle, plugin };
  QBByURLUnregistrant(Kind kind, QBRegistrantStrategy& strategy, KRUUIDRef operation, KRURLRef url);
  void run(const RegistrantCompletion& completion);

 private:
  Kind kind_;
  QBRegistrantStrategy& strategy_;
  kr::Ref<KRUUIDRef> operation_;
  kr::Ref<KRURLRef> url_;
};
struct QBByURLBundleUnregistrant : QBByURLUnregistrant {
  QBByURLBundleUnregistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation, KRURLRef url)
      : QBByURLUnregistrant(bundle, strategy, operation, url) {}
};
struct QBByURLPluginUnregistrant : QBByURLUnregistrant {
  QBByURLPluginUnregistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation, KRURLRef url)
      : QBByURLUnregistrant(plugin, strategy, operation, url) {}
};

class QBBuiltinApplicationRegistrant {
 public:
  QBBuiltinApplicationRegistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation, KRDictionaryRef itemInfo,
                                 KRSetRef personas);
  void run(const RegistrantCompletion& completion);

 private:
  QBRegistrantStrategy& strategy_;
  kr::Ref<KRUUIDRef> operation_;
  kr::Ref<KRDictionaryRef> item_;
  kr::Ref<KRSetRef> personas_;
};

class QBBuiltinPluginRegistrant {
 public:
  QBBuiltinPluginRegistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation, KRDictionaryRef itemInfo);
  void run(const RegistrantCompletion& completion);

 private:
  QBRegistrantStrategy& strategy_;
  kr::Ref<KRUUIDRef> operation_;
  kr::Ref<KRDictionaryRef> item_;
};

// Re-registers the system's extension points that belong to no bundle and
// removes the parentless ones the system no longer lists — only when the
// system listed at least one definition and every registration succeeded,
// so that a failing or empty list never wipes them.
class QBSystemExtensionPointRefreshRegistrant {
 public:
  QBSystemExtensionPointRefreshRegistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation);
  void run(const RegistrantCompletion& completion);

 private:
  QBRegistrantStrategy& strategy_;
  kr::Ref<KRUUIDRef> operation_;
};

}  // namespace Quaybell
