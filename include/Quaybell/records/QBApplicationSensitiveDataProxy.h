// QBApplicationSensitiveDataProxy.h — an application's three store account
// identifiers (purchaser, downloader, family), kept apart from the rest of
// its record so that they can be removed from it.
//
// What it guarantees:
// - One process-wide lock (the mutation lock) guards the fields of every
//   object: every getter, redact(), copy() and the archive run under it, so a
//   copy or an archive never sees a half-redacted object.
// - Redacting zeroes the identifiers for good; a redacted object answers 0
//   and logs a fault on every read (from
//   __QB_DETECTED_ATTEMPT_TO_FETCH_ZQIDS_FROM_REDACTED_RECORD__, a place to
//   break on).
// - Secure-codable under "applicationZQID", "downloaderZQID", "familyID"
//   (64-bit integers) and "redacted" (a Boolean); a copy is a new object
//   with the same four fields.
// - Any thread.
#pragma once

#include <cstdint>

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

class QB_EXPORT _QBApplicationSensitiveDataProxy final : public RZObject {
  RZ_DECLARE_CLASS(_QBApplicationSensitiveDataProxy);

  static kr::Ref<_QBApplicationSensitiveDataProxy> initWithApplicationZQID(uint64_t applicationZQID,
                                                                           uint64_t downloaderZQID, uint64_t familyID,
                                                                           bool isRedacted);
  // The unit's purchaser, downloader and family identifiers, not redacted
  // (the context and the unit are not read).
  static kr::Ref<_QBApplicationSensitiveDataProxy> initWithContext(QBContext* context, QBBundleID unit,
                                                                   const QBBundleData& data);
  static kr::Ref<const _QBApplicationSensitiveDataProxy> initWithCoder(RZCoder& coder);

  uint64_t applicationZQID() const;
  uint64_t downloaderZQID() const;
  uint64_t familyID() const;
  bool isRedacted() const;
  // Zeroes the identifiers and marks the object redacted.
  void redact() const;

  kr::Ref<const RZObject> copy() const override;
  void encodeWithCoder(RZCoder& coder) const override;

 private:
  _QBApplicationSensitiveDataProxy(uint64_t applicationZQID, uint64_t downloaderZQID, uint64_t familyID,
                                   bool redacted)
      : applicationZQID_(applicationZQID), downloaderZQID_(downloaderZQID), familyID_(familyID), redacted_(redacted) {}
  // The field after the redaction check, under the mutation lock.
  uint64_t read(const uint64_t& field) const;

  mutable uint64_t applicationZQID_;
  mutable uint64_t downloaderZQID_;
  mutable uint64_t familyID_;
  mutable bool redacted_;
};

// Logs the fault of a read from a redacted proxy; does not stop the process.
QB_EXPORT void __QB_DETECTED_ATTEMPT_TO_FETCH_ZQIDS_FROM_REDACTED_RECORD__();
