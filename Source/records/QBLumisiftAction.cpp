// Desktop-search actions: made from their three strings or an archive,
// compared, hashed, described and coded.
#include "Quaybell/records/QBLumisiftAction.h"

#include "base/QBSecureCoding.h"

// Holds an identifier, an unlocalized title and a symbol image name, and lets such actions be
// archived, compared, hashed and described. Decoding reads the three strings and passes them to
// the same factory that direct callers use. No string is required at construction, so the other
// methods have to cope with null ones.
RZ_REGISTER_CLASS(QBLumisiftAction, RZObject);

namespace {

// An absent value or one of another class gives null; the caller learns of decoding errors from
// the coder.
kr::Ref<KRStringRef> decodeString(RZCoder& coder, KRStringRef key) {
  kr::Ref<const kr::Object> value = qb_decodeObjectOfClass(coder, RZClass::string(), key);
  return value && value->typeID() == KRStringGetTypeID() ? kr::Ref<KRStringRef>(rz::handle<KRStringRef>(value.get()))
                                                         : nullptr;
}

bool bothNullOrEqual(KRStringRef a, KRStringRef b) { return a == b || (a && b && KREqual(a, b)); }

}  // namespace

kr::Ref<const QBLumisiftAction> QBLumisiftAction::_initWithIdentifier(KRStringRef identifier,
                                                                      KRStringRef unlocalizedTitle,
                                                                      KRStringRef symbolImageName) {
  return kr::Ref<const QBLumisiftAction>::adopt(new QBLumisiftAction(identifier, unlocalizedTitle, symbolImageName));
}

kr::Ref<const QBLumisiftAction> QBLumisiftAction::initWithCoder(RZCoder& coder) {
  kr::Ref<KRStringRef> identifier = decodeString(coder, KRSTR("identifier"));
  kr::Ref<KRStringRef> title = decodeString(coder, KRSTR("unlocalizedTitle"));
  kr::Ref<KRStringRef> symbol = decodeString(coder, KRSTR("symbolImageName"));
  // One check after the three reads covers them all. A string that is just absent, without an
  // error, still gives an action with a null in that place.
  if (coder.error()) return nullptr;
  return _initWithIdentifier(identifier.get(), title.get(), symbol.get());
}

// The keys must stay the same as those in initWithCoder, or existing archives lose their strings.
void QBLumisiftAction::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(identifier_.get()), KRSTR("identifier"));
  coder.encodeObject(rz::object(unlocalizedTitle_.get()), KRSTR("unlocalizedTitle"));
  coder.encodeObject(rz::object(symbolImageName_.get()), KRSTR("symbolImageName"));
}

bool QBLumisiftAction::isEqualToLumisiftAction(const QBLumisiftAction* other) const noexcept {
  if (!other) return false;
  // This comes first so that an action without an identifier or title still equals itself, though
  // it equals no other object. The symbol name is laxer: absent on both sides counts as equal.
  if (other == this) return true;
  // A missing identifier or title on this side never compares equal.
  return identifier_ && other->identifier_ && KREqual(identifier_.get(), other->identifier_.get()) &&
         unlocalizedTitle_ && other->unlocalizedTitle_ &&
         KREqual(unlocalizedTitle_.get(), other->unlocalizedTitle_.get()) &&
         bothNullOrEqual(symbolImageName_.get(), other->symbolImageName_.get());
}

bool QBLumisiftAction::equals(const kr::Object& other) const noexcept {
  // The cast gives null for an object of another class, which then compares unequal.
  return isEqualToLumisiftAction(rz::cast<QBLumisiftAction>(&other));
}

KRHashCode QBLumisiftAction::hash() const noexcept {
  auto of = [](KRStringRef s) { return s ? KRHash(s) : KRHashCode(0); };
  // Equal actions get equal hashes, with 0 for an absent string. Exclusive-or ignores order, so
  // swapping identifier and title gives the same hash, and two equal strings cancel out; equality
  // has to tell such actions apart.
  return of(identifier_.get()) ^ of(unlocalizedTitle_.get()) ^ of(symbolImageName_.get());
}

KRStringRef QBLumisiftAction::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr,
                                  KRSTR("<%@ %p> { identifier = %@, unlocalizedTitle = %@, symbolImageName = %@ }"),
                                  rzClass()->nameString(), static_cast<const void*>(this), identifier_.get(),
                                  unlocalizedTitle_.get(), symbolImageName_.get());
}
