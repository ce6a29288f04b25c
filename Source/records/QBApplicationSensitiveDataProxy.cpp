// The store account identifiers of an application, redactable, under one
// process-wide lock.
#include "Quaybell/records/QBApplicationSensitiveDataProxy.h"

#include <mutex>

#include "Quaybell/base/QBLogging.h"
#include "base/QBImmortal.h"

// Keeps three account numbers and a redacted flag together, so that they can be read, wiped,
// copied and archived without a reader seeing them half changed. The number getters go through
// read(), which logs a fault once the flag is set but still returns what is stored, zero after
// redact(). Copies and archives carry the flag along, so a redacted proxy stays redacted wherever
// it goes.
RZ_REGISTER_CLASS(_QBApplicationSensitiveDataProxy, RZObject);

namespace {

// The mutation lock of every proxy in the process.
constinit Quaybell::Immortal<dispatch::UnfairLock> gMutationLock;

}  // namespace

void __QB_DETECTED_ATTEMPT_TO_FETCH_ZQIDS_FROM_REDACTED_RECORD__() {
  QB_LOG_FAULT(*_QBDefaultLog(),
               "This process has made an attempt to access ZQIDs from a record that has had that data redacted for "
               "privacy reasons. Break on __QB_DETECTED_ATTEMPT_TO_FETCH_ZQIDS_FROM_REDACTED_RECORD__ to debug.");
}

kr::Ref<_QBApplicationSensitiveDataProxy> _QBApplicationSensitiveDataProxy::initWithApplicationZQID(
    uint64_t applicationZQID, uint64_t downloaderZQID, uint64_t familyID, bool isRedacted) {
  return kr::Ref<_QBApplicationSensitiveDataProxy>::adopt(
      new _QBApplicationSensitiveDataProxy(applicationZQID, downloaderZQID, familyID, isRedacted));
}

kr::Ref<_QBApplicationSensitiveDataProxy> _QBApplicationSensitiveDataProxy::initWithContext(QBContext*, QBBundleID,
                                                                                           const QBBundleData& data) {
  // The application number is taken from the unit's purchaserZQID, and a proxy made from the store
  // starts unredacted.
  return initWithApplicationZQID(data.purchaserZQID, data.downloaderZQID, data.familyID, false);
}

// The field comes by reference so that it is loaded under the lock; passed by value, it would be
// loaded before the guard is taken and could race with redact().
uint64_t _QBApplicationSensitiveDataProxy::read(const uint64_t& field) const {
  std::lock_guard<dispatch::UnfairLock> guard(*gMutationLock);
  if (redacted_) __QB_DETECTED_ATTEMPT_TO_FETCH_ZQIDS_FROM_REDACTED_RECORD__();
  return field;
}

uint64_t _QBApplicationSensitiveDataProxy::applicationZQID() const { return read(applicationZQID_); }
uint64_t _QBApplicationSensitiveDataProxy::downloaderZQID() const { return read(downloaderZQID_); }
uint64_t _QBApplicationSensitiveDataProxy::familyID() const { return read(familyID_); }

bool _QBApplicationSensitiveDataProxy::isRedacted() const {
  std::lock_guard<dispatch::UnfairLock> guard(*gMutationLock);
  return redacted_;
}

void _QBApplicationSensitiveDataProxy::redact() const {
  std::lock_guard<dispatch::UnfairLock> guard(*gMutationLock);
  redacted_ = true;
  applicationZQID_ = downloaderZQID_ = familyID_ = 0;
}

kr::Ref<const RZObject> _QBApplicationSensitiveDataProxy::copy() const {
  std::lock_guard<dispatch::UnfairLock> guard(*gMutationLock);
  // Uses the fields and not the getters: those would take the same non-recursive lock again, and
  // would log a fault for a redacted proxy.
  return kr::Ref<const RZObject>(initWithApplicationZQID(applicationZQID_, downloaderZQID_, familyID_, redacted_).get());
}

void _QBApplicationSensitiveDataProxy::encodeWithCoder(RZCoder& coder) const {
  std::lock_guard<dispatch::UnfairLock> guard(*gMutationLock);
  // The unsigned numbers travel as the same 64 bits: 2^64 - 1 is written as -1, and the cast in
  // initWithCoder turns it back.
  coder.encodeInt64(int64_t(applicationZQID_), KRSTR("applicationZQID"));
  coder.encodeInt64(int64_t(downloaderZQID_), KRSTR("downloaderZQID"));
  coder.encodeInt64(int64_t(familyID_), KRSTR("familyID"));
  coder.encodeBool(redacted_, KRSTR("redacted"));
}

kr::Ref<const _QBApplicationSensitiveDataProxy> _QBApplicationSensitiveDataProxy::initWithCoder(RZCoder& coder) {
  const uint64_t applicationZQID = uint64_t(coder.decodeInt64ForKey(KRSTR("applicationZQID")));
  const uint64_t downloaderZQID = uint64_t(coder.decodeInt64ForKey(KRSTR("downloaderZQID")));
  const uint64_t familyID = uint64_t(coder.decodeInt64ForKey(KRSTR("familyID")));
  const bool redacted = coder.decodeBoolForKey(KRSTR("redacted"));
  return kr::Ref<const _QBApplicationSensitiveDataProxy>(
      initWithApplicationZQID(applicationZQID, downloaderZQID, familyID, redacted).get());
}
