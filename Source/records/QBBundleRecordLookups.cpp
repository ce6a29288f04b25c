// The bundle record's class lookups: by bundle identifier, application
// identifier, audit token, application serial number, and the current
// process's record with its short-lived cache.
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "Ostrabase/RZWeak.h"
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
#include "database/QBDatabaseContext.h"
#include "records/QBRecordContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeRunningProcess.h"
#include "records/QBExtensionRecordLookups.h"
#include "tables/QBBindingServices.h"

using namespace Quaybell;

namespace {

constexpr int32_t kCallerSession = -2;
const KRStringRef kAuditTokenKey = KRSTR("QBAuditToken");

kr::Ref<const RZError> failure(OSStatus status, const char* function, int32_t line, std::string_view description) {
  return makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, function, line, description);
}

// The current process's record, under its lock: the weak reference that
// shares it, and the strong one that keeps it 5 seconds after each lookup.
struct CurrentProcess {
  dispatch::UnfairLock lock;
  RZWeak<QBBundleRecord> weak;
  kr::Ref<QBBundleRecord> strong;
};
constinit Immortal<CurrentProcess> gCurrentProcess;

}  // namespace

kr::Ref<QBBundleRecord> QBBundleRecord::bundleRecordWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                         bool allowPlaceholder,
                                                                         kr::Ref<const RZError>* outError) {
  if (kr::Ref<QBApplicationRecord> application =
          QBApplicationRecord::initWithBundleIdentifier(bundleIdentifier, allowPlaceholder, nullptr))
    return kr::Ref<QBBundleRecord>(application.get());
  kr::Ref<const RZError> extensionError;
  if (kr::Ref<QBBundleRecord> extension =
          extensionRecordLookups().initWithBundleIdentifier(bundleIdentifier, outError ? &extensionError : nullptr))
    return extension;
  if (outError) {
    kr::Ref<KRDictionaryRef> info;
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

kr::Ref<QBBundleRecord> QBBundleRecord::bundleRecordWithApplicationIdentifier(KRStringRef applicationIdentifier,
                                                                              kr::Ref<const RZError>* outError) {
  QB_REQUIRE_PARAMETER(applicationIdentifier != nullptr, "appID != nil", "QBBundleRecord");
  if (_QBDataSeparationLog()->enabled(Log::Level::Info))
    QB_LOG_INFO(*_QBDataSeparationLog(), "bundle record search with app ID: %@", applicationIdentifier);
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

kr::Ref<QBBundleRecord> QBBundleRecord::bundleRecordForAuditToken(const audit_token_t& token,
                                                                  kr::Ref<const RZError>* error) {
  return _bundleRecordForAuditToken(token, false, error);
}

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
    if (url && checkMainBundle && audit_token_to_pid(token) == getpid() && url.get() == _QBGetMainBundleURL()) {
      kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
      url = path ? kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, true)) : nullptr;
    }
    if (url) node = FSNode::nodeWithURL(url.get(), 0, nullptr);
  });
  if (!node) {
    if (outError)
      *outError = failure(kQBProcessNotFoundErr, kFunction, __LINE__,
                          "The file system path for this process could not be determined. It may not be running, or "
                          "it may have been deleted or moved while running.");
    return nullptr;
  }
  QBBundleClass bundleClass = 0;
  __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] { bundleClass = _QBGetBundleClassForNode(context, node.get()); });
  kr::Ref<QBBundleRecord> record;
  if (bundleClass == kQBBundleClassApplication) {
    record = kr::Ref<QBBundleRecord>(QBApplicationRecord::_initWithNode(node.get(), nullptr, kQBPlaceholderBehaviorNone,
                                                                        false, 0, false, context, outError)
                                         .get());
  } else if (bundleClass == kQBBundleClassDWQService) {
    // Finding the extension through its containing application comes with
    // the extension records (their lookup answers -10814 until then).
    record = extensionRecordLookups().initWithNode(node.get(), context, outError);
  } else {
    if (outError)
      *outError = failure(kQBParamErr, kFunction, __LINE__,
                          node->isDirectory() ? "This process' bundle type is not something Quaybell registers."
                                              : "This process is not the executable of a bundle.");
    return nullptr;
  }
  if (record) record->_setAuditTokenIfAbsent(token);
  return record;
}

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
    const long length = KRGetTypeID(item.get()) == KRDataGetTypeID()
                            ? long(KRDataGetLength(static_cast<KRDataRef>(item.get())))
                            : -1;
    QB_LOG_ERROR(*_QBDefaultLog(), "Unexpected size %lu of audit token in data %@", length, item.get());
    if (outError) *outError = failure(kQBParamErr, kFunction, __LINE__, "Unexpected size of audit token");
    return nullptr;
  }
  audit_token_t token{};
  std::memcpy(&token, KRDataGetBytePtr(static_cast<KRDataRef>(item.get())), sizeof token);
  return bundleRecordForAuditToken(token, outError);
}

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
  std::lock_guard<dispatch::UnfairLock> guard(current.lock);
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
  current.strong = record;
  if (record)
    dispatch::mainQueue().after(dispatch::timeAfterSeconds(5), [] {
      CurrentProcess& held = *gCurrentProcess;
      std::lock_guard<dispatch::UnfairLock> clearing(held.lock);
      held.strong = nullptr;
    });
  return record;
}
