// The registrants of the install machinery's results.
#include "registration/QBRegistrants.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "registration/QBInstallMachinerySync.h"
#include "registration/QBInstallResultValues.h"
#include "registration/QBInstallStepLog.h"

namespace Quaybell {

namespace {

using Registration::installedItemURL;

const Log::Handle& log() { return *_QBInstallLog(); }

constexpr int kPOSIXSaveNotAttempted = 89;

// Widens the 32-bit unit to the size that %llx reads from a variable argument list; a bare
// uint32_t there would not match the format.
unsigned long long unitNumber(uint32_t unit) { return unit; }

// Registrants keep their own copy of the dictionary they are given.
kr::Ref<KRDictionaryRef> copied(KRDictionaryRef item) {
  // A null dictionary gives a null reference instead of a copy, so a registrant may hold no item
  // at all. The copy also keeps later changes by the caller out of an operation that has already
  // been made.
  return item ? kr::adopt(KRDictionaryCreateCopy(nullptr, item)) : nullptr;
}

using Registration::boolValue;
using Registration::integerValue;
using Registration::stringValue;

// Builds the error with its text under the debug description key. The function and line are
// parameters, because taking them here would name this helper for each error instead of the place
// that failed.
kr::Ref<const RZError> makeError(KRStringRef domain, int64_t code, const char* function, int line,
                                 const std::string& description) {
  kr::Ref<KRStringRef> text = kr::makeString(description);
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, text.get(), nullptr, nullptr));
  return makeRZError(domain, code, function, line, info.get());
}
// A macro, so that __func__ and __LINE__ expand where the error is raised. Inside the write
// blocks, which are lambdas, __func__ names the call operator and not run, so the line number is
// what locates the failure there.
#define REGISTRANT_ERROR(domain, code, text) makeError((domain), (code), __func__, __LINE__, (text))

// Missing identifier and path, as the install-result registrants say it.
kr::Ref<const RZError> missingIdentifierOrPath(KRStringRef identifier, KRStringRef path, const char* function,
                                               int line) {
  // Null means that both values are present. With both absent the two sentences are joined into
  // "No bundle identifier provided. No path provided.", which is why the first one ends in a
  // space.
  if (identifier && path) return nullptr;
  return makeError(RZOSStatusErrorDomain, kQBParamErr, function, line,
                   std::string(identifier ? "" : "No bundle identifier provided. ") + (path ? "" : "No path provided."));
}

// The node of an install result's path; null with the error (-50 for a path
// that is not an item path).
kr::Ref<FSNode> itemNode(KRStringRef path, kr::Ref<const RZError>* error) {
  // Two failures end in a null node: a path that installedItemURL rejects gets its error here,
  // while a URL that FSNode cannot open gets the error FSNode writes. Callers test the node and
  // then pass on the error.
  kr::Ref<KRURLRef> url = installedItemURL(path);
  if (!url) {
    *error = REGISTRANT_ERROR(RZOSStatusErrorDomain, kQBParamErr, "the path is not an installed item's path");
    return nullptr;
  }
  return FSNode::alloc()->initWithURL(url.get(), 0, error);
}

// Save tracking: a token that learns the outcome of the armed save.
TokenRef trackSave(QBRegistrantDatabaseContextProviding& provider, KRUUIDRef operation,
                   std::function<void(bool attempted, const RZError* error)> note) {
  // The token is made before the save is armed, because the callback must already hold it. The
  // callback's copy of the reference keeps the token alive until the save reports, even if the
  // caller has dropped its own.
  TokenRef token = _QBDModificationPendingSaveToken::initWithUUID(operation);
  // The callback may run long after this function has returned, so it captures the token and the
  // note by value. A note that captures must likewise hold values, not references into a
  // registrant's run.
  provider.armSaveTimerIfNecessary([token, note](bool attempted, QBRegistrantDatabaseContext*, const RZError* error) {
    // The note gets the raw outcome, before an unattempted save is turned into an error below; a
    // log line can therefore show attempted 0 with a null error while the token reports a failure.
    if (note) note(attempted, error);
    kr::Ref<const RZError> result(error);
    if (!attempted)
      result = REGISTRANT_ERROR(RZPOSIXErrorDomain, kPOSIXSaveNotAttempted, "the save was not attempted");
    // Success is the absence of an error: attempted without error gives true and null, attempted
    // with an error gives false and that error, and not attempted gives false and the POSIX error
    // made above.
    token->saveDidHappen(!result, result.get());
  });
  return token;
}

// Save tracking of an operation on the item at a URL or path: the log line
// names the item and its unit.
TokenRef trackItemSave(QBRegistrantDatabaseContextProviding& provider, KRUUIDRef operation, const char* format,
                       KRTypeRef item, uint32_t unit) {
  // Takes a reference to the item for the callback, which outlives the caller's borrowed pointer.
  kr::Ref<KRTypeRef> where(item);
  // The format is captured as a bare pointer, so it has to be a string literal or something else
  // that outlives the save. It must take its arguments in this order: item, unit as %llx,
  // attempted as %d, error as %@.
  return trackSave(provider, operation, [format, where, unit](bool attempted, const RZError* saveError) {
    QB_LOG_DEFAULT(log(), format, where.get(), unitNumber(unit), int(attempted), saveError);
  });
}

// The end of a registrant's modification: the state is flushed when nothing
// reached the database.
void endOperation(QBRegistrantStrategy& strategy, const TokenRef& token) {
  // Closes the bracket opened by beginModificationOperation, and so must be reached on each path
  // that opened it. That is why the write blocks leave with a plain return, which exits the lambda
  // and not run.
  strategy.endModificationOperation();
  if (!token) strategy.flushModificationState();
}

struct ObserverSlot {
  std::mutex lock;  // guards observer; nothing nests inside (the observer runs after it is let go)
  PostProcessingObserver observer;
};
ObserverSlot& observerSlot() {
  // Allocated once and not deleted, so that a block still waiting on the queue while the process
  // exits does not find a destroyed mutex.
  static ObserverSlot* const slot = new ObserverSlot;
  return *slot;
}

void runPostProcessing(const RegistrantPostProcessing& facts) {
  PostProcessingObserver observer;
  {
    // The observer is copied under the lock and called after the lock is released. Calling it with
    // the lock held would deadlock an observer that replaces itself, since std::mutex is not
    // recursive. In return, an observer that was just replaced may still get one call already
    // under way.
    std::lock_guard<std::mutex> guard(observerSlot().lock);
    observer = observerSlot().observer;
  }
  if (observer) observer(facts);
}

}  // namespace

const dispatch::Queue& registrantPostProcessingQueue() {
  // Kept for the life of the process, like the observer slot. The queue is serial, so blocks run
  // one at a time in the order the registrants submitted them.
  static const dispatch::Queue* const queue =
      new dispatch::Queue(dispatch::Queue::serial("com.orvane.qbd.registration.postprocessing"));
  return *queue;
}

PostProcessingObserver setRegistrantPostProcessingObserver(PostProcessingObserver observer) {
  std::lock_guard<std::mutex> guard(observerSlot().lock);
  // The old observer is moved out before the new one is moved in, both under one lock, so a
  // concurrent reader sees either the old or the new one. A test can put the returned observer
  // back when it is done.
  PostProcessingObserver previous = std::move(observerSlot().observer);
  observerSlot().observer = std::move(observer);
  return previous;
}

// ---- The install-result registrant ------------------------------------------------------

QBYNResultRegistrant::QBYNResultRegistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation,
                                           KRDictionaryRef itemInfo, KRSetRef personas)
    : strategy_(strategy),
      operation_(operation),
      item_(copied(itemInfo)),
      personas_(personas) {}

// Checks the item and resolves its nodes before the modification begins, so a malformed install
// result returns early without opening a write. After that, error, promise and token are filled
// inside the write block and handed to the completion once the write is over.
void QBYNResultRegistrant::run(const Completion& completion) {
  KRStringRef identifier = stringValue(item_.get(), "KRBundleIdentifier");
  KRStringRef path = stringValue(item_.get(), "Path");
  KRStringRef parallelPath = stringValue(item_.get(), "ParallelPlaceholderPath");
  KRStringRef type = stringValue(item_.get(), "ApplicationType");
  if (kr::Ref<const RZError> missing = missingIdentifierOrPath(identifier, path, __func__, __LINE__))
    return completion(nullptr, nullptr, missing.get());
  // The mere presence of a parallel placeholder path selects the parallel case, and it implies a
  // placeholder whatever IsPlaceholder says. Path then names the full app and
  // ParallelPlaceholderPath the placeholder.
  const bool parallel = parallelPath != nullptr;
  const bool placeholder = parallel || boolValue(item_.get(), "IsPlaceholder");
  const bool systemApp = type && KREqual(type, KRSTR("System"));
  (void)strategy_.notificationJournallerForBundleIdentifier(identifier, placeholder);

  // Filled by position, so the order must follow the struct: identifier, success, system app,
  // placeholder, both registered. Success and both-registered start false and are raised further
  // down.
  RegistrantPostProcessing facts{kr::Ref<KRStringRef>(identifier), false, systemApp, placeholder, false};
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = itemNode(path, &error);
  // The second path is resolved only when the first one worked, so the error still describes the
  // first failure.
  kr::Ref<FSNode> parallelNode = node && parallel ? itemNode(parallelPath, &error) : nullptr;
  if (!node || (parallel && !parallelNode)) {
    runPostProcessing(facts);
    return completion(nullptr, nullptr, error.get());
  }
  // In the parallel case the main registration is that of the placeholder; the full app at Path is
  // registered in the write block only if the database lacks it.
  FSNode* toRegister = parallel ? parallelNode.get() : node.get();
  kr::Ref<const QBRecordPromise> promise;
  TokenRef token;
  strategy_.beginModificationOperation();
  strategy_.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding& provider) {
    _QBLogStepStart(Registration::kInstallStepRegistration, true, identifier,
                    KRSTR("Registering bundles via registrant - start"));
    // The placeholder flags go on this copy. The item itself stays as it was given, because the
    // full app is registered from it and must not be marked as a placeholder.
    kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, item_.get()));
    std::unique_ptr<QBRegistrantDatabaseContext> database = provider.databaseContextWithError(&error);
    if (database && parallel) {
      if (!database->fullBundleExistsForIdentifier(identifier, node.get())) {
        QB_LOG_DEFAULT(log(), "%@ registration is for parallel placeholder but full app is not registered; registering it",
                       identifier);
        // If this registration fails with an error, the error check before the main registration
        // skips the placeholder too, so a placeholder is not added beside a full app that could
        // not be registered.
        const QBBundleID full = database->registerBundleNode(node.get(), true, item_.get(), nullptr, &error);
        if (full) {
          QB_LOG_DEFAULT(log(), "Successfully registered full app for %@: %llx", identifier, unitNumber(full));
          facts.registeredBothFullAppAndPlaceholder = true;
        }
      }
      // The copied item still names the full app's path, so the path is replaced to agree with the
      // node being registered.
      KRDictionarySetValue(copy.get(), KRSTR("Path"), parallelPath);
      KRDictionarySetValue(copy.get(), KRSTR("IsPlaceholder"), kKRBooleanTrue);
      KRDictionarySetValue(copy.get(), KRSTR("IsParallelPlaceholder"), kKRBooleanTrue);
    } else if (database && placeholder) {
      KRDictionarySetValue(copy.get(), KRSTR("IsPlaceholder"), kKRBooleanTrue);
      // A placeholder counts as a downgrade when a full bundle of the identifier exists or,
      // failing that, when the install type is 7 to 10. Type 6 leaves it false, 7 and 10 make it
      // true, and 11 is logged as unhandled and leaves it false. An item without an install type
      // is no downgrade.
      bool downgrade = database->fullBundleExistsForIdentifier(identifier, nullptr);
      int64_t installType = 0;
      if (!downgrade && integerValue(item_.get(), "QBInstallType", &installType)) {
        if (installType > 10)
          QB_LOG_FAULT(log(), "install type %d not handled", int(installType));
        else
          downgrade = installType >= 7;
      }
      if (downgrade) {
        QB_LOG_DEFAULT(log(), "while registering placeholder, found existing full bundle but not registering a "
                              "parallel placeholder; noting placeholder registration is a downgrade");
        KRDictionarySetValue(copy.get(), KRSTR("QBAppDowngrade"), kKRBooleanTrue);
      }
    }
    QBBundleID unit = 0;
    // Also skips the registration when an earlier step in this block left an error, not just when
    // there is no database; unit then stays 0 and the failure branch below runs.
    if (database && !error) {
      unit = database->registerBundleNode(toRegister, true, copy.get(), nullptr, &error);
      if (unit) {
        // The promise needs the record of the new unit. A failed lookup or promise normally brings
        // its own error; the "no record" error covers the case where none was set, so that a
        // missing promise is not reported as a success.
        kr::Ref<const RZObject> record = database->findContainerizedRecordForBundleUnit(unit, &error);
        const QBRecord* asRecord = dynamic_cast<const QBRecord*>(record.get());
        if (asRecord) promise = QBRecordPromise::initWithRecord(asRecord, &error);
        if (!promise && !error) error = REGISTRANT_ERROR(RZOSStatusErrorDomain, kQBUnknownError, "no record");
      }
    }
    if (!error && unit) {
      _QBLogStepFinished(Registration::kInstallStepRegistration, true, identifier,
                         KRSTR("Finished registering %@, bundle unit %llx"), identifier, unitNumber(unit));
      // Captures the unit by value, because run's locals are gone by the time the save reports.
      token = trackSave(provider, operation_.get(), [unit](bool attempted, const RZError* saveError) {
        QB_LOG_DEFAULT(log(), "Save after registration for unit %llx attempted: %d save error: %@", unitNumber(unit),
                       int(attempted), saveError);
      });
    } else {
      // Drops a promise that may have been made before the error appeared, so the completion does
      // not get a promise together with a failure.
      promise = nullptr;
      _QBLogStepFinished(Registration::kInstallStepRegistration, false, identifier, KRSTR("Failed to register %@"),
                         identifier);
    }
  });
  endOperation(strategy_, token);
  // Success needs both no error and a token, and the token is set only in the branch that finished
  // the registration.
  facts.success = !error && token;
  // The facts are copied into the block. The completion below does not wait for it, so the two may
  // run in either order or at the same time.
  registrantPostProcessingQueue().async([facts] { runPostProcessing(facts); });
  completion(promise, token, error.get());
}

// ---- The install-result unregistrant ----------------------------------------------------

QBYNResultUnregistrant::QBYNResultUnregistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation,
                                               KRStringRef bundleIdentifier, const QBPrecondition* precondition,
                                               uint32_t type)
    : strategy_(strategy),
      operation_(operation),
      identifier_(bundleIdentifier),
      precondition_(precondition ? precondition : QBPrecondition::emptyPrecondition()),
      type_(type) {}

void QBYNResultUnregistrant::run(const RegistrantCompletion& completion) {
  KRStringRef identifier = identifier_.get();
  // Collected before the write, while the application is still registered, because the action that
  // consumes it runs after the removal.
  kr::Ref<const kr::Object> preContext = strategy_.preUnregistrationContextForBundleIdentifier(identifier);
  kr::Ref<const RZError> error;
  PostUnregistrationAction action;
  TokenRef token;
  strategy_.beginModificationOperation();
  strategy_.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding& provider) {
    _QBLogStepStart(Registration::kInstallStepUnregistration, true, identifier,
                    KRSTR("Unregister bundles via unregistrant - Start"));
    std::unique_ptr<QBRegistrantDatabaseContext> database = provider.databaseContextWithError(&error);
    if (!database) return;
    // The constructor puts an empty precondition in place of null, so no null check is needed. The
    // test is made inside the write block, directly before the removal it governs.
    if (precondition_->isMet()) {
      action = database->unregisterApplicationWithBundleIdentifier(identifier, type_, &error);
    } else {
      kr::Ref<KRStringRef> described = kr::adopt(precondition_->copyDescription());
      error = REGISTRANT_ERROR(QBApplicationWorkspaceErrorDomain, 117,
                               "Precondition not met: " + std::string(kr::utf8(described.get())));
      QB_LOG_DEFAULT(log(), "Unregistration precondition not met: %@", described.get());
    }
    // A non-empty action is the sign that the removal took place. Without it no save is armed and
    // no token is handed out, and endOperation flushes the state.
    if (action) {
      // Captures the reference and not the local raw pointer, since the identifier must still
      // exist when the save reports.
      token = trackSave(provider, operation_.get(), [id = identifier_](bool attempted, const RZError* saveError) {
        QB_LOG_DEFAULT(log(), "Save after unregistration for %@ attempted: %d save error: %@", id.get(),
                       int(attempted), saveError);
      });
    }
  });
  endOperation(strategy_, token);
  // Queued even without an action, in which case the block does nothing. Both values are captured
  // by copy, so the context lives until the action has used it.
  registrantPostProcessingQueue().async([action, preContext] {
    if (action) action(preContext.get());
  });
  _QBLogStepFinished(Registration::kInstallStepUnregistration, !error, identifier, KRSTR("Unregister bundles - End"));
  completion(token, error.get());
}

// ---- By URL -----------------------------------------------------------------------------

QBByURLUnregistrant::QBByURLUnregistrant(Kind kind, QBRegistrantStrategy& strategy, KRUUIDRef operation, KRURLRef url)
    : kind_(kind), strategy_(strategy), operation_(operation), url_(url) {}

void QBByURLUnregistrant::run(const RegistrantCompletion& completion) {
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = url_ ? FSNode::alloc()->initWithURL(url_.get(), 0, &error) : nullptr;
  // A null URL never reaches FSNode and so leaves no error, which is why one is supplied here; a
  // URL that FSNode rejects keeps FSNode's own error.
  if (!node) {
    if (!error) error = REGISTRANT_ERROR(RZOSStatusErrorDomain, kQBParamErr, "no URL");
    return completion(nullptr, error.get());
  }
  kr::Ref<const kr::Object> preContext;
  PostUnregistrationAction action;
  TokenRef token;
  strategy_.beginModificationOperation();
  strategy_.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding& provider) {
    QB_LOG_DEFAULT(log(), kind_ == bundle ? "Unregister bundle by URL start: %@" : "Unregister plugin by URL start: %@",
                   url_.get());
    std::unique_ptr<QBRegistrantDatabaseContext> database = provider.databaseContextWithError(&error);
    if (!database) return;
    uint32_t unit = 0;
    bool removed = false;
    if (kind_ == bundle) {
      unit = database->findApplicationBundleAtNode(node.get(), &error);
      if (!unit) return;
      // Here the context depends on the unit found in this write, so it is collected inside the
      // block, but still ahead of the removal.
      preContext = strategy_.preUnregistrationContextForBundleUnit(unit, *database);
      action = database->unregisterApplicationBundleByUnit(unit, &error);
      // For an application the returned action doubles as the result. The plug-in branch has no
      // action and reports its result directly, so both kinds meet in this one flag.
      removed = bool(action);
    } else {
      unit = database->findPluginAtNode(node.get(), &error);
      if (!unit) {
        if (!error) error = REGISTRANT_ERROR(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, "no plug-in at the URL");
        return;
      }
      removed = database->unregisterPluginBundleByUnit(unit, &error);
    }
    if (!removed) return;
    token = trackItemSave(provider, operation_.get(),
                          kind_ == bundle
                              ? "Save after unregistration for url %@ (unit %llx) attempted: %d save error: %@"
                              : "Save after unregistration for plugin url %@ (unit %llx) attempted: %d save error: %@",
                          url_.get(), unit);
  });
  endOperation(strategy_, token);
  if (action) {
    // A removal that succeeded carries no error.
    error = nullptr;
    action(preContext.get());
  }
  completion(token, error.get());
}

// ---- Built-in applications and plug-ins ------------------------------------------------

QBBuiltinApplicationRegistrant::QBBuiltinApplicationRegistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation,
                                                               KRDictionaryRef itemInfo, KRSetRef personas)
    : strategy_(strategy),
      operation_(operation),
      item_(copied(itemInfo)),
      personas_(personas) {}

void QBBuiltinApplicationRegistrant::run(const RegistrantCompletion& completion) {
  KRStringRef identifier = stringValue(item_.get(), "KRBundleIdentifier");
  KRStringRef path = stringValue(item_.get(), "Path");
  if (kr::Ref<const RZError> missing = missingIdentifierOrPath(identifier, path, __func__, __LINE__))
    return completion(nullptr, missing.get());
  // Either key is enough for a refusal, and the check comes before the node is made and the
  // modification begins, so a refused item leaves the strategy untouched.
  if (stringValue(item_.get(), "ParallelPlaceholderPath") || boolValue(item_.get(), "IsPlaceholder")) {
    kr::Ref<const RZError> refused = REGISTRANT_ERROR(
        RZOSStatusErrorDomain, kQBParamErr, "Cannot register parallel placeholders or standalone placeholders with this interface.");
    return completion(nullptr, refused.get());
  }
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = itemNode(path, &error);
  if (!node) return completion(nullptr, error.get());
  TokenRef token;
  strategy_.beginModificationOperation();
  strategy_.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding& provider) {
    std::unique_ptr<QBRegistrantDatabaseContext> database = provider.databaseContextWithError(&error);
    if (!database) return;
    // An installed, containerized application of the same identifier takes precedence: the
    // built-in one is refused with workspace error 119 and the existing registration stays as it
    // is.
    if (database->containerizedBundleExistsForIdentifier(identifier)) {
      error = REGISTRANT_ERROR(QBApplicationWorkspaceErrorDomain, 119,
                               "a bundle-containerized application of the identifier is registered");
      return;
    }
    const QBBundleID unit = database->registerBundleNode(node.get(), false, item_.get(), nullptr, &error);
    if (!unit) return;
    token = trackItemSave(provider, operation_.get(),
                          "Save after unregistration for register builtin app url %@ (unit %llx) attempted: %d save "
                          "error: %@",
                          path, unit);
  });
  endOperation(strategy_, token);
  completion(token, error.get());
}

QBBuiltinPluginRegistrant::QBBuiltinPluginRegistrant(QBRegistrantStrategy& strategy, KRUUIDRef operation,
                                                     KRDictionaryRef itemInfo)
    : strategy_(strategy),
      operation_(operation),
      item_(copied(itemInfo)) {}

void QBBuiltinPluginRegistrant::run(const RegistrantCompletion& completion) {
  KRStringRef path = stringValue(item_.get(), "Path");
  if (!path) {
    kr::Ref<const RZError> missing = REGISTRANT_ERROR(RZOSStatusErrorDomain, kQBParamErr, "Missing path");
    return completion(nullptr, missing.get());
  }
  // No component of the plug-in's path may be an application.
  for (std::string rest(kr::utf8(path)); !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string component = rest.substr(0, slash);
    if (component.size() > 4 && component.compare(component.size() - 4, 4, ".app") == 0) {
      kr::Ref<const RZError> refused = REGISTRANT_ERROR(RZOSStatusErrorDomain, kQBParamErr, "plugin is in an app");
      return completion(nullptr, refused.get());
    }
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  }
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = itemNode(path, &error);
  if (!node) return completion(nullptr, error.get());
  TokenRef token;
  strategy_.beginModificationOperation();
  strategy_.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding& provider) {
    std::unique_ptr<QBRegistrantDatabaseContext> database = provider.databaseContextWithError(&error);
    if (!database) return;
    kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, item_.get()));
    const VXStoreUnitID existing = database->findPluginAtNode(node.get(), nullptr);
    const QBPluginData* data = existing ? database->pluginDataForPlugin(existing) : nullptr;
    if (data && (data->pluginFlags & kQBPluginFlagHasOverride))
      KRDictionarySetValue(copy.get(), KRSTR("QBHasOverride"), kKRBooleanTrue);
    KRStringRef identifier = stringValue(item_.get(), "KRBundleIdentifier");
    kr::Ref<KRDictionaryRef> install =
        identifier ? kr::adopt(KRDictionaryCreateWithItems(identifier, copy.get(), nullptr, nullptr)) : nullptr;
    if (!database->registerPluginNode(node.get(), install.get(), existing, &error)) return;
    token = trackItemSave(provider, operation_.get(),
                          "Save after registration for register builtin plugin url %@ (unit %llx) attempted: %d save "
                          "error: %@",
                          path, existing);
  });
  endOperation(strategy_, token);
  completion(token, error.get());
}

// ---- The system's extension points ------------------------------------------------------

QBSystemExtensionPointRefreshRegistrant::QBSystemExtensionPointRefreshRegistrant(QBRegistrantStrategy& strategy,
                                                                                 KRUUIDRef operation)
    : strategy_(strategy), operation_(operation) {}

void QBSystemExtensionPointRefreshRegistrant::run(const RegistrantCompletion& completion) {
  kr::Ref<const RZError> error;
  TokenRef token;
  strategy_.beginModificationOperation();
  strategy_.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding& provider) {
    std::unique_ptr<QBRegistrantDatabaseContext> database = provider.databaseContextWithError(&error);
    if (!database) return;
    // Names are kept as UTF-8 strings, so the two sets compare by content and the log lists come
    // out in sorted order.
    std::set<std::string> existing, seen;
    // Without a database pointer no record's data can be read; existing then stays empty, so
    // nothing counts as obsolete and the log shows each listed name as new.
    _QBDatabase* db = database->contextPointer() ? database->contextPointer()->db.get() : nullptr;
    database->enumerateExtensionPointRecords([&](const RZObject* record, bool*) {
      auto* point = dynamic_cast<const QBRecord*>(record);
      const QBExtensionPointData* data = point && db ? _QBGetExtensionPointData(db, point->unitID()) : nullptr;
      // Keeps only points without a parent and with an identifier. A point that has a parent must
      // stay out of this set, or its absence from the system's list would get it removed as
      // obsolete.
      if (!data || data->parent || !data->identifier) return;
      kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), data->identifier));
      if (identifier) existing.insert(std::string(kr::utf8(identifier.get())));
    });
    bool allSucceeded = true, anyRegistered = false;
    size_t count = 0;
    strategy_.enumerateSystemUQExtensionPoints([&](const ExtensionPointDefinition& definition, bool*) {
      kr::Ref<KRStringRef> identifier = definition.identifier;
      if (!identifier) return;
      // Recorded before the registration is tried, so a point that fails to register still counts
      // as listed. The platform is not part of the name: two definitions of one identifier for
      // different platforms add 2 to count but one entry here.
      seen.insert(std::string(kr::utf8(identifier.get())));
      kr::Ref<const RZError> failed;
      if (database->registerNonBundledExtensionPointWithIdentifier(identifier.get(), definition.platform,
                                                                  definition.SDKDictionary.get(),
                                                                  definition.url.get(), &failed)) {
        ++count;
        anyRegistered = true;
      } else {
        QB_LOG_ERROR(log(), "could not register EP %@ at %@: %@", identifier.get(), definition.url.get(), failed.get());
        allSucceeded = false;
        // A failure does not stop the enumeration; the remaining definitions are still registered,
        // and the last failure is the one the completion reports.
        error = failed;
      }
    });
    std::string added, obsolete;
    std::vector<std::string> remove;
    // With a and b in the database and b and c listed by the system, added becomes "c", obsolete
    // becomes "a", and a is the one name put up for removal.
    for (const std::string& name : seen)
      if (!existing.contains(name)) added += (added.empty() ? "" : ", ") + name;
    for (const std::string& name : existing)
      if (!seen.contains(name)) {
        obsolete += (obsolete.empty() ? "" : ", ") + name;
        remove.push_back(name);
      }
    QB_LOG_DEFAULT(log(), "Registered %zu EPs, new: %s obsolete: %s", count, added.c_str(), obsolete.c_str());
    // Obsolete points go only when the system's list was whole: at least one
    // definition, every one registered.
    if (allSucceeded && !seen.empty()) {
      // A removal that fails is logged and the loop goes on. It does not touch error, so the
      // refresh still counts as a success and the point can be tried again by the next refresh.
      for (const std::string& name : remove) {
        kr::Ref<const RZError> failed;
        kr::Ref<KRStringRef> identifier = kr::makeString(name);
        if (!database->unregisterNonBundledExtensionPointWithIdentifier(identifier.get(), &failed))
          QB_LOG_ERROR(log(), "Unable to unregister obsolete EP %@: %@", identifier.get(), failed.get());
      }
    }
    const auto note = [](bool attempted, const RZError* saveError) {
      QB_LOG_DEFAULT(log(), "Save after registration for refresh extension points, save attempted %d error %@",
                     int(attempted), saveError);
    };
    // A token goes out only for a complete refresh. After a partial one the points that did
    // register still need saving, so the save is armed and logged, but the caller gets the error
    // without a token. An empty list gives neither token nor error from this step.
    if (allSucceeded && anyRegistered) {
      token = trackSave(provider, operation_.get(), note);
    } else if (anyRegistered) {
      provider.armSaveTimerIfNecessary(
          [note](bool attempted, QBRegistrantDatabaseContext*, const RZError* saveError) { note(attempted, saveError); });
    }
  });
  endOperation(strategy_, token);
  completion(token, error.get());
}

}  // namespace Quaybell
