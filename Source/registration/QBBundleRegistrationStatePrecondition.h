// QBBundleRegistrationStatePrecondition.h — the precondition on the
// registration state of a bundle identifier: whether a placeholder and
// whether a full application of it must (YES), must not (NO) or may (null) be
// registered.
//
// - isMet() opens a database context on the calling thread's current context
//   (the default service domain when there is none), asks the bundle table
//   for an application of the identifier among placeholders and among full
//   applications, and applies registrationStateMeets(). A database that
//   cannot be reached, or a lookup that cannot be made, logs "Cannot reach
//   database! %@" and answers NO.
// - The identifier is copied when the object is made; the object is
//   immutable and may be shared between threads.
#pragma once

#include "Quaybell/registration/QBPrecondition.h"

#include <functional>

struct QBContext;

namespace Quaybell::Registration {

// The rule of the state precondition: a given placeholder state must equal
// whether a placeholder was found, and a given full-application state whether
// a full application was found; a null state accepts either.
bool registrationStateMeets(const kr::Object* placeholderInstalled, const kr::Object* fullApplicationInstalled,
                            bool placeholderFound, bool fullApplicationFound) noexcept;

// How isMet asks whether an application of the identifier is registered
// (among placeholders, or among full applications): 0 and *found, or a
// status. Registration installs the bundle table's lookup by identifier
// (class application, options 0x400 for placeholders) from its QBBodies.h;
// with no lookup set every lookup answers -4, so no state precondition is
// met. Tests set their own and give the installed one back.
using ApplicationLookup =
    std::function<OSStatus(QBContext* context, KRStringRef bundleIdentifier, bool placeholders, bool* found)>;
void setApplicationLookup(ApplicationLookup lookup);
ApplicationLookup applicationLookup();
bool applicationLookupInstalled();

}  // namespace Quaybell::Registration

class QBBundleRegistrationStatePrecondition final : public QBPrecondition {
  RZ_DECLARE_CLASS(QBBundleRegistrationStatePrecondition);

  // The designated initialiser; the numbers are read as Booleans.
  static kr::Ref<const QBBundleRegistrationStatePrecondition> initForBundleWithIdentifier(
      KRStringRef bundleIdentifier, const kr::Object* placeholderInstalled, const kr::Object* fullApplicationInstalled);

  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_; }
  const kr::Object* placeholderInstalled() const noexcept { return placeholderInstalled_.get(); }
  const kr::Object* fullApplicationInstalled() const noexcept { return fullApplicationInstalled_.get(); }

  bool isMet() const override;

  // "<QBBundleRegistrationStatePrecondition: %@ placeholder: %@ fullApp: %@>"
  // (identifier, placeholder installed, full application installed).
  KRStringRef copyDescription() const override;

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const QBBundleRegistrationStatePrecondition> initWithCoder(RZCoder& coder);

 private:
  QBBundleRegistrationStatePrecondition(kr::Ref<KRStringRef> identifier, kr::Ref<const kr::Object> placeholder,
                                        kr::Ref<const kr::Object> full) noexcept
      : bundleIdentifier_(std::move(identifier)),
        placeholderInstalled_(std::move(placeholder)),
        fullApplicationInstalled_(std::move(full)) {}

  const kr::Ref<KRStringRef> bundleIdentifier_;
  const kr::Ref<const kr::Object> placeholderInstalled_;  // a Boolean number, or null
  const kr::Ref<const kr::Object> fullApplicationInstalled_;
};
