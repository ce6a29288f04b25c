// Identity strings of any bytes: parsed and dispatched on their kind without
// a crash; whatever parses as an application identity is written again from
// its values, and that text parses to an identity with the same bookmark and
// persona whose own text is the very same bytes (writing is a fixpoint after
// one round). A system identity's text is rebuilt from its identifier alone.
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "Quaybell/records/QBApplicationIdentity.h"
#include "Quaybell/records/QBSystemBundleIdentity.h"

namespace {

kr::Ref<KRStringRef> writtenAgain(const QBApplicationIdentity& identity) {
  const QBHaldenApplicationIdentityBookmark* bookmark = identity.identityBookmark();
  kr::Ref<const _QBPersonaWithAttributes> persona =
      identity.personaUniqueString()
          ? _QBPersonaWithAttributes::initWithPersonaType(identity.personaType(), identity.personaUniqueString())
          : nullptr;
  return QBApplicationIdentity::identityStringFor(bookmark->bundleIdentifier(), bookmark->URL(), persona.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRStringRef> text =
      kr::adopt(KRStringCreateWithBytes(nullptr, data, KRIndex(size), kKRStringEncodingUTF8, false));
  if (!text) return 0;
  kr::Ref<const QBBundleIdentity> identity = QBBundleIdentity::bundleIdentityForIdentityString(text.get());
  if (!identity) return 0;
  check(KREqual(identity->identityString(), text.get()));

  if (const auto* system = rz::cast<QBSystemBundleIdentity>(identity.get())) {
    if (!system->bundleIdentifier()) return 0;
    kr::Ref<KRStringRef> again = QBSystemBundleIdentity::identityStringForBundleIdentifier(system->bundleIdentifier());
    kr::Ref<const QBBundleIdentity> back = QBBundleIdentity::bundleIdentityForIdentityString(again.get());
    check(back && back->equals(*system));
    return 0;
  }
  const auto* application = rz::cast<QBApplicationIdentity>(identity.get());
  check(application && application->identityBookmark());
  kr::Ref<KRStringRef> first = writtenAgain(*application);
  kr::Ref<const QBBundleIdentity> reparsed = QBBundleIdentity::bundleIdentityForIdentityString(first.get());
  const auto* second = rz::cast<QBApplicationIdentity>(reparsed.get());
  check(second);
  kr::Ref<KRStringRef> secondText = writtenAgain(*second);
  check(KREqual(first.get(), secondText.get()));
  kr::Ref<const QBBundleIdentity> third = QBBundleIdentity::bundleIdentityForIdentityString(secondText.get());
  check(third && third->equals(*second));
  return 0;
}
