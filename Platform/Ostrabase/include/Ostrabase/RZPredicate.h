// RZPredicate.h — a condition on objects: evaluateWithObject() answers
// whether an object (null included) satisfies it.
//
// What it guarantees: a predicate is immutable once made (copy() answers
// itself) and may be evaluated from any thread as far as its block allows;
// the constant predicates answer their value for every object without
// calling anything. A predicate made from no block is the false predicate.
// Predicates are not archived: they hold code.
#pragma once

#include <functional>

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

class KR_EXPORT RZPredicate final : public RZObject {
  RZ_DECLARE_CLASS(RZPredicate);

  using Block = std::function<bool(const kr::Object* object)>;

  static kr::Ref<const RZPredicate> predicateWithBlock(Block block);
  // The shared true or false predicate.
  static const RZPredicate* predicateWithValue(bool value);

  bool evaluateWithObject(const kr::Object* object) const { return block_ ? block_(object) : value_; }
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  // "TRUEPREDICATE", "FALSEPREDICATE" or "BLOCKPREDICATE(0x…)" (owned).
  KRStringRef copyDescription() const override;

 private:
  RZPredicate(Block block, bool value) : block_(std::move(block)), value_(value) {}
  Block block_;
  bool value_;
};
