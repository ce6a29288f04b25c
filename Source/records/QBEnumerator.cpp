// Record enumerations: the filter and the once-only error handler, and the
// database enumeration that prepares lazily and asks its subclass for one
// object per index.
#include "Quaybell/records/QBEnumerator.h"

#include <iterator>

#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "base/QBAssertions.h"

// Hands out objects one at a time through nextObject and builds batches, block iteration and
// searching on top of it. The base class keeps the filter and an error handler that fires at most
// once. The database enumerator gets a context and prepares on the first nextObject call, then
// asks its subclass for the object at each rising index and skips those the filter rejects.
// Reaching the end or failing closes it for good, and it gives back a context only if it opened
// that context itself.
RZ_REGISTER_CLASS(QBEnumerator, RZObject);
RZ_REGISTER_CLASS(_QBDBEnumerator, QBEnumerator);
RZ_REGISTER_CLASS(_QBRecordEnumerator, _QBDBEnumerator);
RZ_REGISTER_CLASS(_QBEmptyEnumerator, QBEnumerator);

// The mutation pointer of an enumeration state points here. The value does not change, so the
// mutation test in fastEnumerate stays quiet for these enumerators.
const unsigned long QBEnumerator::kNoMutations = 0;

namespace {

const Log::Handle& log() { return *_QBEnumeratorLog(); }

}  // namespace

// ---- The base -----------------------------------------------------------------------------------

QBEnumerator::Filter QBEnumerator::filter() const {
  // Callers always get a callable function: without a filter it is one that accepts everything.
  if (filter_) return filter_;
  return [](const kr::Object*) { return true; };
}

void QBEnumerator::fireErrorHandler(const RZError* error) const {
  // The exchange is atomic, so of several callers only the first goes on. Later errors are neither
  // logged nor reported.
  if (hasFiredErrorHandler_.exchange(true)) return;
  QB_LOG_ERROR(log(), "Error during enumeration of %{private}@: %{public}@", this, error);
  if (!errorHandler_) return;
  kr::Ref<const RZError> reported(error);
  // The handler is never passed null; a missing error is replaced by an unknown error with a
  // description.
  if (!reported) {
    kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(
        RZDebugDescriptionErrorKey, KRSTR("Fallback for nil error in enumerator error handler"), nullptr, nullptr));
    reported =
        Quaybell::makeRZError(RZOSStatusErrorDomain, kQBUnknownError, "_QBEnumeratorFireErrorHandler", 178, info.get());
  }
  errorHandler_(reported.get());
}

void _QBEnumeratorFireErrorHandler(const QBEnumerator* enumerator, const RZError* error) {
  if (enumerator) enumerator->fireErrorHandler(error);
}

kr::Ref<const RZPredicate> QBEnumerator::predicate() const {
  if (!filter_) return kr::Ref<const RZPredicate>(RZPredicate::predicateWithValue(true));
  // The predicate captures a copy of the filter, so setting another one later does not change
  // predicates already handed out.
  Filter filter = filter_;
  return RZPredicate::predicateWithBlock([filter](const kr::Object* object) { return filter(object); });
}

void QBEnumerator::setPredicate(const RZPredicate* predicate) {
  // No predicate means no filter, as setFilter(nullptr) does: an absent
  // condition rejects nothing.
  if (!predicate) {
    filter_ = nullptr;
    return;
  }
  // The filter keeps its own reference, so the predicate lives as long as any copy of the filter
  // does.
  kr::Ref<const RZPredicate> held(predicate);
  filter_ = [held](const kr::Object* object) { return held->evaluateWithObject(object); };
}

size_t QBEnumerator::countByEnumeratingWithState(RZFastEnumerationState* state, const kr::Object** buffer,
                                                 size_t length) {
  if (state->state == 0) {
    state->state = 1;
    state->mutationsPtr = &kNoMutations;
  }
  state->itemsPtr = buffer;
  // The buffer holds bare pointers, and fastBatch_ owns the objects behind them. Clearing it here
  // ends the previous batch, so its pointers are valid only until the next call.
  fastBatch_.clear();
  while (fastBatch_.size() < length) {
    kr::Ref<const kr::Object> object = nextObject();
    if (!object) break;
    buffer[fastBatch_.size()] = object.get();
    fastBatch_.push_back(std::move(object));
  }
  return fastBatch_.size();
}

namespace {

// Runs body over the enumerator's objects in batches of up to 16 until it
// answers false; a change reported during the loop is a programming error.
void fastEnumerate(QBEnumerator& enumerator, const std::function<bool(const kr::Object*)>& body) {
  RZFastEnumerationState state;
  const kr::Object* buffer[16];
  unsigned long mutations = 0;
  bool first = true;
  while (size_t count = enumerator.countByEnumeratingWithState(&state, buffer, std::size(buffer))) {
    // The counter is read once, after the first batch has set the pointer, and compared again
    // before each object.
    if (first) mutations = *state.mutationsPtr;
    first = false;
    for (size_t i = 0; i < count; ++i) {
      if (*state.mutationsPtr != mutations)
        Quaybell::raiseAssertionFailure("fastEnumerate", "QBEnumerator",
                                        "Collection was mutated while being enumerated.");
      // Stopping drops the rest of the batch. If the first of 20 objects ends the loop, 16 have
      // already been taken, and the next nextObject call gives the 17th.
      if (!body(state.itemsPtr[i])) return;
    }
  }
}

}  // namespace

void QBEnumerator::kite_forEach(const std::function<void(const kr::Object* object)>& block) {
  fastEnumerate(*this, [&](const kr::Object* object) {
    block(object);
    return true;
  });
}

kr::Ref<const kr::Object> QBEnumerator::kite_firstWhere(const std::function<bool(const kr::Object* object)>& block) {
  kr::Ref<const kr::Object> found;
  fastEnumerate(*this, [&](const kr::Object* object) {
    if (!block(object)) return true;
    found = kr::Ref<const kr::Object>(object);
    return false;
  });
  return found;
}

// Null means that the class cannot be copied, and copy passes that on. A subclass that supports
// copying returns a fresh object here, which copyStateTo then fills.
kr::Ref<QBEnumerator> QBEnumerator::makeCopy() const { return nullptr; }

void QBEnumerator::copyStateTo(QBEnumerator& copy) const {
  copy.filter_ = filter_;
  copy.errorHandler_ = errorHandler_;
  // A copy of an enumerator that has already reported an error stays silent too.
  copy.hasFiredErrorHandler_.store(hasFiredErrorHandler_.load());
}

kr::Ref<const RZObject> QBEnumerator::copy() const {
  kr::Ref<QBEnumerator> made = makeCopy();
  if (!made) return nullptr;
  copyStateTo(*made);
  return kr::Ref<const RZObject>(made.get());
}

kr::Ref<_QBEmptyEnumerator> _QBEmptyEnumerator::make() {
  return kr::Ref<_QBEmptyEnumerator>::adopt(new _QBEmptyEnumerator());
}

// ---- The database enumeration ------------------------------------------------------------------------

_QBDBEnumerator::_QBDBEnumerator(QBContext* context) {
  // Without a context from the caller, the current one is tried. If that has no database either,
  // context() opens one on first use. A borrowed database leaves opened_ false, so end() does not
  // destroy it.
  if (!context) context = _QBDatabaseContextGetCurrentContext();
  if (context && context->db) {
    own_.db = context->db;
    hasContext_ = true;
  }
}

_QBDBEnumerator::~_QBDBEnumerator() { end(); }

QBContext* _QBDBEnumerator::context(kr::Ref<const RZError>* error) {
  if (hasContext_) return &own_;
  // After the end no new context is opened. The answer is null and the error is left unset.
  if (hasReachedEnd_) return nullptr;
  if (!_QBContextInitReturningError(&own_, error)) return nullptr;
  opened_ = hasContext_ = true;
  return &own_;
}

bool _QBDBEnumerator::prepareIfNeeded() {
  // Preparation is tried once, and later calls repeat the first outcome, including a failure.
  if (hasTriedToPrepare_) return hasPrepared_;
  hasTriedToPrepare_ = true;
  if (index_ != 0)
    Quaybell::raiseAssertionFailure("_QBDBEnumeratorPrepareIfNeeded", "QBEnumerator",
                                    "Need to prepare after first iteration. This should not be possible.");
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
  // The context must be destroyed before its database pointer is cleared. The flags are reset
  // afterwards, so a second call, such as the one from the destructor, destroys nothing.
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
  // A failed preparation has already been reported by prepareIfNeeded, so the enumeration just
  // ends.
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
    // Goes on past rejected objects until one is accepted or the subclass says there are no more.
    // If indexes 0 and 1 are rejected and 2 is accepted, index_ becomes 3. The test against zero
    // stops the loop if the index wraps round. A final object may come with more set to false; the
    // next call still asks for the following index, so subclasses must cope with one past their
    // last.
    ++i;
  } while (!object && more && i != 0);
  index_ = i;
  if (object) return object;
  end();
  return nullptr;
}

void _QBDBEnumerator::kite_forEach(const std::function<void(const kr::Object* object)>& block) {
  while (kr::Ref<const kr::Object> object = nextObject()) block(object.get());
}

kr::Ref<const kr::Object> _QBDBEnumerator::kite_firstWhere(const std::function<bool(const kr::Object* object)>& block) {
  // Takes objects singly and not in batches, so after a match the enumeration continues with the
  // very next object.
  while (kr::Ref<const kr::Object> object = nextObject())
    if (block(object.get())) return object;
  return nullptr;
}

size_t _QBDBEnumerator::countByEnumeratingWithState(RZFastEnumerationState* state, const kr::Object** buffer,
                                                    size_t length) {
  if (state->state == 0) {
    state->state = 1;
    state->itemsPtr = buffer;
    state->mutationsPtr = &kNoMutations;
  }
  // Returns before nextObject is called, so a zero-length buffer does not lose an object.
  if (length == 0) return 0;
  // Each batch is a single object, held by this field until the next call because the buffer does
  // not own it.
  lastFastObject_ = nextObject();
  if (!lastFastObject_) return 0;
  state->itemsPtr = buffer;
  buffer[0] = lastFastObject_.get();
  return 1;
}

void _QBDBEnumerator::copyStateTo(QBEnumerator& copy) const {
  QBEnumerator::copyStateTo(copy);
  // The cast relies on makeCopy having returned a database enumerator.
  auto& target = static_cast<_QBDBEnumerator&>(copy);
  // The copy holds the database but did not open it: only the source closes
  // what it opened.
  target.own_.db = own_.db;
  target.hasContext_ = hasContext_;
  target.opened_ = false;
  target.index_ = index_;
  target.hasReachedEnd_ = hasReachedEnd_;
  // A copy of a prepared enumerator does not prepare again, so a subclass has to carry over
  // whatever its own preparation set up. The copy continues from the same index.
  target.hasTriedToPrepare_ = hasTriedToPrepare_;
  target.hasPrepared_ = hasPrepared_;
}
