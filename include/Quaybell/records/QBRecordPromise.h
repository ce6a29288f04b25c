// QBRecordPromise.h — a record carried to another process together with the
// database it came from: the promise holds only that database and the
// record's persistent identifier, and fulfilling it makes a fresh attached
// record, in the promised database when that is newer than the receiver's
// own of the same lineage, otherwise in the receiver's current database.
//
// What a promise guarantees:
// - Made only from an attached record; immutable afterwards; any thread.
// - Its archive carries the store as the descriptor of a sealed memory file
//   of the image, which travels only inside the message of a remote call:
//   archived anywhere else (a file) it carries no store and does not decode
//   (4865).
// - A decoded store is trusted only when the kernel names the sender of the
//   message as this process's user or root and the whole store passes
//   validation; any other promise decodes without a database, and the
//   receiver's current database serves it. A promised database is installed
//   only over one of the same lineage with a smaller sequence number (a
//   foreign store never replaces the receiver's).
#pragma once

#include "Kelvane/KRData.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/records/QBRecord.h"
#include "System/AuditToken.h"

class _QBDatabase;

class QB_EXPORT QBRecordPromise final : public RZObject {
  RZ_DECLARE_CLASS(QBRecordPromise);

  // initWithRecord:error: — null with -50 ("provided record was not
  // attached") for a record that is not attached. A null record is a
  // programming error.
  static kr::Ref<const QBRecordPromise> initWithRecord(const QBRecord* record, kr::Ref<const RZError>* error);
  static kr::Ref<const QBRecordPromise> initWithCoder(RZCoder& coder);

  // fulfillReturningError: — a new attached record of the promised unit, or
  // null with the error.
  kr::Ref<QBRecord> fulfillReturningError(kr::Ref<const RZError>* error) const;

  // The promised database (null for a promise decoded without a trusted
  // store) and the record's persistent identifier.
  _QBDatabase* database() const noexcept { return db_.get(); }
  KRDataRef persistentIdentifier() const noexcept { return pi_.get(); }

  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

  // Whether a store from the process with this token may be installed: the
  // kernel names it as this process's effective user, or root.
  static bool senderMayProvideStore(const audit_token_t& sender);

 private:
  QBRecordPromise(kr::Ref<_QBDatabase> db, kr::Ref<KRDataRef> pi) noexcept : db_(std::move(db)), pi_(std::move(pi)) {}

  kr::Ref<_QBDatabase> db_;
  kr::Ref<KRDataRef> pi_;
};
