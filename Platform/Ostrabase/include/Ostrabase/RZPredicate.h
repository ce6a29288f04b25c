// RZPredicate.h — a condition on objects: evaluateWithObject() answers
// whether an object (null included) satisfies it.
//
// What it guarantees: a predicate is immutable once made (copy() answers
// itself) and may be evaluated from any thread as far as its block allows;
// the constant predicates answer their value for every object without
// calling anything. A predicate made from no block is the false predicate.
// Predicates are not archived: they hold code.
//
// A predicate made from a format string compares the evaluated string
// (SELF) with quoted strings: SELF CONTAINS, BEGINSWITH, ENDSWITH, LIKE
// (wildcards * and ?), MATCHES (an ICU regular expression over the whole
// string, run under a time limit, pattern length capped) and == (also =),
// each optionally followed by [c] (case-insensitive), [d] (diacritics
// ignored) or [cd]; joined by AND (&&), OR (||), NOT (!) and parentheses;
// TRUEPREDICATE and FALSEPREDICATE; keywords in any case. It answers false
// for anything but a string. A format that does not parse makes no
// predicate and an error that says what and where.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

class KR_EXPORT RZPredicate final : public RZObject {
  RZ_DECLARE_CLASS(RZPredicate);

  using Block = std::function<bool(const kr::Object* object)>;

  static kr::Ref<const RZPredicate> predicateWithBlock(Block block);
  // The shared true or false predicate.
  static const RZPredicate* predicateWithValue(bool value);
  // The predicate a format string describes, or null with *error (when
  // error is not null) in RZMochrelErrorDomain, code
  // RZPredicateFormatInvalidError, its debug description naming the fault
  // and the offset in the format. Never throws.
  static kr::Ref<const RZPredicate> predicateWithFormat(KRStringRef format, kr::Ref<const kr::Error>* error = nullptr);

  bool evaluateWithObject(const kr::Object* object) const {
    return block_ ? block_(object) : condition_ ? evaluateCondition(object) : value_;
  }
  // The ranges of text (UTF-16 offsets, ascending, not overlapping) that the
  // satisfied comparisons of a format predicate match, outside any NOT:
  // each occurrence for CONTAINS, the prefix or suffix for BEGINSWITH and
  // ENDSWITH, the whole text for ==, LIKE and MATCHES. Empty for other
  // predicates and for null.
  std::vector<KRRange> rangesMatchingString(KRStringRef text) const;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  // "TRUEPREDICATE", "FALSEPREDICATE", "BLOCKPREDICATE(0x…)" or the format
  // a predicate was made from (owned).
  KRStringRef copyDescription() const override;

  struct Condition;  // a parsed format

 private:
  RZPredicate(Block block, bool value) : block_(std::move(block)), value_(value) {}
  bool evaluateCondition(const kr::Object* object) const;
  Block block_;
  bool value_;
  std::shared_ptr<const Condition> condition_;
  kr::Ref<KRStringRef> format_;
};

// The code of a format string that does not parse (RZMochrelErrorDomain).
inline constexpr int64_t RZPredicateFormatInvalidError = 2048;
