// Identity strings of any bytes: parsed and dispatched on their kind without
// a crash; whatever parses as an application identity is written again from
// its values, and that text parses to an identity with the same bookmark and
// persona whose own text is the very same bytes (writing is a fixpoint after
// one round). A system identity's text is rebuilt from its identifier alone.
// The direct reading of the writers' shapes and the JSON reader find the same
// values in every text.
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "Quaybell/records/QBApplicationIdentity.h"
#include "Quaybell/records/QBSystemBundleIdentity.h"
#include "records/QBIdentityString.h"

namespace {

using Quaybell::Identity::equalOrBothAbsent;

// Both readings of the text agree: JSON or not, an object or not, and the
// same values.
void checkReadingsAgree(KRStringRef text) {
  Quaybell::Identity::Fields direct, general;
  const Quaybell::Identity::Shape shape = Quaybell::Identity::read(text, &direct, nullptr);
  kr::Ref<const kr::Object> parsed = Quaybell::Identity::parse(text, nullptr);
  check((shape == Quaybell::Identity::Shape::NotJSON) == !parsed);
  if (!parsed) return;
  const bool object = Quaybell::Identity::fieldsOf(parsed.get(), &general);
  check((shape == Quaybell::Identity::Shape::Object) == object);
  if (!object) return;
  check(equalOrBothAbsent(direct.bundleIdentifier.get(), general.bundleIdentifier.get()));
  check(equalOrBothAbsent(direct.path.get(), general.path.get()));
  check(equalOrBothAbsent(direct.persona.get(), general.persona.get()));
  check(direct.hasPersonaType == general.hasPersonaType);
  check(!direct.hasPersonaType || direct.personaType == general.personaType);
  check(direct.kind == general.kind);
}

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
  checkReadingsAgree(text.get());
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
