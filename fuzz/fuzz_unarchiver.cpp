// Secure unarchiving of untrusted bytes: decoding must refuse or succeed
// without a crash, and whatever decodes must archive and decode again to an
// equal value.
#include "Ostrabase/Ostrabase.h"
#include "FuzzCheck.h"

namespace {

// An object with a value of every keyed kind and a nested node.
class FuzzNode final : public RZObject {
  RZ_DECLARE_CLASS(FuzzNode);

  // The decoder takes this from eight classes listed in initWithCoder, and FuzzNode is not one of
  // them, so a node hangs directly below another only through next.
  kr::Ref<const kr::Object> value;
  kr::Ref<const FuzzNode> next;
  int64_t number = 0;
  int32_t small = 0;
  bool flag = false;
  double real = 0;
  std::string raw;

  // The lambda treats two nulls as the same and a null beside an object as different, and hands
  // KREqual only non-null pointers. Two NaNs in real count as equal, though NaN == NaN is false:
  // without that clause a node holding NaN would differ from its own decoded copy and fail the
  // last check of the run.
  bool equals(const kr::Object& other) const noexcept override {
    const FuzzNode* o = rz::cast<FuzzNode>(&other);
    auto same = [](const kr::Object* a, const kr::Object* b) { return a == b || (a && b && KREqual(a, b)); };
    return o && same(value, o->value) && same(next, o->next) && number == o->number && small == o->small &&
           flag == o->flag && (real == o->real || (real != real && o->real != o->real)) && raw == o->raw;
  }

  // Uses only fields that equals compares exactly, so equal nodes hash alike: number 5 with three
  // raw bytes gives 5 ^ 3 = 6. Keep real out of it, since 0.0 and -0.0 are equal there but differ
  // in their bits.
  KRHashCode hash() const noexcept override { return static_cast<KRHashCode>(number) ^ raw.size(); }

  // Each key and kind must match a decode call in initWithCoder. Change both together, or a
  // rewritten node may come back unequal.
  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeObject(value, KRSTR("value"));
    coder.encodeObject(next, KRSTR("next"));
    coder.encodeInt64(number, KRSTR("number"));
    coder.encodeInt32(small, KRSTR("small"));
    coder.encodeBool(flag, KRSTR("flag"));
    coder.encodeDouble(real, KRSTR("real"));
    coder.encodeBytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), KRSTR("raw"));
  }
  static kr::Ref<const FuzzNode> initWithCoder(RZCoder& coder) {
    auto n = kr::Ref<FuzzNode>::adopt(new FuzzNode);
    const RZClass* values[] = {RZClass::string(), RZClass::number(), RZClass::array(), RZClass::dictionary(),
                               RZClass::url(),    RZClass::uuid(),   RZClass::data(),  RZError::staticClass()};
    n->value = coder.decodeObjectOfClasses(values, KRSTR("value"));
    n->next = kr::Ref<const FuzzNode>(rz::cast<FuzzNode>(coder.decodeObjectOfClass(staticClass(), KRSTR("next"))));
    n->number = coder.decodeInt64ForKey(KRSTR("number"));
    n->small = coder.decodeInt32ForKey(KRSTR("small"));
    n->flag = coder.decodeBoolForKey(KRSTR("flag"));
    n->real = coder.decodeDoubleForKey(KRSTR("real"));
    size_t length = 0;
    const uint8_t* bytes = coder.decodeBytesForKey(KRSTR("raw"), &length);
    // The length is passed on, so zero bytes inside the data are kept. A null answer leaves raw
    // empty.
    if (bytes) n->raw.assign(reinterpret_cast<const char*>(bytes), length);
    return n;
  }
};

}  // namespace

RZ_REGISTER_CLASS_NAMED(FuzzNode, RZObject, "FuzzNode");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and used for both secure decodes, so that what the first one lets
  // through is not refused by class in the second.
  static const kr::Ref<KRSetRef> allowed = rz::classSet(
      {RZClass::string(), RZClass::number(), RZClass::data(), RZClass::date(), RZClass::url(), RZClass::uuid(),
       RZClass::null(), RZClass::array(), RZClass::set(), RZClass::orderedSet(), RZClass::dictionary(),
       RZError::staticClass(), FuzzNode::staticClass()});
  kr::Ref<KRDataRef> input = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> root = RZKeyedUnarchiver::unarchivedObjectOfClasses(allowed, input, &error);
  // Neither a root nor an error is accepted only for a non-empty input; zero bytes must give one
  // or the other.
  check(root || error || KRDataGetLength(input) > 0);
  // An input refused with an error ends here, so the read without secure coding below gets only
  // inputs that decoded without one.
  if (error) {
    check(!root);
    check(error->hasDomain(RZMochrelErrorDomain));
    check(error->code() == RZCoderReadCorruptError || error->code() == RZCoderValueNotFoundError);
    return 0;
  }
  // The same bytes read without secure coding.
  if (kr::Ref<RZKeyedUnarchiver> open = RZKeyedUnarchiver::initForReadingFromData(input, nullptr)) {
    open->setRequiresSecureCoding(false);
    // The result is dropped, because this read only has to return. It comes before the test for a
    // null root, so an input that gave neither root nor error is read this way too.
    open->decodeObjectForKey(RZKeyedArchiveRootObjectKey);
  }
  if (!root) return 0;
  kr::Ref<const RZError> again;
  kr::Ref<KRDataRef> rewritten = RZKeyedArchiver::archivedDataWithRootObject(root, true, &again);
  check(rewritten != nullptr);
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClasses(allowed, rewritten, &again);
  check(back != nullptr);
  // Values are compared, not bytes: the rewritten archive need not match the input.
  check(KREqual(back.get(), root.get()));
  return 0;
}
