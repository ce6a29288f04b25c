// The older interface's extension-point object: made by a lookup or over a
// synthesized record, asked through its record, coded as its record.
#include "Quaybell/records/QBExtensionPoint.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "System/LoaderPlatform.h"
#include "base/QBSecureCoding.h"

// Wraps an extension-point record in a query-result object. The static lookups find or synthesize
// a record and pass it to _initWithRecord; the accessors, the coder methods and the description
// then read from the held record. Both lookups ask for the record to be resolved and detached,
// which happens when the database context's detach setting is on. Failure is a null reference: the
// lookups log it, and decoding leaves its error in the coder.
RZ_REGISTER_CLASS(QBExtensionPoint, _QBQueryResult);

kr::Ref<const QBExtensionPoint> QBExtensionPoint::extensionPointForIdentifier(KRStringRef identifier) {
  const uint32_t platform = QBExtensionPointRecord::platformForCurrentProcess();
  kr::Ref<KRNumberRef> number = kr::adopt(_KRNumberCreateWithUInt64(nullptr, platform));
  return extensionPointForIdentifier(identifier, number.get());
}

kr::Ref<const QBExtensionPoint> QBExtensionPoint::extensionPointForIdentifier(KRStringRef identifier,
                                                                              KRNumberRef platform) {
  // With a null platform the value stays 0, and that 0 goes to the lookup unchanged; the current
  // process's platform is filled in by the one-argument overload instead.
  uint32_t value = 0;
  if (platform) KRNumberGetValue(platform, kKRNumberSInt32Type, &value);
  kr::Ref<const RZError> error;
  kr::Ref<QBExtensionPointRecord> record = QBExtensionPointRecord::initWithIdentifier(identifier, value, nullptr, &error);
  if (!record) {
    // The error ends here in the log, so the caller sees just a null reference and no reason.
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to find extension point for identifier %{public}@: %@", identifier,
                 error.get());
    return nullptr;
  }
  kr::Ref<const QBExtensionPoint> point = _initWithRecord(record.get(), true);
  QB_LOG_DEBUG(_QBDefaultLog(), "Found QBExtensionPoint %@ for identifier %{public}@", point.get(), identifier);
  return point;
}

kr::Ref<const QBExtensionPoint> QBExtensionPoint::_synthesizedExtensionPointWithIdentifier(KRStringRef identifier) {
  // No search by identifier is made: the record is built over unit 0, and null comes back when no
  // context with a database can be had.
  kr::Ref<_QBSynthesizedExtensionPointRecord> record = _QBSynthesizedExtensionPointRecord::initWithIdentifier(identifier);
  if (!record) {
    QB_LOG_DEBUG(_QBDefaultLog(), "Failed to find extension point for identifier %{public}@: %@", identifier,
                 static_cast<const kr::Object*>(nullptr));
    return nullptr;
  }
  kr::Ref<const QBExtensionPoint> point = _initWithRecord(record.get(), true);
  QB_LOG_DEBUG(_QBDefaultLog(), "Found QBExtensionPoint %@ for identifier %{public}@", point.get(), identifier);
  return point;
}

kr::Ref<KRStringRef> QBExtensionPoint::identifierForCurrentProcess() {
  return QBExtensionPointRecord::identifierForCurrentProcess();
}

kr::Ref<const QBExtensionPoint> QBExtensionPoint::_initWithRecord(const QBExtensionPointRecord* record,
                                                                  bool resolveAndDetach) {
  if (!record) return nullptr;
  if (resolveAndDetach && _QBDatabaseContextGetDetachProxyObjects()) {
    // Resolving comes before detaching so that the getters run while the record still has its
    // context to read from. Both calls act on the caller's record itself, not on a copy.
    record->_resolveAllProperties();
    record->detach();
  }
  return kr::Ref<const QBExtensionPoint>::adopt(new QBExtensionPoint(kr::Ref<const QBExtensionPointRecord>(record)));
}

kr::Ref<KRNumberRef> QBExtensionPoint::platform() const {
  const uint32_t value = record_->platform();
  // A platform of 0, which the record also gives when its unit has no data, is reported as null
  // rather than as a number object holding 0.
  return value ? kr::adopt(_KRNumberCreateWithUInt64(nullptr, value)) : nullptr;
}

kr::Ref<KRDictionaryRef> QBExtensionPoint::sdkEntry() const {
  kr::Ref<const QBPropertyList> sdk = record_->SDKDictionary();
  kr::Ref<KRDictionaryRef> dictionary = sdk ? sdk->_expensiveDictionaryRepresentation() : nullptr;
  // Callers get an empty dictionary in place of null, so the result can be used without a check.
  return dictionary ? dictionary
                    : kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                   &kKRTypeDictionaryValueCallBacks));
}

void QBExtensionPoint::encodeWithCoder(RZCoder& coder) const {
  _QBQueryResult::encodeWithCoder(coder);
  coder.encodeObject(record_.get(), KRSTR("record"));
}

kr::Ref<const QBExtensionPoint> QBExtensionPoint::initWithCoder(RZCoder& coder) {
  // The base state is read first and then the key "record", matching the order and key that
  // encodeWithCoder writes.
  if (!decodeQueryResultBase(coder)) return nullptr;
  kr::Ref<const kr::Object> value =
      qb_decodeObjectOfClass(coder, QBExtensionPointRecord::staticClass(), KRSTR("record"));
  const auto* record = rz::cast<QBExtensionPointRecord>(value.get());
  if (!record) {
    // An error already set by the failed decoding is kept; the value-not-found error is added just
    // when the coder has none.
    if (!coder.error())
      coder.failWithError(Quaybell::makeRZError(RZMochrelErrorDomain, RZCoderValueNotFoundError,
                                                "-[QBExtensionPoint initWithCoder:]", __LINE__)
                              .get());
    return nullptr;
  }
  return kr::Ref<const QBExtensionPoint>::adopt(new QBExtensionPoint(kr::Ref<const QBExtensionPointRecord>(record)));
}

KRStringRef QBExtensionPoint::copyDescription() const {
  kr::Ref<KRStringRef> base = kr::adopt(_QBQueryResult::copyDescription());
  // The temporary references made in the argument list live until the call ends, so the raw
  // pointers taken from them stay valid while the string is formatted.
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@ %@ %@ <%@>"), base.get(), identifier().get(),
                                  platform().get(), sdkEntry().get());
}
