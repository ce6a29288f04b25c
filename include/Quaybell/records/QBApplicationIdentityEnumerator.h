// QBApplicationIdentityEnumerator.h — the identities of the applications an
// application enumeration yields: each record's identities (one per persona,
// or one without a persona), record after record.
//
// What it guarantees:
// - It holds the calling thread's current database context, or one of the
//   default service domain opened at creation, for its whole life. A context
//   that could not be opened is reported to the error handler (once) at the
//   first request, and nothing is yielded.
// - The record enumeration's errors reach this enumerator's error handler;
//   the record enumeration holds it weakly, so neither keeps the other.
// - The filter sees identities; rejected ones are skipped. Forward only, one
//   thread at a time, no copies.
#pragma once

#include "Quaybell/records/QBApplicationIdentity.h"
#include "Quaybell/records/QBApplicationRecordEnumerator.h"
#include "Quaybell/records/QBEnumerator.h"

#include <memory>

namespace Quaybell::Database {
class Context;
}

class QB_EXPORT QBApplicationIdentityEnumerator final : public QBEnumerator {
  RZ_DECLARE_CLASS(QBApplicationIdentityEnumerator);

  // initWithAppEnumerationOptions: — the options of the application
  // enumeration (QBApplicationRecordEnumerator.h).
  static kr::Ref<QBApplicationIdentityEnumerator> initWithAppEnumerationOptions(QBApplicationEnumerationOptions options);

  kr::Ref<const kr::Object> nextObject() override;

 private:
  QBApplicationIdentityEnumerator();
  ~QBApplicationIdentityEnumerator() override;

  std::unique_ptr<Quaybell::Database::Context> context_;  // the database, for the enumerator's life
  kr::Ref<const RZError> contextError_;
  kr::Ref<_QBApplicationRecordEnumerator> records_;
  kr::Ref<const kr::Object> currentRecord_;
  kr::Ref<KRArrayRef> identities_;  // of the current record
  KRIndex nextIdentity_ = 0;
};
