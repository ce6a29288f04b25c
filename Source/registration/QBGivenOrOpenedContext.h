// QBGivenOrOpenedContext.h — the context a registration call works in: the
// caller's when given, else one opened on the default service domain on
// first use and closed with this object.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "database/QBDatabaseContext.h"

namespace Quaybell::Registration {

class GivenOrOpenedContext {
 public:
  explicit GivenOrOpenedContext(QBContext* given) : given_(given) {}
  QBContext* get() { return given_ ? given_ : static_cast<QBContext*>(opened_); }
  // The opening's failure; 0 with a context.
  QB_NODISCARD OSStatus status() {
    if (get()) return 0;
    return opened_.status() ? opened_.status() : kQBUnknownError;
  }

 private:
  Database::Context opened_;
  QBContext* given_;
};

}  // namespace Quaybell::Registration
