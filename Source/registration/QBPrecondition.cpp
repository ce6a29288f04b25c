// Preconditions of unregistration requests: the empty one and the one on a
// bundle identifier's registration state.
#include "registration/QBBundleRegistrationStatePrecondition.h"

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBHookSlot.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBHooks.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "registration/QBBodies.h"

// Decides whether a request may go ahead given what is registered under a bundle identifier. The
// base class is a condition that is met unconditionally, and the derived class compares up to two
// expected states, placeholder and full application, with what the database reports. The database
// query goes through a process-wide lookup slot, which installPrecondition fills and isMet reads,
// so installation has to come before the first evaluation. The pure comparison sits in
// registrationStateMeets, apart from the query. Both classes can be encoded and rebuilt through a
// coder.
RZ_REGISTER_CLASS(QBPrecondition, RZObject);
RZ_REGISTER_CLASS(QBBundleRegistrationStatePrecondition, QBPrecondition);

namespace {

constinit Quaybell::HookSlot<Quaybell::Registration::ApplicationLookup> gApplicationLookup;

// Encoding and decoding share these keys. Changing one makes that field unreadable in data encoded
// under the old name.
const KRStringRef kBundleIDKey = KRSTR("bundleID");
const KRStringRef kPlaceholderInstalledKey = KRSTR("placeholderInstalled");
const KRStringRef kFullAppInstalledKey = KRSTR("fullAppInstalled");

kr::Ref<const kr::Object> retained(const kr::Object* object) { return kr::Ref<const kr::Object>(object); }

}  // namespace

// Returns a borrowed pointer: the static holder keeps its own reference, so callers must not
// release the result.
const QBPrecondition* QBPrecondition::emptyPrecondition() {
  static constinit Quaybell::Immortal<kr::Ref<const QBPrecondition>> shared{
      [] { return kr::Ref<const QBPrecondition>::adopt(new QBPrecondition()); }};
  return shared->get();
}

kr::Ref<const QBBundleRegistrationStatePrecondition> QBPrecondition::registrationStatePreconditionForBundleWithIdentifier(
    KRStringRef bundleIdentifier, const kr::Object* placeholderInstalled, const kr::Object* fullApplicationInstalled) {
  return QBBundleRegistrationStatePrecondition::initForBundleWithIdentifier(bundleIdentifier, placeholderInstalled,
                                                                            fullApplicationInstalled);
}

bool QBPrecondition::isMet() const { return true; }

// leak() passes the string's reference to the caller, who has to release it.
KRStringRef QBPrecondition::copyDescription() const { return kr::makeString("<QBPrecondition: empty>").leak(); }

void QBPrecondition::encodeWithCoder(RZCoder&) const {}

// There is no state to read, so this makes a fresh object. A decoded empty precondition is
// therefore not pointer-equal to the shared one.
kr::Ref<const QBPrecondition> QBPrecondition::initWithCoder(RZCoder&) {
  return kr::Ref<const QBPrecondition>::adopt(new QBPrecondition());
}

namespace Quaybell::Registration {

// A null expectation means "don't care", which differs from an expectation of false. With
// placeholderInstalled false, fullApplicationInstalled null and a placeholder found, the first
// test compares false with true and the result is false; with both null the result is true
// whatever was found.
bool registrationStateMeets(const kr::Object* placeholderInstalled, const kr::Object* fullApplicationInstalled,
                            bool placeholderFound, bool fullApplicationFound) noexcept {
  if (placeholderInstalled && bool(_QBGetBooleanFromKRType(placeholderInstalled)) != placeholderFound) return false;
  if (!fullApplicationInstalled) return true;
  return bool(_QBGetBooleanFromKRType(fullApplicationInstalled)) == fullApplicationFound;
}

void setApplicationLookup(ApplicationLookup lookup) { gApplicationLookup.set(std::move(lookup)); }
ApplicationLookup applicationLookup() { return gApplicationLookup.get(); }
bool applicationLookupInstalled() { return bool(gApplicationLookup.get()); }

}  // namespace Quaybell::Registration

kr::Ref<const QBBundleRegistrationStatePrecondition> QBBundleRegistrationStatePrecondition::initForBundleWithIdentifier(
    KRStringRef bundleIdentifier, const kr::Object* placeholderInstalled, const kr::Object* fullApplicationInstalled) {
  // The identifier is copied so that later changes to a caller's mutable string cannot alter the
  // precondition; null stays null. The two expected states are retained, not copied.
  kr::Ref<KRStringRef> identifier =
      bundleIdentifier ? kr::adopt(KRStringCreateCopy(nullptr, bundleIdentifier)) : kr::Ref<KRStringRef>();
  return kr::Ref<const QBBundleRegistrationStatePrecondition>::adopt(new QBBundleRegistrationStatePrecondition(
      std::move(identifier), retained(placeholderInstalled), retained(fullApplicationInstalled)));
}

// Both states are looked up even when an expectation is null, so a failed lookup makes the
// precondition unmet regardless of what was asked.
bool QBBundleRegistrationStatePrecondition::isMet() const {
  using namespace Quaybell;
  QBContext* current = _QBDatabaseContextGetCurrentContext();
  // Reuses the current context if there is one, otherwise a default-constructed one. The wrapper
  // stays in scope through both lookups because c is taken from it.
  Database::Context context = current ? Database::Context(current) : Database::Context();
  QBContext* c = context;
  kr::Ref<const RZError> error(context.error());
  bool placeholderFound = false, fullApplicationFound = false;
  if (c) {
    Registration::ApplicationLookup lookup = gApplicationLookup.get();
    // kHookAbsentStatus must be nonzero: that is what stops the next line from calling an empty
    // lookup. A failed first lookup skips the second in the same way.
    OSStatus status = lookup ? lookup(c, bundleIdentifier_, true, &placeholderFound) : kHookAbsentStatus;
    if (status == 0) status = lookup(c, bundleIdentifier_, false, &fullApplicationFound);
    if (status != 0) error = _QBMakeRZError(RZOSStatusErrorDomain, status, nullptr);
  }
  // An error counts as "not met" rather than as "not registered". Otherwise an expectation of
  // false would be satisfied by a database that could not be read.
  if (!c || error) {
    QB_LOG_ERROR(*_QBDefaultLog(), "Cannot reach database! %@", error.get());
    return false;
  }
  return Registration::registrationStateMeets(placeholderInstalled_.get(), fullApplicationInstalled_.get(),
                                              placeholderFound, fullApplicationFound);
}

KRStringRef QBBundleRegistrationStatePrecondition::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr,
                                  KRSTR("<QBBundleRegistrationStatePrecondition: %@ placeholder: %@ fullApp: %@>"),
                                  bundleIdentifier_.get(), placeholderInstalled_.get(), fullApplicationInstalled_.get());
}

void QBBundleRegistrationStatePrecondition::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(bundleIdentifier_.get()), kBundleIDKey);
  coder.encodeObject(placeholderInstalled_.get(), kPlaceholderInstalledKey);
  coder.encodeObject(fullApplicationInstalled_.get(), kFullAppInstalledKey);
}

kr::Ref<const QBBundleRegistrationStatePrecondition> QBBundleRegistrationStatePrecondition::initWithCoder(
    RZCoder& coder) {
  kr::Ref<const kr::Object> identifier = qb_decodeObjectOfClass(coder, RZClass::string(), kBundleIDKey);
  kr::Ref<const kr::Object> placeholder = qb_decodeObjectOfClass(coder, RZClass::number(), kPlaceholderInstalledKey);
  kr::Ref<const kr::Object> full = qb_decodeObjectOfClass(coder, RZClass::number(), kFullAppInstalledKey);
  // Checked once after all three reads, so an error from any of them yields null instead of a
  // partly filled precondition, whose null expectations would match anything.
  if (coder.error()) return nullptr;
  return initForBundleWithIdentifier(rz::handle<KRStringRef>(identifier.get()), placeholder.get(), full.get());
}

// Whether an application of the identifier is registered: the bundle
// table's lookup of the application class, among placeholders (0x400) or
// full applications; no such bundle is an answer, not a failure.
void Quaybell::Installation::installPrecondition() {
  Quaybell::Registration::setApplicationLookup(
      [](QBContext* context, KRStringRef bundleIdentifier, bool placeholders, bool* found) -> OSStatus {
        QBBundleID unit = 0;
        const QBBundleData* data = nullptr;
        const OSStatus status = _QBBundleFindWithInfo(context, 0, bundleIdentifier, false, kQBBundleClassApplication,
                                                      placeholders ? 0x400 : 0, _kQBVersionNumberNull, &unit, &data);
        *found = status == 0 && unit != 0;
        // Not-found becomes status 0 with found false, so an expectation of "not installed" can be
        // met. Other failures pass through and make isMet return false.
        return status == 0 || status == kQBApplicationNotFoundErr ? 0 : status;
      });
}
