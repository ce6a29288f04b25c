// The bundle record's class lookups: by bundle identifier, application
// identifier, audit token, application serial number, and the current
// process's record with its short-lived cache.
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "Ostrabase/RZWeak.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "base/QBErrors.h"
#include "base/QBImmortal.h"
#include "base/QBInvalidParameter.h"
#include "base/QBLogging.h"
#include "database/QBDatabaseContext.h"
#include "records/QBRecordContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeRunningProcess.h"
#include "records/QBExtensionRecordLookups.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"
#include "records/QBBodies.h"

using namespace Quaybell;

namespace {

constexpr int32_t kCallerSession = -2;
// The item stored under this key must be a KRData holding the raw bytes of an audit_token_t;
// bundleRecordForApplicationSerialNumber refuses another type or size.
const KRStringRef kAuditTokenKey = KRSTR("QBAuditToken");

// The function name and line come from the caller, so the error points to the place that failed
// and not to this helper. Callers therefore pass __LINE__ themselves.
kr::Ref<const RZError> failure(OSStatus status, const char* function, int32_t line, std::string_view description) {
  return makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, function, line, description);
}

// The current process's record, under its lock: the weak reference that
// shares it, and the strong one that keeps it 5 seconds after each lookup.
struct CurrentProcess {
  dispatch::UnfairLock lock;  // guards weak and strong; held while the record is looked up in the database
  RZWeak<QBBundleRecord> weak;
  kr::Ref<QBBundleRecord> strong;
};
// constinit makes the compiler reject an initializer that would have to run at load time, so this
// object is ready before dynamic initializers such as the one below.
constinit Immortal<CurrentProcess> gCurrentProcess;

void installExtensionLookups() {
  installExtensionRecordLookups();
}

// ---- An IPC service inside an application that is not registered yet ----------------------------

// The crash-report annotation of the recovery below: set when it gives up,
// cleared 2 seconds later.
constinit CrashMessageSlot gRecoveryCrashMessage;

constexpr uint32_t kFindOrRegisterUpdatingContext = 0x2000000;
// A bit of _QBGetStatus(). The recovery message below reports "seeding: 1" while this bit is
// clear.
constexpr uint32_t kStatusSeeded = 0x100;

void setRecoveryCrashMessage(KRStringRef message) {
  gRecoveryCrashMessage.set(message);
  gRecoveryCrashMessage.clearAfterDelay(2.0);
}

// The arguments go through C varargs, where nothing converts them to what the format expects. Each
// must already have the width its specifier reads, which is why callers cast to long for %lx and
// to unsigned long long for %llx.
template <class... Args>
kr::Ref<KRStringRef> formatted(KRStringRef format, Args... args) {
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, format, args...));
}

// The deepest folder holding the URL, the URL itself first, whose name's
// extension is one of an application bundle type; the root is never one.
kr::Ref<KRURLRef> deepestProbableApplicationURLContainingURL(QBContext* context, KRURLRef url) {
  const TypeServices& types = typeServices();
  VXStoreUnitID application = 0;
  // The application bundle type is what each extension is tested against. If it cannot be found,
  // or its unit is 0, no folder can be judged and the result is null.
  if (!types._JWGetActiveTypeForKRStringIdentifier(context->db.get(), KRSTR("com.orvane.application-bundle"),
                                                   &application) ||
      !application)
    return nullptr;
  kr::Ref<KRStringRef> pathText = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  if (!pathText) return nullptr;
  // A private copy, because the loops below shorten it in place. Trailing slashes go first: with
  // "/Apps/Foo.app/" the text after the last slash would be empty and Foo.app would not be tested
  // under its own name.
  std::string path(kr::utf8(pathText.get()));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Each pass tests the last component and then drops it, until only the
  // root is left.
  while (path.size() > 1 && path.find('/') != std::string::npos) {
    const size_t slash = path.rfind('/');
    const std::string_view last = std::string_view(path).substr(slash + 1);
    const size_t dot = last.rfind('.');
    // The name needs text on both sides of its last dot: ".app" has the dot at 0 and "Foo." has
    // nothing after it, so both are passed over. "My.Tool.app" yields "app".
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < last.size()) {
      kr::Ref<KRStringRef> extension = kr::makeString(last.substr(dot + 1));
      // The first match ends the search, and as the walk goes upwards it is the deepest one. For
      // "/Apps/Foo.app/PlugIns/Bar.appex", if only "app" is tagged with an application type,
      // Bar.appex and PlugIns are dropped and "/Apps/Foo.app" is returned as a directory URL.
      if (types._JWTypeGetActiveIdentifierForTag(context->db.get(), KRSTR("public.filename-extension"),
                                                 extension.get(), application, 0))
        return kr::adopt(
            KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
    }
    // Cutting at the slash turns "/a/b" into "/a". For "/a" the slash is at 0, so one character is
    // kept and the path becomes "/", whose size of 1 ends the loop.
    path.erase(slash == 0 ? 1 : slash);
  }
  return nullptr;
}

// The extension record of an IPC service bundle whose first lookup failed
// with `firstError`: its containing application is found or registered and
// the lookup tried again. On failure the error out-parameter holds the last
// error and the crash-report annotation says why for 2 seconds.
kr::Ref<QBBundleRecord> recordThroughContainingApplication(FSNode* node, QBContext* context,
                                                           kr::Ref<const RZError> firstError,
                                                           kr::Ref<const RZError>* outError) {
  // Each failure exit goes through here, so the caller's error is replaced together with the null
  // result. A successful retry leaves *outError untouched.
  auto fail = [&](kr::Ref<const RZError> error) -> kr::Ref<QBBundleRecord> {
    if (outError) *outError = std::move(error);
    return nullptr;
  };
  KRURLRef url = node->URL();
  kr::Ref<FSNode> volume = node->volumeNodeWithFlags(0, nullptr);
  const FSNode* root = FSNode::rootVolumeNode();
  kr::Ref<KRURLRef> containerURL = deepestProbableApplicationURLContainingURL(context, url);
  // On the root volume, an item with no application folder above it has nothing that could be
  // registered, so the first error stands and the message says a system appex is missing. An item
  // on another volume, or one whose volume is unknown, falls through to the container check below.
  if (volume && root && volume->equals(*root) && !containerURL) {
    QB_LOG_DEFAULT(*_QBDefaultLog(), "No appex record for item at %@", url);
    // The status bit is inverted here: a status with 0x100 set prints 0, one without it prints 1.
    const int seeding = (_QBGetStatus() & kStatusSeeded) ? 0 : 1;
    setRecoveryCrashMessage(formatted(KRSTR("couldn't find system appex for %@ (seeding: %d): %@"), url, seeding,
                                      firstError.get())
                                .get());
    return fail(std::move(firstError));
  }
  // Container is null both when no application folder was found and when the folder's URL gave no
  // node. The node's own error is not requested, so either way the caller gets the error of the
  // first lookup.
  kr::Ref<FSNode> container = containerURL ? FSNode::nodeWithURL(containerURL.get(), 0, nullptr) : nullptr;
  if (!container) {
    setRecoveryCrashMessage(formatted(KRSTR("Failed to find container of %@"), url).get());
    return fail(std::move(firstError));
  }
  QB_LOG_DEFAULT(*_QBDefaultLog(), "Finding containing app and retrying load of record for appex at %@", url);
  QBBundleID unit = 0;
  // Filled in by the registration call, and used afterwards only for the flags in the last
  // message. It may still be null, in which case the flags print as 0.
  const QBBundleData* data = nullptr;
  const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(
      context, container.get(), 0, kFindOrRegisterUpdatingContext, nullptr, &unit, &data);
  // From here on the first lookup's error is dropped: the registration status says more about why
  // the service has no record.
  if (status != 0) {
    setRecoveryCrashMessage(
        formatted(KRSTR("Failed to find-or-register cotnainer of %@: %lx"), url, long(status)).get());
    return fail(makeRZError(RZOSStatusErrorDomain, status, "getAppexRecordForDWQServiceNode", __LINE__));
  }
  kr::Ref<const RZError> retryError;
  // The retry uses the same node and context as the registration call, and its own error, not the
  // first one, is handed back if it fails too.
  if (kr::Ref<QBBundleRecord> record = extensionRecordLookups().initWithNode(node, context, &retryError)) return record;
  const unsigned long long flags = data ? static_cast<unsigned long long>(data->_bundleFlags) : 0;
  setRecoveryCrashMessage(
      formatted(KRSTR("Couldn't find %@ after successfully find-or-registering container, bundle flags: %llx"), url,
                flags)
          .get());
  return fail(std::move(retryError));
}

}  // namespace

// Tries applications first and then extensions, so an application wins when both have the
// identifier. allowPlaceholder affects the application search alone.
kr::Ref<QBBundleRecord> QBBundleRecord::bundleRecordWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                         bool allowPlaceholder,
                                                                         kr::Ref<const RZError>* outError) {
  // The application search's error is not requested, since a miss here only means that extensions
  // are tried next.
  if (kr::Ref<QBApplicationRecord> application =
          QBApplicationRecord::initWithBundleIdentifier(bundleIdentifier, allowPlaceholder, nullptr))
    return kr::Ref<QBBundleRecord>(application.get());
  kr::Ref<const RZError> extensionError;
  // The extension error is collected only when the caller wants one, because its sole use is as
  // the underlying error below.
  if (kr::Ref<QBBundleRecord> extension =
          extensionRecordLookups().initWithBundleIdentifier(bundleIdentifier, outError ? &extensionError : nullptr))
    return extension;
  if (outError) {
    kr::Ref<KRDictionaryRef> info;
    // Without an extension error, info stays null and the not-found error carries no user info.
    // Otherwise the dictionary has one entry, the underlying error, so the caller sees a uniform
    // status with the detail beneath it.
    if (extensionError) {
      const void* key = RZUnderlyingErrorKey;
      const void* value = extensionError.get();
      info = kr::adopt(KRDictionaryCreate(nullptr, &key, &value, 1, &kKRTypeDictionaryKeyCallBacks,
                                          &kKRTypeDictionaryValueCallBacks));
    }
    *outError = makeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr,
                            "+[QBBundleRecord bundleRecordWithBundleIdentifier:allowPlaceholder:error:]", __LINE__,
                            info.get());
  }
  return nullptr;
}

// Asks the binding evaluator for the best binding of the identifier and loads its bundle as an
// application record. Extension records are not searched here.
kr::Ref<QBBundleRecord> QBBundleRecord::bundleRecordWithApplicationIdentifier(KRStringRef applicationIdentifier,
                                                                              kr::Ref<const RZError>* outError) {
  QB_REQUIRE_PARAMETER(applicationIdentifier != nullptr, "appID != nil", "QBBundleRecord");
  if (_QBDataSeparationLog()->enabled(Log::Level::Info))
    QB_LOG_INFO(*_QBDataSeparationLog(), "bundle record search with app ID: %@", applicationIdentifier);
  // The scoped object has to stay alive until the record is made, because the context pointer
  // below is obtained through it and both the evaluator and the initializer use that pointer.
  Database::Context scoped(_QBDatabaseContextGetCurrentContext());
  QBContext* context = Record::openContext(scoped, outError);
  if (!context) return nullptr;
  BindingServices::Binding binding{};
  if (!bindingServices().BindingEvaluator_getBestBindingForApplicationIdentifier(context, applicationIdentifier, false,
                                                                                  &binding, outError))
    return nullptr;
  return kr::Ref<QBBundleRecord>(
      QBApplicationRecord::_initWithContext(context, binding.bundle, binding.bundleData, outError).get());
}

// The public form leaves checkMainBundle off, so the special treatment of the process's own main
// bundle URL below applies only to bundleRecordForCurrentProcess.
kr::Ref<QBBundleRecord> QBBundleRecord::bundleRecordForAuditToken(const audit_token_t& token,
                                                                  kr::Ref<const RZError>* error) {
  return _bundleRecordForAuditToken(token, false, error);
}

// Goes from token to bundle URL, from URL to file system node, from node to bundle class, and lets
// the class pick the kind of record. Each step that fails returns null and, if the caller passed
// outError, an error.
kr::Ref<QBBundleRecord> QBBundleRecord::_bundleRecordForAuditToken(const audit_token_t& token, bool checkMainBundle,
                                                                   kr::Ref<const RZError>* outError) {
  constexpr const char* kFunction = "+[QBBundleRecord _bundleRecordForAuditToken:checkRZBundleMainBundle:error:]";
  if (!_QBCurrentProcessMayMapDatabase()) {
    if (outError) *outError = failure(kQBPermissionErr, kFunction, __LINE__, "unknown entitlement");
    return nullptr;
  }
  Database::Context scoped(_QBDatabaseContextGetCurrentContext());
  QBContext* context = Record::openContext(scoped, outError);
  if (!context) return nullptr;
  kr::Ref<FSNode> node;
  __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
    kr::Ref<KRURLRef> url = kr::adopt(_QBCopyBundleURLForAuditToken(&token, checkMainBundle));
    // This compares pointers, so it matches only when the lookup handed back the very object that
    // _QBGetMainBundleURL() returns. The URL is then rebuilt from its path as a directory URL, and
    // the node is made from this new object instead of the process-wide one. If no path can be
    // had, url becomes null and the lookup ends as process not found.
    if (url && checkMainBundle && audit_token_to_pid(token) == getpid() && url.get() == _QBGetMainBundleURL()) {
      kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
      url = path ? kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, true)) : nullptr;
    }
    if (url) node = FSNode::nodeWithURL(url.get(), 0, nullptr);
  });
  // A missing URL and a URL that gave no node both end here, which is why the message names
  // several possible causes.
  if (!node) {
    if (outError)
      *outError = failure(kQBProcessNotFoundErr, kFunction, __LINE__,
                          "The file system path for this process could not be determined. It may not be running, or "
                          "it may have been deleted or moved while running.");
    return nullptr;
  }
  // Assigned inside the block below, which captures it by reference; the block must therefore
  // finish before the class is tested.
  QBBundleClass bundleClass = 0;
  __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] { bundleClass = _QBGetBundleClassForNode(context, node.get()); });
  kr::Ref<QBBundleRecord> record;
  if (bundleClass == kQBBundleClassApplication) {
    record = kr::Ref<QBBundleRecord>(QBApplicationRecord::_initWithNode(node.get(), nullptr, kQBPlaceholderBehaviorNone,
                                                                        false, 0, false, context, outError)
                                         .get());
  } else if (bundleClass == kQBBundleClassDWQService) {
    // The error is kept local because a first failure may still be recovered from. It reaches the
    // caller only if no record exists after the retry.
    kr::Ref<const RZError> error;
    record = extensionRecordLookups().initWithNode(node.get(), context, &error);
    // A client of a daemon may be the first to run a service inside an
    // application the database has not seen: register that application and
    // try again. The daemon itself, or a process without one, answers the
    // first failure.
    const _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
    // error is passed twice, by value as the first failure and by pointer as the output. The
    // by-value copy keeps the first error alive while the output is overwritten. After a
    // successful retry the old error remains in the local variable, and the test below keeps it
    // from the caller.
    if (!record && !defaults->isServer() && defaults->hasServer())
      record = recordThroughContainingApplication(node.get(), context, error, &error);
    if (!record && outError) *outError = std::move(error);
  } else {
    // Neither an application nor an IPC service. The node tells the two messages apart: a
    // directory is a bundle of another type, anything else is a bare executable.
    if (outError)
      *outError = failure(kQBParamErr, kFunction, __LINE__,
                          node->isDirectory() ? "This process' bundle type is not something Quaybell registers."
                                              : "This process is not the executable of a bundle.");
    return nullptr;
  }
  // Ties the record to the process it was looked up for. A record that already has a token keeps
  // it.
  if (record) record->_setAuditTokenIfAbsent(token);
  return record;
}

// Turns the serial number into an audit token and leaves the rest to bundleRecordForAuditToken, so
// that function's permission check and errors apply here as well.
kr::Ref<QBBundleRecord> QBBundleRecord::bundleRecordForApplicationSerialNumber(KRTypeRef asn,
                                                                               kr::Ref<const RZError>* outError) {
  QB_REQUIRE_PARAMETER(asn != nullptr, "asn != NULL", "QBBundleRecord");
  constexpr const char* kFunction = "+[QBBundleRecord bundleRecordForApplicationSerialNumber:error:]";
  kr::Ref<KRTypeRef> item = kr::adopt(copyApplicationInformationItem(kCallerSession, asn, kAuditTokenKey));
  if (!item) {
    if (outError)
      *outError = failure(kQBProcessNotFoundErr, kFunction, __LINE__,
                          "No audit token found for ASN. The process may not have started executing yet, or it may "
                          "have already terminated.");
    return nullptr;
  }
  // The item comes from the session: one of another type or size is refused
  // rather than trusted.
  if (KRGetTypeID(item.get()) != KRDataGetTypeID() ||
      size_t(KRDataGetLength(static_cast<KRDataRef>(item.get()))) != sizeof(audit_token_t)) {
    // The length may be read only from a KRData, so the type is checked again and -1 stands for an
    // item of another type.
    const long length = KRGetTypeID(item.get()) == KRDataGetTypeID()
                            ? long(KRDataGetLength(static_cast<KRDataRef>(item.get())))
                            : -1;
    QB_LOG_ERROR(*_QBDefaultLog(), "Unexpected size %lu of audit token in data %@", length, item.get());
    if (outError) *outError = failure(kQBParamErr, kFunction, __LINE__, "Unexpected size of audit token");
    return nullptr;
  }
  audit_token_t token{};
  // The bytes are copied because a byte pointer promises no alignment for audit_token_t. The size
  // check above guarantees that exactly sizeof token bytes can be read.
  std::memcpy(&token, KRDataGetBytePtr(static_cast<KRDataRef>(item.get())), sizeof token);
  return bundleRecordForAuditToken(token, outError);
}

// A process that may map the database does a new lookup on each call and leaves gCurrentProcess
// alone. Otherwise the strong reference is tried first, then the weak one, then a lookup.
kr::Ref<QBBundleRecord> QBBundleRecord::bundleRecordForCurrentProcess() {
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  if (_QBCurrentProcessMayMapDatabase()) {
    if (!self) return nullptr;
    kr::Ref<const RZError> error;
    kr::Ref<QBBundleRecord> record = _bundleRecordForAuditToken(*self, true, &error);
    if (!record) QB_LOG_INFO(*_QBDefaultLog(), "failure to find bundle record for our audit token: %@", error.get());
    return record;
  }
  CurrentProcess& current = *gCurrentProcess;
  // Held through the lookup as well, so threads that arrive together wait for one result instead
  // of each starting a lookup.
  std::lock_guard<dispatch::UnfairLock> guard(current.lock);
  // Returning here starts no new timer, so the 5 seconds run from the call that stored the strong
  // reference.
  if (current.strong) return current.strong;
  kr::Ref<QBBundleRecord> record = current.weak.load();
  if (!record) {
    if (!self) return nullptr;
    kr::Ref<const RZError> error;
    record = _bundleRecordForAuditToken(*self, true, &error);
    if (!record) QB_LOG_ERROR(*_QBDefaultLog(), "failure to find bundle record for our audit token: %@", error.get());
    if (record) record->_setShared(true);
    current.weak = RZWeak<QBBundleRecord>(record.get());
  }
  // After a failed lookup this stores null, so the failure is not remembered and the next call
  // tries again.
  current.strong = record;
  if (record)
    dispatch::mainQueue().after(dispatch::timeAfterSeconds(5), [] {
      CurrentProcess& held = *gCurrentProcess;
      // The block runs later on the main queue, outside the guard above, so it takes the lock
      // itself. Clearing the strong reference does not end the record while a caller still holds
      // it, and until then the weak reference can hand it out again.
      std::lock_guard<dispatch::UnfairLock> clearing(held.lock);
      held.strong = nullptr;
    });
  return record;
}

void Quaybell::Installation::installBundleRecordLookups() {
  ::installExtensionLookups();
}
