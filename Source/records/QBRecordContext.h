// QBRecordContext.h — the context a record lookup reads: the one the caller
// gave or the calling thread's, else the default service domain's, opened
// by the scoped wrapper (which closes what it opened).
#pragma once

#include "database/QBDatabaseContext.h"

namespace Quaybell::Record {

// The wrapper's context, or null with the opening's error.
inline QBContext* openContext(Database::Context& scoped, kr::Ref<const RZError>* error) {
  QBContext* context = scoped.current() ? scoped.current() : static_cast<QBContext*>(scoped);
  if (!context && error) *error = kr::Ref<const RZError>(scoped.error());
  return context;
}

}  // namespace Quaybell::Record
