// QBEnumerator.h — the bases of record enumerations: a filter (also seen as
// a predicate), an error handler that fires at most once, block loops and
// fast enumeration (QBEnumerator); the enumeration of the database
// (_QBDBEnumerator), bound to one database context, prepared lazily on the
// first request, asking the subclass for one object per index and releasing
// the database as soon as the end is reached; the base of record
// enumerations (_QBRecordEnumerator); and the enumeration of nothing
// (_QBEmptyEnumerator).
//
// What they guarantee:
// - Preparation is tried once; a failed one, like a context that cannot be
//   opened, ends the enumeration, is logged and reaches the error handler
//   once. An ended enumerator keeps answering null.
// - The filter sees only objects the subclass made; a rejected object is
//   skipped and the next index asked for.
// - No lock: one enumerator is driven by one thread at a time (only the
//   error handler's once-flag is atomic).
// - A copy continues from its source's state at the time of copying and then
//   goes on independently (its own copy of the context and position).
// - A predicate set is the filter; clearing either (null) accepts
//   everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <vector>

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZFastEnumeration.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZPredicate.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"

class QB_EXPORT QBEnumerator : public RZObject {
  RZ_DECLARE_CLASS(QBEnumerator);

  using Filter = std::function<bool(const kr::Object* object)>;
  using ErrorHandler = std::function<void(const RZError* error)>;

  // The next object, or null at the end.
  virtual kr::Ref<const kr::Object> nextObject() = 0;

  void setFilter(Filter filter) { filter_ = std::move(filter); }
  // The filter, or one that accepts everything.
  Filter filter() const;
  void setErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }
  // The filter as a predicate (the true predicate without one).
  kr::Ref<const RZPredicate> predicate() const;
  // Replaces the filter by one that evaluates the predicate (null: none).
  void setPredicate(const RZPredicate* predicate);

  // Calls block with each object (fast enumeration in batches of up to 16).
  virtual void kite_forEach(const std::function<void(const kr::Object* object)>& block);
  // The first object for which block answers true, or null.
  virtual kr::Ref<const kr::Object> kite_firstWhere(const std::function<bool(const kr::Object* object)>& block);
  // Fast enumeration (RZFastEnumeration.h); base: up to length objects of
  // nextObject(), kept alive until the next call. A length of 0 answers 0.
  virtual size_t countByEnumeratingWithState(RZFastEnumerationState* state, const kr::Object** buffer, size_t length);

  // A new enumerator of the same class in the same state, or null when the
  // class cannot be copied.
  kr::Ref<const RZObject> copy() const override;

  // Reports a failure to the error handler, once per enumerator (a null
  // error becomes -10810 "Fallback for nil error in enumerator error
  // handler"); later failures are neither logged nor reported.
  void fireErrorHandler(const RZError* error) const;

 protected:
  QBEnumerator() = default;
  bool accepts(const kr::Object* object) const { return !filter_ || filter_(object); }
  // A new enumerator of the same class with the subclass's own fields (the
  // gathered units) copied; null when the class is not copied. copy() adds
  // the base's state through copyStateTo.
  virtual kr::Ref<QBEnumerator> makeCopy() const;
  // Copies the state of this class into copy (base: filter, error handler,
  // whether it fired). Subclasses with state extend it.
  virtual void copyStateTo(QBEnumerator& copy) const;
  // The word fast enumeration reports changes with: never changes.
  static const unsigned long kNoMutations;

 private:
  Filter filter_;
  ErrorHandler errorHandler_;
  mutable std::atomic<bool> hasFiredErrorHandler_{false};
  std::vector<kr::Ref<const kr::Object>> fastBatch_;  // what the last batch handed out
};

// Reports a failure of the enumeration to its error handler, once
// (QBEnumerator::fireErrorHandler).
QB_EXPORT void _QBEnumeratorFireErrorHandler(const QBEnumerator* enumerator, const RZError* error);

class QB_EXPORT _QBDBEnumerator : public QBEnumerator {
  RZ_DECLARE_CLASS(_QBDBEnumerator);

  kr::Ref<const kr::Object> nextObject() override;
  // Loops over nextObject() (no fast enumeration).
  void kite_forEach(const std::function<void(const kr::Object* object)>& block) override;
  kr::Ref<const kr::Object> kite_firstWhere(const std::function<bool(const kr::Object* object)>& block) override;
  // One object per call, kept alive until the next.
  size_t countByEnumeratingWithState(RZFastEnumerationState* state, const kr::Object** buffer,
                                     size_t length) override;
  // The next index to ask for (2^64 - 1 once ended), and whether the
  // enumerator still holds a database.
  uint64_t index() const noexcept { return index_; }
  bool holdsDatabase() const noexcept { return own_.db != nullptr; }

 protected:
  // The given context, else the calling thread's current one, else the
  // default service domain's, opened on first use.
  explicit _QBDBEnumerator(QBContext* context);
  ~_QBDBEnumerator() override;

  // Gathers what the enumeration yields; false with *error fails it.
  QB_NODISCARD virtual bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) = 0;
  // Sets *object for the index, or leaves it null to skip the index; false
  // when nothing is at this index or beyond.
  virtual bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) = 0;
  // The context (holding the database, not opening it again), the position
  // and the flags.
  void copyStateTo(QBEnumerator& copy) const override;

 private:
  QBContext* context(kr::Ref<const RZError>* error);
  bool prepareIfNeeded();
  void end();

  QBContext own_;            // the database of the context given or current
  bool opened_ = false;      // own_ was opened here and is destroyed at the end
  bool hasContext_ = false;  // own_ holds a database
  uint64_t index_ = 0;
  bool hasReachedEnd_ = false;
  bool hasTriedToPrepare_ = false;
  bool hasPrepared_ = false;
  kr::Ref<const kr::Object> lastFastObject_;
};

// The base of every record enumeration.
class QB_EXPORT _QBRecordEnumerator : public _QBDBEnumerator {
  RZ_DECLARE_CLASS(_QBRecordEnumerator);

 protected:
  using _QBDBEnumerator::_QBDBEnumerator;
};

// Yields nothing.
class QB_EXPORT _QBEmptyEnumerator final : public QBEnumerator {
  RZ_DECLARE_CLASS(_QBEmptyEnumerator);

  static kr::Ref<_QBEmptyEnumerator> make();
  kr::Ref<const kr::Object> nextObject() override { return nullptr; }

 protected:
  kr::Ref<QBEnumerator> makeCopy() const override { return make(); }

 private:
  _QBEmptyEnumerator() = default;
};
