// Record enumerations: the filter and the once-only error handler, and the
// database enumeration that prepares lazily and asks its subclass for one
// object per index.
#include "Quaybell/records/QBEnumerator.h"

#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseContext.h"

RZ_REGISTER_CLASS(QBEnumerator, RZObject);
RZ_REGISTER_CLASS(_QBDBEnumerator, QBEnumerator);

namespace {

const Log::Handle& log() { return *_QBEnumeratorLog(); }

}  // namespace

// ---- The base -----------------------------------------------------------------------------------

QBEnumerator::Filter QBEnumerator::filter() const {
  if (filter_) return filter_;
  return [](const kr::Object*) { return true; };
}

void QBEnumerator::fireErrorHandler(const RZError* error) const {
  if (hasFiredErrorHandler_.exchange(true)) return;
  QB_LOG_ERROR(log(), "Error during enumeration of %{private}@: %{public}@", this, error);
  if (!errorHandler_) return;
  kr::Ref<const RZError> reported(error);
  if (!reported) {
    kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(
        RZDebugDescriptionErrorKey, KRSTR("Fallback for nil error in enumerator error handler"), nullptr, nullptr));
    reported =
        Quaybell::makeRZError(RZOSStatusErrorDomain, kQBUnknownError, "_QBEnumeratorFireErrorHandler", 178, info.get());
  }
  errorHandler_(reported.get());
}

// ---- The database enumeration ------------------------------------------------------------------------

_QBDBEnumerator::_QBDBEnumerator(QBContext* context) {
  if (!context) context = _QBDatabaseContextGetCurrentContext();
  if (context && context->db) {
    own_.db = context->db;
    hasContext_ = true;
  }
}

_QBDBEnumerator::~_QBDBEnumerator() { end(); }

QBContext* _QBDBEnumerator::context(kr::Ref<const RZError>* error) {
  if (hasContext_) return &own_;
  if (hasReachedEnd_) return nullptr;
  if (!_QBContextInitReturningError(&own_, error)) return nullptr;
  opened_ = hasContext_ = true;
  return &own_;
}

bool _QBDBEnumerator::prepareIfNeeded() {
  if (hasTriedToPrepare_) return hasPrepared_;
  hasTriedToPrepare_ = true;
  kr::Ref<const RZError> error;
  QBContext* c = context(&error);
  if (!c) {
    QB_LOG_ERROR(log(), "Failed to get DB when preparing enumerator %{private}@: %{public}@", this, error.get());
    fireErrorHandler(error.get());
    return false;
  }
  if (_prepareWithContext(c, &error)) {
    QB_LOG_DEBUG(log(), "Prepared enumerator %{private}@", this);
    hasPrepared_ = true;
  } else {
    QB_LOG_ERROR(log(), "Failed to prepare enumerator %{private}@: %{public}@", this, error.get());
    fireErrorHandler(error.get());
  }
  return hasPrepared_;
}

void _QBDBEnumerator::end() {
  hasReachedEnd_ = true;
  index_ = UINT64_MAX;
  if (opened_) _QBContextDestroy(&own_);
  own_.db = nullptr;
  opened_ = hasContext_ = false;
}

kr::Ref<const kr::Object> _QBDBEnumerator::nextObject() {
  if (hasReachedEnd_) return nullptr;
  kr::Ref<const RZError> error;
  QBContext* c = context(&error);
  if (!c) {
    fireErrorHandler(error.get());
    end();
    return nullptr;
  }
  if (!prepareIfNeeded()) {
    end();
    return nullptr;
  }
  kr::Ref<const kr::Object> object;
  uint64_t i = index_;
  bool more = true;
  do {
    QB_LOG_DEBUG(log(), "Enumerator %{private}@ iteration %llu", this, static_cast<unsigned long long>(i));
    object = nullptr;
    more = _getObject(&object, i, c);
    if (object && !accepts(object.get())) object = nullptr;
    ++i;
  } while (!object && more && i != 0);
  index_ = i;
  if (object) return object;
  end();
  return nullptr;
}
