// QBDisplayNameConstructor.cpp — one scan at construction, then names from
// the flag bits; extension hiding rules.
#include "urlproperties/QBDisplayNameConstructor.h"

#include <string>

#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "base/QBAssertions.h"
#include "base/QBBiDiControlCharacters.h"
#include "base/QBForbiddenCharacters.h"
#include "base/QBInvalidParameter.h"
#include "filesystem/FSNodePropertyProviding.h"
#include "urlproperties/QBDisplayNameCharacters.h"

using kr::Ref;

// Splits a display name into base name, extension and secondary extension, then decides which of
// them to show and how. Construction runs three steps in a fixed order: node facts, one scan of
// the characters, the split into parts. The later steps read flags set by the earlier ones.
// Afterwards the const methods work from these stored parts and flags: one path repairs and joins
// the parts into a name, the other decides whether the extension may be left out. The database
// context is passed along lazily and is asked for only where a rule depends on known extensions.
RZ_REGISTER_CLASS(_QBDisplayNameConstructor, RZObject);

namespace {

constexpr const char* kSourceFile = "QBDisplayNameConstructor";

bool isLead(UniChar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isTrail(UniChar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// An empty range counts as missing too, so callers can subtract 1 from the location of a found
// range to reach the dot before it.
bool notFound(KRRange range) { return range.location == kKRNotFound || range.length == 0; }

// The created string is adopted, so the Ref owns it. Callers test the result, since creation can
// yield none.
Ref<KRStringRef> substring(KRStringRef string, KRIndex location, KRIndex length) {
  return kr::adopt(KRStringCreateWithSubstring(nullptr, string, KRRangeMake(location, length)));
}

}  // namespace

// The order of the three steps matters: initNameParts reads isApplication_ from the node step, and
// hadExactConfusable_ and hadNonASCIICharacter_ from the scan. Run earlier, it would miss
// look-alike dots and add no application extension.
Ref<_QBDisplayNameConstructor> _QBDisplayNameConstructor::initWithContextIfNeeded(
    LazyContext& context, const FSNodePropertyProviding* node, bool isDirectory, const QBBundleClass* bundleClass,
    KRStringRef desiredDisplayName, bool treatAsFSName) {
  QB_REQUIRE_PARAMETER(node != nullptr, "node != NULL", kSourceFile);
  QB_REQUIRE_PARAMETER(desiredDisplayName != nullptr, "displayName != nil", kSourceFile);
  Ref<_QBDisplayNameConstructor> constructor = Ref<_QBDisplayNameConstructor>::adopt(new _QBDisplayNameConstructor());
  constructor->initNodeBits(context, node, isDirectory, bundleClass);
  constructor->initContentBits(desiredDisplayName, treatAsFSName);
  constructor->initNameParts(desiredDisplayName);
  return constructor;
}

void _QBDisplayNameConstructor::initNodeBits(LazyContext& context, const FSNodePropertyProviding* node,
                                             bool isDirectory, const QBBundleClass* bundleClass) {
  wantsHiddenExtension_ = node->hasHiddenExtension();
  // Stays at its default for anything that is not a directory. A package is a directory too but
  // does not count as a folder, so its extension goes through all the hiding checks.
  if (isDirectory) isFolder_ = !_QBNodeIsPackage(context, node, nullptr);
  // A class passed by the caller wins; the node is asked only when there is none.
  const QBBundleClass nodeClass = bundleClass ? *bundleClass : _QBGetBundleClassForNode(nullptr, node);
  isApplication_ = nodeClass == kQBBundleClassApplication;
}

// Sets flags only and leaves the string alone. The flags let later calls skip whole repairs: a
// plain ASCII name such as "photo.jpg" sets none of them and passes through unchanged.
void _QBDisplayNameConstructor::initContentBits(KRStringRef displayName, bool treatAsFSName) {
  const KRIndex length = KRStringGetLength(displayName);
  KRStringInlineBuffer buffer;
  KRStringInitInlineBuffer(displayName, &buffer, KRRangeMake(0, length));
  // Flags 0 keeps newlines in the set. transformBeforeCombining passes the same 0 when replacing,
  // and the two must agree, or a character could be flagged and not replaced, or the reverse.
  const QBDNCCharacterSet& forbidden = _QBDNCGetForbiddenCharacters(0);
  const QBDNCCharacterSet& bidi = _QBDNCGetBiDiControlCharacters();
  const QBDNCCharacterSet& compound = _QBDNCGetCompoundConfusableCharacters();
  const QBDNCCharacterSet& exact = _QBDNCGetExactConfusableCharacters();
  for (KRIndex i = 0; i < length; ++i) {
    const UniChar unit = KRStringGetCharacterFromInlineBuffer(&buffer, i);
    if (unit < 128) {
      // Printable in the C locale: only ":" matters.
      if (unit >= 0x20 && unit < 0x7F) {
        // A colon counts only in file system names, where it stands for a slash; in other names it
        // is kept as it is.
        if (unit == ':' && treatAsFSName) hadColonInFSName_ = true;
        continue;
      }
    } else {
      hadNonASCIICharacter_ = true;
      // The three tests form a chain, so a character sets at most one of these flags, the
      // bidirectional one first. The trailing half of a pair matches nothing on its own turn,
      // because the pair was already tested at its first unit.
      if (_QBDNCCharacterSetContainsCharacterFromInlineBuffer(bidi, unit, &buffer, i))
        hadBiDiControlCharacter_ = true;
      else if (_QBDNCCharacterSetContainsCharacterFromInlineBuffer(compound, unit, &buffer, i))
        hadCompoundConfusable_ = true;
      else if (_QBDNCCharacterSetContainsCharacterFromInlineBuffer(exact, unit, &buffer, i))
        hadExactConfusable_ = true;
    }
    // Reached by ASCII control characters and by every non-ASCII unit, whatever the chain above
    // found. U+0007, for example, sets only this flag, and only if the set holds it.
    if (_QBDNCCharacterSetContainsCharacterFromInlineBuffer(forbidden, unit, &buffer, i))
      hadForbiddenCharacter_ = true;
  }
}

// "Foo" becomes "Foo.app", and "Foo.txt" becomes "Foo.txt.app", which turns "txt" into the
// secondary extension. A name whose extension already has the application class is returned as it
// is. If joining fails the name also stays, and hasForcedExtension_ is left unset.
Ref<KRStringRef> _QBDisplayNameConstructor::addApplicationExtensionIfMissing(KRStringRef displayName) {
  KRRange primary;
  _KRGetPathExtensionRangesFromPathComponent(displayName, &primary, nullptr);
  if (!notFound(primary)) {
    Ref<KRStringRef> extension = substring(displayName, primary.location, primary.length);
    if (extension && _QBGetBundleClassForExtensionRZString(extension.get()) == kQBBundleClassApplication)
      return Ref<KRStringRef>(displayName);
  }
  Ref<KRStringRef> forced = concatenateBaseName(displayName, KRSTR("app"));
  if (!forced) return Ref<KRStringRef>(displayName);
  hasForcedExtension_ = true;
  return forced;
}

// Both outputs are optional, and a missing range is reported as kKRNotFound with length 0. With
// considerConfusables, a look-alike dot can also mark the start of the secondary extension. Take
// "a", U+2024, "txt.app": the primary range is (6, 3), the search covers units 0 to 4, finds the
// look-alike at 1, and the secondary range becomes (2, 3), "txt".
void _QBDisplayNameConstructor::getExtensionRange(KRRange* outExtension, KRRange* outSecondaryExtension,
                                                  KRStringRef fileName, bool considerConfusables) {
  KRRange primary = KRRangeMake(kKRNotFound, 0), secondary = KRRangeMake(kKRNotFound, 0);
  if (fileName) _KRGetPathExtensionRangesFromPathComponent(fileName, &primary, &secondary);
  if (fileName && considerConfusables) {
    // The name without its path extension, searched backwards for a
    // character that looks like a full stop.
    const KRIndex end = notFound(primary) ? KRStringGetLength(fileName) : primary.location - 1;
    KRStringInlineBuffer buffer;
    KRStringInitInlineBuffer(fileName, &buffer, KRRangeMake(0, end));
    const QBDNCCharacterSet& exact = _QBDNCGetExactConfusableCharacters();
    // Walks backwards, so the look-alike nearest the end decides. With an empty search area i
    // starts at -1 and the loop does not run.
    for (KRIndex i = end - 1; i >= 0; --i) {
      const UniChar unit = KRStringGetCharacterFromInlineBuffer(&buffer, i);
      KRIndex at = i, width = 1;
      uint32_t codePoint = unit;
      // Going backwards, a pair is met at its trailing half, so the leading half is looked up
      // before it; i > 0 keeps that read inside the string. D83D DE00 gives (0x3D << 10) + 0x200 +
      // 0x10000 = 0x1F600. A lone half is tested as a single unit.
      if (isTrail(unit) && i > 0 && isLead(KRStringGetCharacterFromInlineBuffer(&buffer, i - 1))) {
        at = i - 1;
        width = 2;
        codePoint = (uint32_t(KRStringGetCharacterFromInlineBuffer(&buffer, at) - 0xD800) << 10) +
                    uint32_t(unit - 0xDC00) + 0x10000;
      }
      if (!exact.contains(codePoint)) {
        // Steps onto the leading half of a pair, so that the loop's own decrement moves past the
        // whole character.
        i = at;
        continue;
      }
      if (notFound(secondary) || width < secondary.length) {
        // The secondary extension starts after the whole look-alike
        // character, so that a supplementary one leaves no half behind.
        secondary = KRRangeMake(at + width, end - (at + width));
      }
      break;
    }
  }
  if (outExtension) *outExtension = primary;
  if (outSecondaryExtension) *outSecondaryExtension = secondary;
}

void _QBDisplayNameConstructor::initNameParts(KRStringRef displayName) {
  Ref<KRStringRef> name(displayName);
  if (isApplication_) name = addApplicationExtensionIfMissing(displayName);
  KRRange primary, secondary;
  // The ranges are taken from the name after a forced extension was added, so they index into name
  // and not into displayName.
  getExtensionRange(&primary, &secondary, name.get(), hadExactConfusable_);
  originalName_ = name;
  const KRIndex length = KRStringGetLength(name.get());
  if (notFound(primary)) {
    baseName_ = name;
  } else {
    // The base ends one unit before the extension, at the dot. A location of 0 would ask for a
    // base of length -1.
    if (primary.location == 0)
      Quaybell::raiseAssertionFailure(
          __PRETTY_FUNCTION__, kSourceFile,
          "Path extension allegedly starts at the beginning of the display name, which is invalid.");
    // For "photo.jpg" the primary range is (6, 3): the base is units 0 to 4, the dot at 5 belongs
    // to neither part, and the extension runs from 6 to the end.
    baseName_ = substring(name.get(), 0, primary.location - 1);
    extension_ = substring(name.get(), primary.location, length - primary.location);
    // Half a split is not kept: if either part could not be made, the whole name becomes the base
    // and there is no extension.
    if (!baseName_ || !extension_) {
      baseName_ = name;
      extension_ = nullptr;
    }
  }
  // A look-alike directly before the real dot gives a range of length 0, which counts as no
  // secondary extension.
  if (secondary.location != kKRNotFound && secondary.length > 0) {
    if (Ref<KRStringRef> text = substring(name.get(), secondary.location, secondary.length))
      secondaryExtension_ = cleanSecondaryExtension(text.get());
    // Scans the cleaned text, not the raw range, so a name whose only non-ASCII characters were
    // cleaned away skips the costlier skeleton comparison later.
    if (secondaryExtension_ && hadNonASCIICharacter_) {
      const KRIndex secondaryLength = KRStringGetLength(secondaryExtension_.get());
      KRStringInlineBuffer buffer;
      KRStringInitInlineBuffer(secondaryExtension_.get(), &buffer, KRRangeMake(0, secondaryLength));
      for (KRIndex i = 0; i < secondaryLength && !secondaryExtensionHadNonASCIICharacter_; ++i)
        if (KRStringGetCharacterFromInlineBuffer(&buffer, i) >= 128) secondaryExtensionHadNonASCIICharacter_ = true;
    }
  }
}

// ---- Names -------------------------------------------------------------------

Ref<KRStringRef> _QBDisplayNameConstructor::concatenateBaseName(KRStringRef baseName, KRStringRef extension) {
  QB_REQUIRE_PARAMETER(baseName != nullptr, "baseName != nil", kSourceFile);
  QB_REQUIRE_PARAMETER(extension != nullptr, "extension != nil", kSourceFile);
  // An empty extension adds no dot, so the base comes back without a trailing one.
  if (KRStringGetLength(extension) == 0) return Ref<KRStringRef>(baseName);
  const std::string_view base = kr::utf8(baseName), ext = kr::utf8(extension);
  std::string joined;
  joined.reserve(base.size() + ext.size() + 1);
  joined.append(base).push_back('.');
  joined.append(ext);
  return kr::makeString(joined);
}

bool _QBDisplayNameConstructor::isStringNaturallyRTL(KRStringRef string) const {
  return _QBDNCIsStringNaturallyRTL(string);
}

// The steps run in order: balance the controls, test the direction of the balanced text, turn
// colons into slashes, replace forbidden characters. Each runs only if its flag was set by the
// scan of the full name, so a part may go through a step without holding such a character. A part
// of none gives none and needs no marks.
Ref<KRStringRef> _QBDisplayNameConstructor::transformBeforeCombining(KRStringRef part,
                                                                     bool* needsBiDiControlCharacters) const {
  bool needs = false;
  Ref<KRStringRef> result(part);
  if (part) {
    if (hadNonASCIICharacter_) {
      if (hadBiDiControlCharacter_) result = _QBBalanceBiDiControlCharacters(result.get());
      needs = isStringNaturallyRTL(result.get());
    }
    if (hadColonInFSName_ && result) {
      // Working on bytes is enough: in UTF-8 the byte of ":" does not occur inside a longer
      // sequence. Without a colon in this part the string object is kept, which the identity test
      // in combineBaseName relies on.
      std::string text(kr::utf8(result.get()));
      if (text.find(':') != std::string::npos) {
        for (char& c : text)
          if (c == ':') c = '/';
        result = kr::makeString(text);
      }
    }
    if (hadForbiddenCharacter_ && result) result = _QBReplaceForbiddenCharacters(result.get(), 0);
  }
  if (needsBiDiControlCharacters) *needsBiDiControlCharacters = needs;
  return result;
}

void _QBDisplayNameConstructor::getTransformedBaseName(Ref<KRStringRef>* baseName, Ref<KRStringRef>* extension,
                                                       bool* needsBiDiControlCharacters) const {
  QB_REQUIRE_PARAMETER(baseName != nullptr, "outBaseName != NULL", kSourceFile);
  QB_REQUIRE_PARAMETER(extension != nullptr, "outExtension != NULL", kSourceFile);
  QB_REQUIRE_PARAMETER(needsBiDiControlCharacters != nullptr, "outNeedsBiDi != NULL", kSourceFile);
  bool baseNeeds = false, extensionNeeds = false;
  *baseName = transformBeforeCombining(baseName->get(), &baseNeeds);
  *extension = transformBeforeCombining(extension->get(), &extensionNeeds);
  needsBiDiControlCharacters[0] = baseNeeds;
  needsBiDiControlCharacters[1] = extensionNeeds;
}

// A right-to-left base with "txt" becomes U+200E, U+2068, base, U+2069, ".txt". Isolating the part
// keeps its direction from moving the dot and extension, and the leading mark makes the whole name
// read left to right.
Ref<KRStringRef> _QBDisplayNameConstructor::combineBaseName(KRStringRef baseName, KRStringRef extension) const {
  Ref<KRStringRef> base(baseName), ext(extension);
  bool needs[2] = {false, false};
  getTransformedBaseName(&base, &ext, needs);
  // Compares objects, not text. If neither part was replaced and both are the stored ones, the
  // original string is returned without joining. Asking for the base alone, when an extension
  // exists, fails this test on purpose and returns only the base.
  if (!needs[0] && !needs[1] && base.get() == baseName_.get() && ext.get() == extension_.get()) return originalName_;
  if (!base) return nullptr;
  if (needs[0]) base = _QBDNCInsertNameComponentBiDiControlCharacters(base.get());
  if (needs[1] && ext) ext = _QBDNCInsertNameComponentBiDiControlCharacters(ext.get());
  Ref<KRStringRef> name = ext ? concatenateBaseName(base.get(), ext.get()) : base;
  if ((needs[0] || needs[1]) && name) name = _QBDNCInsertCompleteNameBiDiControlCharacters(name.get());
  return name;
}

// Falls back in steps: base with extension, then the base alone if the extension is hidden or
// joining gave none, and last "?".
Ref<KRStringRef> _QBDisplayNameConstructor::unlocalizedNameWithContextIfNeeded(
    LazyContext& context, std::optional<bool> asIfShowingAllExtensions) const {
  Ref<KRStringRef> name;
  if (extension_ && showExtensionWithContextIfNeeded(context, asIfShowingAllExtensions))
    name = combineBaseName(baseName_.get(), extension_.get());
  if (!name) name = combineBaseName(baseName_.get(), nullptr);
  // A name that balancing emptied (a base of stray closers) would show as
  // nothing at all: it takes the worst answer too.
  if (!name || (KRStringGetLength(name.get()) == 0 && KRStringGetLength(originalName_.get()) > 0))
    name = Ref<KRStringRef>(KRSTR("?"));
  return name;
}

Ref<KRStringRef> _QBDisplayNameConstructor::unlocalizedNameWithContext(
    QBContext* context, std::optional<bool> asIfShowingAllExtensions) const {
  LazyContext lazy(context);
  return unlocalizedNameWithContextIfNeeded(lazy, asIfShowingAllExtensions);
}

// Gives out the repaired parts separately, without direction marks; outRequiresBiDi tells whether
// either part reads right to left. The extension is given even when the hiding rules would leave
// it out.
void _QBDisplayNameConstructor::getUnlocalizedBaseName(Ref<KRStringRef>* outSafeBaseName,
                                                       Ref<KRStringRef>* outSafeExtension,
                                                       bool* outRequiresBiDi) const {
  QB_REQUIRE_PARAMETER(outSafeBaseName != nullptr, "outSafeBaseName != NULL", kSourceFile);
  QB_REQUIRE_PARAMETER(outSafeExtension != nullptr, "outSafeExtension != NULL", kSourceFile);
  QB_REQUIRE_PARAMETER(outRequiresBiDi != nullptr, "outRequiresBiDi != NULL", kSourceFile);
  Ref<KRStringRef> base = baseName_, ext = extension_;
  bool needs[2] = {false, false};
  getTransformedBaseName(&base, &ext, needs);
  *outSafeBaseName = base;
  *outSafeExtension = ext;
  *outRequiresBiDi = needs[0] || needs[1];
}

// ---- Extension hiding ------------------------------------------------------------

bool _QBDisplayNameConstructor::showExtensionWithContextIfNeeded(LazyContext& context,
                                                                 std::optional<bool> asIfShowingAllExtensions) const {
  // A forced extension skips both the setting and the node's wish, so it shows only when hiding is
  // refused: "Foo.app" can show as "Foo", but "Foo.txt.app" keeps its extension if "txt" is known.
  // For other names the argument, if given, replaces the global setting, and the context is not
  // needed when the answer is already to show.
  if (!hasForcedExtension_) {
    const bool showAll = asIfShowingAllExtensions ? *asIfShowingAllExtensions : showAllExtensions();
    if (showAll || !wantsHiddenExtension_) return true;
  }
  return !mayHideExtensionWithContextIfNeeded(context);
}

bool _QBDisplayNameConstructor::secondaryExtensionIsKnown(LazyContext& context, KRStringRef secondary) const {
  QBContext* opened = context;
  // Without a database nothing says the extension is safe to hide.
  return !opened || _QBIsKnownExtensionKRString(opened, secondary);
}

// Refuses when the remaining base would itself seem to carry an extension: "photo.jpg.app" without
// "app" would read as a "jpg" file. Folders are exempt, so their test comes before the character
// checks. The cheap flag tests come before the database lookups.
bool _QBDisplayNameConstructor::mayHideExtensionWithContextIfNeeded(LazyContext& context) const {
  if (!extension_) return false;
  if (isFolder_) return true;
  if (hadCompoundConfusable_) return false;
  if (secondaryExtension_) {
    if (secondaryExtensionIsKnown(context, secondaryExtension_.get())) return false;
    // The exact lookup misses an extension spelled with look-alike letters, so a non-ASCII one is
    // also compared by its skeleton. A pure ASCII one skips this.
    if (secondaryExtensionHadNonASCIICharacter_ && _QBDNCLooksLikeKnownExtension(context, secondaryExtension_.get()))
      return false;
  }
  if (hadBiDiControlCharacter_) {
    // What the name reads as once displayed: its base in visual order.
    if (Ref<KRStringRef> visual = qb_visuallyOrderCharactersReturningError(baseName_.get(), nullptr)) {
      // The extension is joined on again so that the same range search applies. For the base "a",
      // U+202E, "fdp.b" with extension "app", the stored secondary extension is "b", but the
      // visual order is "ab.pdf"; "ab.pdf.app" then yields "pdf", which is looked up.
      Ref<KRStringRef> joined = concatenateBaseName(visual.get(), extension_.get());
      KRRange primary, secondary;
      getExtensionRange(&primary, &secondary, joined.get(), hadExactConfusable_);
      if (secondary.location != kKRNotFound && secondary.length > 0) {
        Ref<KRStringRef> text = substring(joined.get(), secondary.location, secondary.length);
        if (text && secondaryExtensionIsKnown(context, text.get())) return false;
      }
    }
  }
  return true;
}

bool _QBDisplayNameConstructor::canSetExtensionHiddenWithContext(QBContext* context) const {
  // Stricter than the display rule: applications are refused outright, although their extension
  // may still be left out when a name is built. Whether the node currently wants its extension
  // hidden plays no part.
  if (isApplication_ || !extension_) return false;
  LazyContext lazy(context);
  return mayHideExtensionWithContextIfNeeded(lazy);
}

// Copies only once something has to go; an unchanged string is returned as the same object. If
// every character is dropped the result is an empty string, not none, and if the new string cannot
// be created the uncleaned one is returned.
Ref<KRStringRef> _QBDisplayNameConstructor::cleanSecondaryExtension(KRStringRef secondaryExtension) {
  if (!secondaryExtension) return nullptr;
  const QBDNCCharacterSet& set = _QBDNCGetNonExtensionCharacters();
  const KRIndex length = KRStringGetLength(secondaryExtension);
  KRStringInlineBuffer buffer;
  KRStringInitInlineBuffer(secondaryExtension, &buffer, KRRangeMake(0, length));
  std::u16string kept;
  bool dropped = false;
  for (KRIndex i = 0; i < length; ++i) {
    const UniChar unit = KRStringGetCharacterFromInlineBuffer(&buffer, i);
    if (_QBDNCCharacterSetContainsCharacterFromInlineBuffer(set, unit, &buffer, i)) {
      if (!dropped) {
        kept.reserve(size_t(length));
        // At the first dropped character the units before it are caught up. For "t", U+200B, "xt"
        // this happens at i = 1 and copies "t"; the loop then adds "x" and "t", giving "txt".
        for (KRIndex j = 0; j < i; ++j) kept.push_back(char16_t(KRStringGetCharacterFromInlineBuffer(&buffer, j)));
        dropped = true;
      }
      // A member supplementary character goes whole.
      if (isLead(unit) && isTrail(KRStringGetCharacterFromInlineBuffer(&buffer, i + 1))) ++i;
      continue;
    }
    if (dropped) kept.push_back(char16_t(unit));
  }
  if (!dropped) return Ref<KRStringRef>(secondaryExtension);
  Ref<KRStringRef> cleaned = kr::adopt(
      KRStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(kept.data()), KRIndex(kept.size())));
  return cleaned ? cleaned : Ref<KRStringRef>(secondaryExtension);
}
