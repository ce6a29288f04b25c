// QBDatabaseContext.h — the engine's side of database contexts: the scoped
// context of one operation, and the registration of a change observer.
//
// - Quaybell::Database::Context opens a QBContext on first use, keeps the
//   error of a failed opening (it never retries), and destroys what it
//   opened when it goes out of scope. Made around an existing QBContext it
//   never destroys it. One thread only.
// - It is the context to use inside the library for one operation; clients
//   of the public object interface use QBDatabaseContext, and the daemon's
//   own code runs under QBDBExecutionContext (see Quaybell/database/QBContext.h
//   for all four).
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "QBMapDBDomain.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "base/NotifyToken.h"
#include "database/QBContext.h"

#include <functional>

namespace Quaybell::Database {

class Context {
 public:
  Context() noexcept = default;
  // Around an existing context, which this object never destroys.
  explicit Context(QBContext* existing) noexcept : context_(existing) {}
  Context(const Context& other) { assign(other); }
  Context& operator=(const Context& other);
  ~Context() { close(); }

  // The context, opened on the first call; null (without retrying) after a
  // failed opening.
  QBContext* _get(const _QBDServiceDomain* domain, QBDatabaseContextAccessOptions options);
  operator QBContext*() { return _get(_QBDServiceDomain::defaultServiceDomain(), 0); }
  // 0, or the status of the opening's error.
  QB_NODISCARD OSStatus status();
  // None when the opening succeeds, else its error.
  const RZError* error();
  // The context in use, without opening one.
  QBContext* current() const noexcept { return context_; }

 private:
  void close();
  void assign(const Context& other);

  QBContext* context_ = nullptr;
  QBContext storage_;
  uint8_t owned_ = 0;
  kr::Ref<const RZError> error_;
};

}  // namespace Quaybell::Database

// One registration of a change observer. Its fields are touched only on the
// notification queue once it is registered.
class _QBChangeObserver final : public RZObject {
  RZ_DECLARE_CLASS(_QBChangeObserver);

  std::function<void(QBContext*)> block;
  uint32_t uid = 0;
  Quaybell::notifyd::NotifyToken notifyToken;
  int32_t coalescingFlag = 0;
  kr::Ref<const _QBDServiceDomain> domain;  // the domain its contexts open on

  static kr::Ref<_QBChangeObserver> make() { return kr::Ref<_QBChangeObserver>::adopt(new _QBChangeObserver()); }

 private:
  _QBChangeObserver() = default;
};
