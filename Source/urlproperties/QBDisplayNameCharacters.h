// QBDisplayNameCharacters.h — the character rules of display names: which
// UTF-16 units need treatment, bidirectional marks and visual order, the
// characters that can pass for the full stop of an extension, and the test
// whether an extension only looks like one the database knows.
//
// What it guarantees:
// - The sets are built once per process and are immutable afterwards; every
//   function may run on any thread.
// - Membership of a unit (_QBDNCCharacterSetContainsCharacterFromInlineBuffer)
//   tests the unit, then — for a leading surrogate followed by a trailing
//   one — the code point of the pair. A supplementary character is found at
//   its first unit; a lone surrogate is in no set.
// - Forbidden characters are base's (base/QBForbiddenCharacters.h) and
//   balancing is base's too (base/QBBiDiControlCharacters.h); these
//   functions only test and mark.
// - Skeletons are ICU's spoof skeletons; the set of the database's extension
//   skeletons lives in the schema cache's object slot and is built again only
//   for a new schema. Nothing here holds a fixed skeleton string.
#pragma once

#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"

#include <cstdint>
#include <functional>
#include <vector>

struct QBContext;
struct USpoofChecker;

namespace Quaybell::displaynames {

// A fixed set of code points: either a frozen ICU set or a test function.
class CharacterSet {
 public:
  using Test = bool (*)(uint32_t codePoint);
  explicit CharacterSet(Test test) noexcept : test_(test) {}
  explicit CharacterSet(const void* frozenSet) noexcept : set_(frozenSet) {}
  bool contains(uint32_t codePoint) const noexcept;

 private:
  Test test_ = nullptr;
  const void* set_ = nullptr;  // a frozen USet
};

}  // namespace Quaybell::displaynames

using QBDNCCharacterSet = Quaybell::displaynames::CharacterSet;

// The 12 bidirectional control characters.
const QBDNCCharacterSet& _QBDNCGetBiDiControlCharacters();
// Forbidden characters; flags bit 0 keeps newlines out of the set.
const QBDNCCharacterSet& _QBDNCGetForbiddenCharacters(uint32_t flags);
// The 10 characters that look like a full stop, and the 26 that hold one.
const QBDNCCharacterSet& _QBDNCGetExactConfusableCharacters();
const QBDNCCharacterSet& _QBDNCGetCompoundConfusableCharacters();
// U+0000, controls, whitespace, newlines, default-ignorable code points and
// illegal characters: what a secondary extension is cleaned of.
const QBDNCCharacterSet& _QBDNCGetNonExtensionCharacters();

// Whether the character at index (whose unit is `unit`) is a member.
bool _QBDNCCharacterSetContainsCharacterFromInlineBuffer(const QBDNCCharacterSet& set, UniChar unit,
                                                         KRStringInlineBuffer* buffer, KRIndex index);

// Runs the block once over the string's UTF-16 units: a stack copy for up to
// 255 units, a heap copy for longer strings.
void _QBDNCWithCharacters(KRStringRef string, const std::function<void(const UniChar* units, KRIndex length)>& block);

// Whether the first strong directional character of the string is
// right-to-left (ICU's base direction); none and neutral strings give false.
bool _QBDNCIsStringNaturallyRTL(KRStringRef string);
// The part wrapped in U+2068 … U+2069 when it reads right to left, else the
// part itself; none gives none.
kr::Ref<KRStringRef> _QBDNCInsertNameComponentBiDiControlCharacters(KRStringRef part);
// U+200E followed by the name; none gives none.
kr::Ref<KRStringRef> _QBDNCInsertCompleteNameBiDiControlCharacters(KRStringRef name);

// The string's characters in visual order without the bidirectional
// controls. None on failure, with (when asked) -41 of the OSStatus domain
// (no memory) or ICU's error code in the domain "Unicode".
kr::Ref<KRStringRef> qb_visuallyOrderCharactersReturningError(KRStringRef string, kr::Ref<const RZError>* outError);

// The extension and its case and accent variants (at most six, no two
// equal).
std::vector<kr::Ref<KRStringRef>> _QBDNCGetVariantsOfExtension(KRStringRef extension);
// The spoof skeleton of the string, opening *checker on first need; none
// when no checker opens or the skeleton exceeds 1,024 units.
kr::Ref<KRStringRef> _QBDNCGetSkeleton(KRStringRef string, USpoofChecker** checker);
// The skeletons of every variant of every extension bound in the database
// (a KRSet of strings), cached per schema; none without a database.
kr::Ref<KRSetRef> _QBDNCGetExtensionSkeletons(QBContext* context, USpoofChecker** checker);
// Whether the extension looks like one the database knows; true when in
// doubt (no skeleton set, no skeleton).
bool _QBDNCLooksLikeKnownExtension(QBContext* context, KRStringRef extension);
