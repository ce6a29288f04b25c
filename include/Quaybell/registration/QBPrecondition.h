// QBPrecondition.h — a condition that travels with an unregistration request
// and is checked against the database just before the unregistration runs:
// the unregistration happens only when the condition is met.
//
// What the classes guarantee:
// - QBPrecondition itself is the empty condition, always met, also with no
//   database at all; emptyPrecondition() answers one shared instance, made
//   once per process.
// - QBBundleRegistrationStatePrecondition (made by
//   registrationStatePreconditionForBundle…) states whether a placeholder and
//   whether a full application of a bundle identifier must or must not be
//   registered; a state left null means either. A database that cannot be
//   reached makes it unmet, so an unregistration that depends on it does not
//   run.
// - Both are immutable, may be shared between threads and support secure
//   coding: the empty one writes nothing; the state one writes "bundleID"
//   (string), "placeholderInstalled" and "fullAppInstalled" (numbers).
//   Decoding reads each key with its class; a missing key reads as null
//   (for the states: either state), while a value of another class fails
//   the archive (the coder's error), so that a damaged or forged archive
//   never turns into a precondition wider than the one that was sent.
#pragma once

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class QBBundleRegistrationStatePrecondition;

class QB_EXPORT QBPrecondition : public RZObject {
  RZ_DECLARE_CLASS(QBPrecondition);

  // The shared empty precondition.
  static const QBPrecondition* emptyPrecondition();
  // A new state precondition; placeholderInstalled and fullApplicationInstalled
  // are Boolean numbers or null (either state).
  static kr::Ref<const QBBundleRegistrationStatePrecondition> registrationStatePreconditionForBundleWithIdentifier(
      KRStringRef bundleIdentifier, const kr::Object* placeholderInstalled, const kr::Object* fullApplicationInstalled);

  // Whether the condition holds now, asked on the calling thread.
  virtual bool isMet() const;

  // "<QBPrecondition: empty>".
  KRStringRef copyDescription() const override;

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const QBPrecondition> initWithCoder(RZCoder& coder);

 protected:
  QBPrecondition() noexcept = default;
  ~QBPrecondition() override = default;
};
