// Display names of arbitrary names: the first byte chooses the node's facts
// and the show-all answer, the rest is the name in UTF-16 (little-endian).
// Properties: building and asking never fail; a name without bidirectional
// controls keeps its length apart from the marks that are added; every
// display name is balanced and holds no forbidden character; the components
// keep the length of the parts they stand for.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "Source/urlproperties/DisplayNameTestSupport.h"
#include "base/QBBiDiControlCharacters.h"
#include "base/QBForbiddenCharacters.h"
#include "urlproperties/QBDisplayNameCharacters.h"
#include "urlproperties/QBDisplayNameConstructor.h"

namespace {

displaynametest::ExtensionDatabase& database() {
  static auto* db = new displaynametest::ExtensionDatabase({"txt", "pdf", "jpg", "exe", "app"});
  return *db;
}

KRIndex lengthOf(KRStringRef s) { return s ? KRStringGetLength(s) : -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4097) return 0;
  const uint8_t facts = data[0];
  std::u16string units;
  for (size_t i = 1; i + 1 < size; i += 2) units.push_back(char16_t(data[i] | (data[i + 1] << 8)));
  kr::Ref<KRStringRef> name = displaynametest::str(units);
  if (!name) return 0;  // a lone surrogate is no string

  displaynametest::Facts nodeFacts;
  nodeFacts.hiddenExtension = facts & 1;
  nodeFacts.directory = facts & 2;
  const bool treatAsFSName = facts & 4;
  const QBBundleClass application = kQBBundleClassApplication;
  kr::Ref<FSMimic> node = displaynametest::mimicNamed(u"fuzzed", nodeFacts);
  Quaybell::Database::Context context(database().context());
  kr::Ref<_QBDisplayNameConstructor> c = _QBDisplayNameConstructor::initWithContextIfNeeded(
      context, node.get(), nodeFacts.directory, (facts & 8) ? &application : nullptr, name.get(), treatAsFSName);
  check(c);

  for (const bool showAll : {false, true}) {
    kr::Ref<KRStringRef> shown = c->unlocalizedNameWithContextIfNeeded(context, showAll);
    check(shown && (KRStringGetLength(shown.get()) > 0 || units.empty()));
    check(KREqual(_QBBalanceBiDiControlCharacters(shown.get()).get(), shown.get()));
    check(KREqual(_QBReplaceForbiddenCharacters(shown.get(), 0).get(), shown.get()));
  }

  kr::Ref<KRStringRef> base, extension;
  bool bidi = false;
  c->getUnlocalizedBaseName(&base, &extension, &bidi);
  check(base);
  check(bool(extension) == bool(c->extension()));
  if (!c->hadBiDiControlCharacter()) {
    // Replacements keep lengths; only balancing changes them.
    check(lengthOf(base.get()) == lengthOf(c->baseName()));
    check(lengthOf(extension.get()) == lengthOf(c->extension()));
    // Shown in full, the name is its parts, a dot and the added marks.
    kr::Ref<KRStringRef> full = c->unlocalizedNameWithContextIfNeeded(context, true);
    const KRIndex parts = lengthOf(c->originalName());
    const KRIndex added = lengthOf(full.get()) - parts;
    // U+200E alone: a part that read right to left only through a character
    // that was then replaced (an unassigned one of a right-to-left block).
    if (!c->hasForcedExtension()) check(added == 0 || added == 1 || added == 3 || added == 5);
    if (!bidi && !c->hasForcedExtension()) check(added == 0);
  }
  if (c->secondaryExtension())
    check(KREqual(_QBDisplayNameConstructor::cleanSecondaryExtension(c->secondaryExtension()).get(),
                  c->secondaryExtension()));
  (void)c->canSetExtensionHiddenWithContext(database().context());
  (void)qb_visuallyOrderCharactersReturningError(name.get(), nullptr);
  return 0;
}
