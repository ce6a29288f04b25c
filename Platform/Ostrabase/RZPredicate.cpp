// Predicates over a block, and the two constant ones.
#include "Ostrabase/RZPredicate.h"

#include "Kelvane/KRString.h"

RZ_REGISTER_CLASS(RZPredicate, RZObject);

kr::Ref<const RZPredicate> RZPredicate::predicateWithBlock(Block block) {
  if (!block) return kr::Ref<const RZPredicate>(predicateWithValue(false));
  return kr::Ref<const RZPredicate>::adopt(new RZPredicate(std::move(block), false));
}

const RZPredicate* RZPredicate::predicateWithValue(bool value) {
  static const RZPredicate* const yes = new RZPredicate(nullptr, true);
  static const RZPredicate* const no = new RZPredicate(nullptr, false);
  return value ? yes : no;
}

KRStringRef RZPredicate::copyDescription() const {
  if (!block_) return KRStringCreateCopy(nullptr, value_ ? KRSTR("TRUEPREDICATE") : KRSTR("FALSEPREDICATE"));
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("BLOCKPREDICATE(%p)"), static_cast<const void*>(this));
}
