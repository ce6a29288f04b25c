// Finding the bundle unit of a node and registering the node when it has
// none or an outdated one; the one bundle registration request that
// registration sends; the background and I/O-free forms; the cleaning hook
// that registers a bundle at a path.
#include "registration/QBFindOrRegister.h"

#include "Dispatch/Block.h"
#include "Dispatch/Once.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRBundle.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/registration/QBTrustedPaths.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBItemInfo.h"
#include "VXStore/VXStore.h"
#include "database/QBDatabaseContext.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "tables/QBBundleTable.h"
#include "registration/QBBundleNeedsRegistration.h"
#include "registration/QBFindOrRegisterServices.h"
#include "registration/QBInstallStepLog.h"
#include "registration/QBRegistrationRequests.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "tables/QBRegistrationServices.h"
#include "registration/QBBodies.h"

using namespace Quaybell;

namespace {

using ErrorOut = kr::Ref<const RZError>*;

// Control enters at _QBFindOrRegisterBundleNode, which looks a node up and goes on to
// registerIfNeeded when the unit is missing or outdated. From there the node, and then its child
// items, pass through _QBRegisterBundleNode, which gathers file facts, settles trust, and hands a
// request to the registration service. One options word travels along this path and is changed on
// the way, so the order of the steps matters. Unit data points into the context's store, which may
// be replaced after a registration, so it is fetched again or left null rather than kept. The
// background form repeats the lookup later with its own context and node copy.
unsigned long long hex(uint64_t value) { return static_cast<unsigned long long>(value); }

// A failure that came without an error object still gets a non-zero status, so it cannot be
// mistaken for success.
OSStatus statusOf(const RZError* error) { return error ? _QBGetOSStatusFromRZError(error) : kQBUnknownError; }

void failWith(ErrorOut errorOut, OSStatus status) {
  // Callers may pass no error slot; the status is then dropped and their false result is the only
  // sign.
  if (errorOut) *errorOut = _QBMakeRZError(RZOSStatusErrorDomain, status, nullptr);
}

// The classes that are kept in the bundle table whatever the options say.
bool isRegisteredClass(QBBundleClass bundleClass) {
  // For a class outside this list, _QBFindOrRegisterBundleNode needs kQBRegisterAnyClass before it
  // looks the node up or registers it.
  switch (bundleClass) {
    case kQBBundleClassApplication:
    case kQBBundleClassPellmark:
    case kQBBundleClassVPNPlugin:
    case kQBBundleClassSystemPlaceholder:
    case kQBBundleClassRemotePlaceholder:
      return true;
    default:
      return false;
  }
}

// The options of the child items: trusted children keep their own
// quarantine test (kQBRegisterTrustDecided cleared), the others are
// registered untrusted without one.
uint32_t childOptions(uint32_t options, bool childrenTrusted) {
  // Both bits change together. A trusted child still goes through the owner and quarantine test,
  // which can take the trust away. For an untrusted child that test is skipped, so root ownership
  // cannot grant trust, though a signature check asked for in the options still can.
  return childrenTrusted ? (options | kQBRegisterTrusted) & ~kQBRegisterTrustDecided
                         : (options & ~kQBRegisterTrusted) | kQBRegisterTrustDecided;
}

// Registers each child item in order, the options changing as
// childOptions says (the change stays for the rest of the call); the status
// of the last child tried, 0 when there was none.
QB_NODISCARD OSStatus registerChildItems(QBContext* context, uint32_t containerUnit, FSNode* containerNode, KRArrayRef children,
                            bool childrenTrusted, KRDictionaryRef installationDictionary, uint32_t* options) {
  OSStatus last = 0;
  // No array counts as an empty one, which leaves the status at 0.
  const KRIndex count = children ? KRArrayGetCount(children) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(children, i);
    KRURLRef url = element && KRGetTypeID(element) == KRURLGetTypeID() ? static_cast<KRURLRef>(element) : nullptr;
    *options = childOptions(*options, childrenTrusted);
    FSNode* created = nullptr;
    // The status is overwritten for each child, so an early failure is hidden by a later success:
    // a first child that fails and a second that registers give 0.
    last = FSNodeCreateWithURL(url, 0, &created);
    if (last) continue;
    kr::Ref<FSNode> child = kr::adopt(created);
    uint32_t childUnit = 0;
    kr::Ref<const RZError> error;
    // No child-item slots are passed, so what lies below a child is not registered in turn. The
    // unit starts at 0, as nothing is known of the child yet, and is not reported.
    if (!_QBRegisterBundleNode(context, containerUnit, containerNode, child.get(), *options, installationDictionary,
                               nullptr, nullptr, &childUnit, &error))
      last = statusOf(error.get());
  }
  return last;
}

// Steps of a registration needed at the node: container, second lookup,
// registration, child items, context update. On return *unit and *data
// name what the call found or registered (data may be null); *registered
// tells whether it registered.
QB_NODISCARD OSStatus registerIfNeeded(QBContext* context, FSNode* node, uint32_t* options, KRDictionaryRef installationDictionary,
                          QBBundleID* unit, const QBBundleData** data, bool* registered) {
  // The context may hold no database, and the steps below use the store without testing for it.
  if (!context->db) return kQBDataErr;
  QBContainerID containerUnit = 0;
  kr::Ref<FSNode> containerNode;
  kr::Ref<const RZError> error;
  if (!_QBContainerFindOrRegisterWithNode(context, node, *options, &containerUnit, nullptr, &containerNode, &error))
    if (const OSStatus status = _QBGetOSStatusFromRZError(error.get())) return status;

  uint64_t sequenceBefore = 0;
  // The caller's lookup was made before the container step, so unit and data are read again and
  // the decision rests on the store as it is now.
  OSStatus status = _QBBundleFindWithNode(context, node, unit, data);
  if (status == 0) {
    // This is kept to recognise a newer record after the context is updated. It stays 0 for a node
    // that had no unit, so a later record with a positive number counts as new.
    sequenceBefore = (*data)->sequenceNumber;
    // Returning here leaves *registered false, which tells the caller that unit and data come from
    // a lookup and are both expected to be there.
    if (!_QBBundleNeedsRegistration(context, node, *options, *unit, *data)) return 0;
    // A unit that was trusted stays trusted.
    if (!((*data)->_bundleFlags & kQBBundleFlagLaunchDisabled)) *options |= kQBRegisterTrusted;
  } else if (status != kQBStoreMissingErr) {
    // Only a missing unit leads to registration; another lookup failure is passed on, since it
    // does not show that the node is unregistered.
    return status;
  } else {
    *unit = 0;
  }
  *data = nullptr;

  kr::Ref<KRArrayRef> children;
  uint8_t childrenTrusted = 0;
  error = nullptr;
  // *unit goes in as the unit to renew, or 0 for a new one, and comes back as the registered one.
  if (!_QBRegisterBundleNode(context, containerUnit, containerNode.get(), node, *options, installationDictionary,
                             &children, &childrenTrusted, unit, &error))
    return statusOf(error.get());
  *registered = true;
  const OSStatus childStatus = registerChildItems(context, containerUnit, containerNode.get(), children.get(),
                                                  childrenTrusted != 0, installationDictionary, options);
  // Without reinitialisation the last child's status becomes the result, so a bundle that was
  // registered can still report a child's failure. *data stays null in that case.
  if (!(*options & kQBRegisterReinitializeContext)) return childStatus;

  // A registration made in this process skips the update and goes straight to reading the unit
  // from the context it has.
  if (!(*options & kQBRegisterInProcess)) {
    const unsigned long before = VXStoreGetGeneration(context->db->store());
    error = nullptr;
    if (!_QBContextUpdate(context, true, &error)) {
      QB_LOG_ERROR(_QBRegistrationLog(), "QBFORBN: couldn't update context as asked");
      // A failed update ends the call only when its error yields a non-zero status; otherwise the
      // unit is looked for in the store at hand.
      if (const OSStatus updateStatus = _QBGetOSStatusFromRZError(error.get())) return updateStatus;
    }
    // The database is tested again because the update works on the context itself and may not
    // leave one behind; the log then shows generation 0.
    const unsigned long after = context->db ? VXStoreGetGeneration(context->db->store()) : 0;
    QB_LOG_DEFAULT(_QBRegistrationLog(), "QBFORBN: Caller wants reinitialization, updated store from generation %lu to %lu",
                   before, after);
  }
  *data = context->db ? _QBBundleGet(context->db.get(), *unit) : nullptr;
  if (!*data) {
    QBBundleID found = 0;
    const QBBundleData* foundData = nullptr;
    // The unit number may not be found in the updated store, so the node is looked up afresh
    // instead.
    if (_QBBundleFindWithNode(context, node, &found, &foundData) != 0) {
      // The call still returns 0 here, with *data null; _QBFindOrRegisterBundleNode turns that
      // into kQBApplicationNotFoundErr because a reinitialisation was asked for.
      QB_LOG_ERROR(_QBRegistrationLog(), "Couldn't refind bundle unit after registering %llx", hex(*unit));
    } else if (foundData->sequenceNumber > sequenceBefore) {
      // The sequence number separates a new record from the old one. If it was 41 before, a record
      // found with 41 is the outdated one and is left alone, while 42 is taken in place of the
      // expected unit.
      QB_LOG_ERROR(_QBRegistrationLog(),
                   "After registering bundle unit %llx and reinitializing context, couldn't find it, but did find "
                   "bundle unit %llx on refetch-by-node; using that",
                   hex(*unit), hex(found));
      *unit = found;
      *data = foundData;
    }
  }
  return 0;
}

// A unit that may stand for its enclosing bundle: none, or one flagged as
// the executable of its bundle (the data as known, else read afresh).
bool mayStandForEnclosingBundle(QBBundleID unit, const QBBundleData* data) {
  // With no unit of its own, the node may be an executable that was never registered separately,
  // so the enclosing bundle is worth trying.
  if (!unit) return true;
  if (data) return (data->_bundleFlags & kQBBundleFlagExecutableServesBundle) != 0;
  // Data can be null for a unit registered a moment ago, which the caller's store may not show
  // yet; a new context is opened to read its flags. The pointer read from it is used only within
  // this function.
  Database::Context fresh;
  QBContext* opened = fresh;
  const QBBundleData* read = opened ? _QBBundleGet(opened->db.get(), unit) : nullptr;
  return read && (read->_bundleFlags & kQBBundleFlagExecutableServesBundle);
}

// The node of the bundle whose main executable the node is, or null.
kr::Ref<FSNode> enclosingBundleNode(const FSNode* node) {
  kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateWithExecutableURLIfLooksLikeBundle(nullptr, node->URL()));
  // Null means that the node is not seen as a bundle's executable; the caller then carries on with
  // the node itself.
  if (!bundle) return nullptr;
  kr::Ref<KRURLRef> bundleURL = kr::adopt(KRBundleCopyBundleURL(bundle.get()));
  return bundleURL ? FSNode::nodeWithURL(bundleURL.get(), 0, nullptr) : nullptr;
}

dispatch::Queue& backgroundQueue() {
  // The queue is serial, so background registrations from a process without a server context run
  // one at a time.
  static dispatch::Queue queue = dispatch::Queue::serial("QB registration from URL property provider");
  return queue;
}

}  // namespace

OSStatus _QBFindOrRegisterBundleNode(QBContext* context, FSNode* node, const QBBundleClass* bundleClass,
                                     uint32_t options, KRDictionaryRef installationDictionary, QBBundleID* unitOut,
                                     const QBBundleData** dataOut) {
  // The output pointers may be null, but context and node are needed from the first lookup on.
  if (!context || !node) return kQBParamErr;
  const QBBundleClass nodeClass = bundleClass ? *bundleClass : _QBGetBundleClassForNode(context, node);
  // This class already passes the test below; the added option matters for what is handed on to
  // the needs-registration test, the registration and the enclosing bundle.
  if (nodeClass == kQBBundleClassPellmark) options |= kQBRegisterAnyClass;

  OSStatus status = 0;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  bool registered = false;
  if (!isRegisteredClass(nodeClass) && !(options & kQBRegisterAnyClass)) {
    // The refusal is not returned yet: a plain executable lands here, and the enclosing-bundle
    // step below may still answer for it.
    status = kQBBundleClassNotRegisteredErr;
  } else {
    status = _QBBundleFindWithNode(context, node, &unit, &data);
    // A unit that is found and up to date ends here, without a registration. Missing and outdated
    // ones share the same path.
    if (status == kQBStoreMissingErr || (status == 0 && _QBBundleNeedsRegistration(context, node, options, unit, data)))
      status = registerIfNeeded(context, node, &options, installationDictionary, &unit, &data, &registered);
  }

  // This comes before the status is tested, because a node that was refused or not found has unit
  // 0 and may still lead to its bundle.
  if ((options & kQBRegisterExecutableForBundle) && mayStandForEnclosingBundle(unit, data)) {
    if (kr::Ref<FSNode> bundleNode = enclosingBundleNode(node)) {
      QBBundleID bundleUnit = 0;
      const QBBundleData* bundleData = nullptr;
      // The option is cleared for the inner call, so the recursion goes one level deep. The class
      // is left null because the bundle's own class counts, not that of the executable.
      status = _QBFindOrRegisterBundleNode(context, bundleNode.get(), nullptr, options & ~kQBRegisterExecutableForBundle,
                                           nullptr, &bundleUnit, &bundleData);
      if (status) return status;
      if (unitOut) *unitOut = bundleUnit;
      if (dataOut) *dataOut = bundleData;
      // A non-zero status is returned although the outputs are filled: they describe the bundle,
      // not the node passed in. Callers using kQBRegisterExecutableForBundle must treat this code
      // as an answer.
      return kQBFoundEnclosingBundleErr;
    }
  }
  if (status) return status;

  const bool reinitialized = (options & kQBRegisterReinitializeContext) != 0;
  // A unit the daemon has just made is missing from this process's older
  // store unless the context was reinitialized: looked up without a word.
  if (unit && !data && context->db)
    data = registered && !reinitialized ? Quaybell::bundleUnit(context->db.get(), unit) : _QBBundleGet(context->db.get(), unit);
  if (!unit) return kQBApplicationNotFoundErr;
  if (!data) {
    // Null data is acceptable in one case: this call registered the unit and was not asked to
    // reinitialise. The result is then 0 with a unit number and null data, so callers must test
    // the data pointer before reading it.
    if (reinitialized || !registered) return kQBApplicationNotFoundErr;
    QB_LOG_DEBUG(_QBDefaultLog(),
                 "Skipping check that bundleData (%p) != NULL because we don't expect we'll have a valid pointer "
                 "(caller didn't ask us (%llx) to reinitialize QB database context,",
                 static_cast<const void*>(data), hex(options));
  }
  if (unitOut) *unitOut = unit;
  if (dataOut) *dataOut = data;
  return 0;
}

void _QBFindOrRegisterBundleNodeInBackground(QBContext* context, FSNode* node, const QBBundleClass* bundleClass,
                                             uint32_t options) {
  if (!node) return;
  const QBBundleClass nodeClass = bundleClass ? *bundleClass : _QBGetBundleClassForNode(context, node);
  // kQBRegisterAnyClass does not widen the choice here, unlike in the foreground form: classes
  // outside the list are dropped before a lookup.
  if (!isRegisteredClass(nodeClass)) return;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  const OSStatus status = _QBBundleFindWithNode(context, node, &unit, &data);
  // The same two cases as in the foreground form go on, missing or outdated. The test runs here,
  // on the calling thread, so that nothing is queued for a unit that is current.
  if (status != 0 && status != kQBStoreMissingErr) return;
  if (status == 0 && !_QBBundleNeedsRegistration(context, node, options, unit, data)) return;
  // The work runs after this call has returned, so it gets a copy of the node instead of sharing
  // the caller's.
  kr::Ref<FSNode> copy = node->copyNode();
  if (!copy) return;
  // The class and options are captured by value because bundleClass may point to the caller's
  // stack. The caller's context is not captured; the work opens its own when it runs.
  auto work = [copy, nodeClass, options] {
    Database::Context opened;
    if (QBContext* context = opened)
      (void)_QBFindOrRegisterBundleNode(context, copy.get(), &nodeClass, options, nullptr, nullptr, nullptr);
  };
  // In the server the work goes through the execution context as a write, in line with its other
  // writes. Elsewhere, or when there is no shared instance, the private queue takes it.
  if (QBDBExecutionContext* server =
          __QBDefaultsGetSharedInstance()->isServer() ? QBDBExecutionContext::sharedServerInstance() : nullptr) {
    server->performAsyncWrite([work](QBDBExecutionContext*, const RZError*) { work(); });
    return;
  }
  // With the enforce flag the block's own utility class takes precedence over the one it would
  // inherit.
  backgroundQueue().async(dispatch::makeBlock(dispatch::kBlockEnforceQoSClass, dispatch::QoS::Utility, 0, work));
}

OSStatus _QBFindOrFindOrRegisterBundleNode(QBContext* context, const FSNodePropertyProviding* node,
                                           const QBBundleClass* bundleClass, uint32_t options,
                                           KRDictionaryRef installationDictionary, QBBundleID* unitOut,
                                           const QBBundleData** dataOut) {
  // Registration reads the file, so it needs a real FSNode that may do I/O. For other property
  // providers, class, options and dictionary are ignored.
  if (const FSNode* live = node && node->canIssueIO() ? rz::cast<FSNode>(node) : nullptr)
    return _QBFindOrRegisterBundleNode(context, const_cast<FSNode*>(live), bundleClass, options,
                                       installationDictionary, unitOut, dataOut);
  // This is a pure lookup: an outdated unit is returned as it stands, and a missing one gives the
  // lookup's status.
  return _QBBundleFindWithNode(context, node, unitOut, dataOut);
}

Boolean _QBRegisterBundleNode(QBContext* context, uint32_t containerUnit, FSNode* containerNode, FSNode* node,
                              uint32_t options, KRDictionaryRef installationDictionary,
                              kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut, uint32_t* unitInOut,
                              kr::Ref<const RZError>* errorOut) {
  // The unit slot is required even by callers that do not want the result, as it also carries the
  // unit to renew.
  if (!node || !unitInOut) {
    failWith(errorOut, kQBParamErr);
    return false;
  }
  QBBundleClass bundleClass = _QBGetBundleClassForNode(context, node);
  // These classes are refused here whatever the options say, so kQBRegisterAnyClass does not get a
  // framework registered.
  if (bundleClass == kQBBundleClassNull || bundleClass == kQBBundleClassFramework) {
    failWith(errorOut, kQBBundleClassNotRegisteredErr);
    return false;
  }
  // An application asked for as a placeholder is recorded under another class; placeholders of
  // other classes keep their own.
  if (bundleClass == kQBBundleClassApplication && (options & kQBRegisterPlaceholder))
    bundleClass = kQBBundleClassRemotePlaceholder;
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::initRequest(kQBRegistrationActionRegisterBundle,
                                                                       bundleClass, containerUnit, *unitInOut);

  kr::Ref<const RZError> error;
  // The error left by the failed step is preferred, and the fallback status is used only if there
  // is none. The lambda holds error by reference, so it sees what the latest step stored.
  const auto fail = [&](OSStatus fallback) {
    if (errorOut) *errorOut = error ? error : _QBMakeRZError(RZOSStatusErrorDomain, fallback, nullptr);
    return false;
  };
  QBItemInfoFlags itemFlags = 0;
  // The file facts are gathered before anything is sent. A failure in one of these steps leaves
  // the unit slot unchanged and returns before the install step is logged.
  if (!_QBGetItemInfoFlagsForNode(context, node, &itemFlags, &error)) return fail(kQBUnknownError);
  request->itemFlags = itemFlags;
  if (!node->getContentModificationDate(&request->contentModDate, &error)) return fail(kQBUnknownError);
  kr::Ref<KRDataRef> bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*node, containerNode, &error);
  if (!bookmark) return fail(kQBUnknownError);
  if (!node->getInodeNumber(&request->inoBundle, &error)) return fail(kQBUnknownError);
  FSNodeFileSystemRepresentation path;
  if (!node->getFileSystemRepresentation(path, &error)) return fail(kQBPathTooLongErr);

  const RegistrationSecurityServices& security = registrationSecurityServices();
  // When trust was already decided, as for untrusted child items, neither the owner nor the
  // quarantine state is read.
  if (!(options & kQBRegisterTrustDecided)) {
    uint32_t owner = 0;
    if (!node->getOwnerUID(&owner, &error)) return fail(kQBUnknownError);
    // Both conditions are needed, and together they grant trust even if the caller did not ask for
    // it. A bundle at a trusted path owned by user 501 falls through to the quarantine test
    // instead.
    if (owner == 0 && _QBPathIsTrusted(path)) {
      options |= kQBRegisterTrusted;
    } else if ((options & kQBRegisterTrusted) && !security._QBIgnoreQuarantine(node)) {
      // The value starts as true, so trust is dropped unless the service reports the node as not
      // quarantined.
      Boolean quarantined = true;
      // If the state cannot be read, the registration ends with that status instead of going on
      // with either assumption.
      if (const OSStatus status = security._QBCopyNodeQuarantineProperties(node, &quarantined, nullptr)) {
        failWith(errorOut, status);
        return false;
      }
      if (quarantined) options &= ~kQBRegisterTrusted;
    }
  }
  // This runs after the quarantine test and only for a node still untrusted, so it can add trust,
  // even where that test has just removed it, but not take it away.
  if ((options & kQBRegisterAskSignatureTrust) && !(options & kQBRegisterTrusted)) {
    KRURLRef url = node->URL();
    QB_LOG_DEBUG(_QBRegistrationLog(), "Checking if %{private}@ is already trusted by signature.", url);
    kr::Ref<const kr::Object> answer;
    kr::Ref<const RZError> trustError;
    // The daemon calls the service directly; other processes send it a request and turn a failed
    // request into an error for the log.
    if (__QBDefaultsGetSharedInstance()->isServer()) {
      answer = security._QBServer_IsURLKnownTrusted(url, &trustError);
    } else if (const OSStatus status = Registration::getIsTrustedForURL(url, &answer)) {
      trustError = _QBMakeRZError(RZOSStatusErrorDomain, status, nullptr);
    }
    // An unanswered question does not stop the registration: the node is registered without trust.
    if (!answer) {
      QB_LOG_ERROR(_QBRegistrationLog(), "Could not check if %{private}@ was trusted: %@", url, trustError);
    } else if (_QBGetBooleanFromKRType(answer.get())) {
      options |= kQBRegisterTrusted;
    }
  }
  // The options are stored only now, since the trust steps may have changed them. The change is
  // local: the caller's options keep their earlier trust bits.
  request->options = options;

  // A folder's registration reports its child items (the applications in
  // its library folder); anything else is registered alone.
  const bool folder = node->isDirectory();
  // A separate variable receives the result, so the caller's unit keeps its old value when the
  // registration fails.
  uint32_t unit = 0;
  const OSStatus status = findOrRegisterServices().dispatchRegistration(
      context, request.get(), bookmark.get(), node->URL(), folder ? installationDictionary : nullptr, &unit,
      folder ? childItemsOut : nullptr, folder ? childItemsTrustedOut : nullptr);
  if (status) failWith(errorOut, status);
  else *unitInOut = unit;

  if (installationDictionary) {
    KRTypeRef identifier = KRDictionaryGetValue(installationDictionary, KRSTR("KRBundleIdentifier"));
    // The dictionary comes from the caller and may hold a value of another class under this key;
    // the step is then logged without an identifier.
    const bool isString = identifier && KRGetTypeID(identifier) == KRStringGetTypeID();
    // "untracked error" appears when the registration failed and the caller gave no error slot, as
    // there is then no error to describe.
    kr::Ref<KRStringRef> description =
        status == 0 ? kr::makeString("success")
        : (errorOut && *errorOut) ? kr::adopt(KRCopyDescription((*errorOut).get()))
                                  : kr::makeString("untracked error");
    _QBLogStepFinished(4, status == 0, isString ? static_cast<KRStringRef>(identifier) : nullptr,
                       KRSTR("Registered bundle status = %@"), description.get());
  }
  return status == 0;
}

namespace {

// The database's cleaning registers the built-in types bundle (and the
// required bundles) at their platform paths, in the database being cleaned.
QB_NODISCARD OSStatus registerBundlePath(_QBDatabase* db, KRStringRef path, uint32_t options) {
  if (!db || !path) return kQBParamErr;
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node =
      FSNode::nodeWithPath(kr::makeString(kr::places::rooted(kr::utf8(path))).get(), 0, &error);
  if (!node) return statusOf(error.get());
  // The context lives on the stack for this one call. Unit and data are not asked for, so no
  // pointer obtained through it gets out.
  QBContext context{kr::Ref<_QBDatabase>(db)};
  return _QBFindOrRegisterBundleNode(&context, node.get(), nullptr, options, nullptr, nullptr, nullptr);
}

void installFindOrRegister() {
  // The installed table is copied, one entry is filled in and the whole is installed again, so
  // entries filled by other installers are kept.
  RegistrationServices bodies = Hooks<RegistrationServices>::get();
  // The tables name no class (their container argument is always 0): the
  // node's own class decides.
  bodies._QBFindOrRegisterBundleNode = [](QBContext* context, FSNode* node, QBContainerID, uint32_t options,
                                          KRDictionaryRef extra, QBBundleID* outUnit, const QBBundleData** outData) {
    return _QBFindOrRegisterBundleNode(context, node, nullptr, options, extra, outUnit, outData);
  };
  Hooks<RegistrationServices>::install(bodies);

  // The cleaning hooks are shared with the extension-point installer, which sets another member in
  // the same way; starting from the present set keeps both.
  Database::CleaningHooks hooks = Database::cleaningHooks();
  hooks.registerBundlePath = &registerBundlePath;
  Database::setCleaningHooks(std::move(hooks));
}

}  // namespace

void Quaybell::Installation::installFindOrRegister() {
  ::installFindOrRegister();
}
