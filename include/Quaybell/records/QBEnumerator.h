// QBEnumerator.h — the bases of record enumerations: a filter and an error
// handler that fires at most once (QBEnumerator), and the enumeration of the
// database (_QBDBEnumerator), bound to one database context, prepared lazily
// on the first request, asking the subclass for one object per index and
// releasing the database as soon as the end is reached.
//
// What they guarantee:
// - Preparation is tried once; a failed one, like a context that cannot be
//   opened, ends the enumeration, is logged and reaches the error handler
//   once. An ended enumerator keeps answering null.
// - The filter sees only objects the subclass made; a rejected object is
//   skipped and the next index asked for.
// - No lock: one enumerator is driven by one thread at a time (only the
//   error handler's once-flag is atomic).
//
// This is the least form that the type enumerator stands on; predicates,
// fast enumeration, the block loops and the proxy factories come with the
// rest of the records subsystem.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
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

  // Reports a failure to the error handler, once per enumerator (a null
  // error becomes -10810 "Fallback for nil error in enumerator error
  // handler"); later failures are neither logged nor reported.
  void fireErrorHandler(const RZError* error) const;

 protected:
  QBEnumerator() = default;
  bool accepts(const kr::Object* object) const { return !filter_ || filter_(object); }

 private:
  Filter filter_;
  ErrorHandler errorHandler_;
  mutable std::atomic<bool> hasFiredErrorHandler_{false};
};

class QB_EXPORT _QBDBEnumerator : public QBEnumerator {
  RZ_DECLARE_CLASS(_QBDBEnumerator);

  kr::Ref<const kr::Object> nextObject() override;

 protected:
  // The given context, else the calling thread's current one, else the
  // default service domain's, opened on first use.
  explicit _QBDBEnumerator(QBContext* context);
  ~_QBDBEnumerator() override;

  // Gathers what the enumeration yields; false with *error fails it.
  virtual bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) = 0;
  // Sets *object for the index, or leaves it null to skip the index; false
  // when nothing is at this index or beyond.
  virtual bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) = 0;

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
};
