// The distributor value of the install machinery: made from its dictionary,
// compared, described and coded.
#include "System/YNStoreMetadataDistributor.h"

#include "Ostrabase/RZError.h"

// Wraps a dictionary with string keys as a value object. Direct creation and decoding both end in
// initWithDictionary, which checks the keys and stores a copy, so the other methods use
// dictionary_ without a null check. Equality, hash and coding work on the whole dictionary, while
// the description shows just the distributorID entry.
RZ_REGISTER_CLASS(YNStoreMetadataDistributor, RZObject);

namespace {

// The callback can only clear the flag, so one bad key decides the result wherever it comes; an
// empty dictionary passes.
bool hasOnlyStringKeys(KRDictionaryRef dictionary) {
  bool only = true;
  KRDictionaryApplyFunction(
      dictionary,
      [](const void* key, const void*, void* context) {
        if (!key || KRGetTypeID(key) != KRStringGetTypeID()) *static_cast<bool*>(context) = false;
      },
      &only);
  return only;
}

}  // namespace

kr::Ref<const YNStoreMetadataDistributor> YNStoreMetadataDistributor::initWithDictionary(KRDictionaryRef dictionary) {
  if (!dictionary || !hasOnlyStringKeys(dictionary)) return nullptr;
  return kr::Ref<const YNStoreMetadataDistributor>::adopt(
      new YNStoreMetadataDistributor(kr::adopt(KRDictionaryCreateCopy(nullptr, dictionary))));
}

kr::Ref<const YNStoreMetadataDistributor> YNStoreMetadataDistributor::initWithCoder(RZCoder& coder) {
  // The list covers the values inside the dictionary as well as the dictionary itself, so an array
  // or a string can also arrive as the root.
  static const RZClass* const classes[] = {RZClass::dictionary(), RZClass::array(), RZClass::string(),
                                           RZClass::number(),     RZClass::data(),  RZClass::date()};
  kr::Ref<const kr::Object> value = coder.decodeObjectOfClasses(classes, KRSTR("dictionary"));
  // This check must come before the handle cast below, which treats the object as a dictionary.
  const bool isDictionary = value && value->typeID() == KRDictionaryGetTypeID();
  kr::Ref<const YNStoreMetadataDistributor> made =
      isDictionary ? initWithDictionary(rz::handle<KRDictionaryRef>(value.get())) : nullptr;
  // An error the coder already holds is kept; this one covers a missing value, a wrong root type
  // or a non-string key.
  if (!made && !coder.error())
    coder.failWithError(
        kr::Error::errorWithDomain(RZMochrelErrorDomain, RZCoderReadCorruptError,
                                   "The distributor's archive holds no dictionary with string keys.")
            .get());
  return made;
}

kr::Ref<KRStringRef> YNStoreMetadataDistributor::distributorID() const {
  KRTypeRef value = KRDictionaryGetValue(dictionary_.get(), KRSTR("distributorID"));
  // Creation checks keys but not values, so the type is tested here; a number under this key gives
  // null.
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return nullptr;
  return kr::Ref<KRStringRef>(static_cast<KRStringRef>(value));
}

void YNStoreMetadataDistributor::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(dictionary_.get()), KRSTR("dictionary"));
}

bool YNStoreMetadataDistributor::equals(const kr::Object& other) const noexcept {
  const auto* distributor = rz::cast<YNStoreMetadataDistributor>(&other);
  return distributor && KREqual(dictionary_.get(), distributor->dictionary_.get());
}

// Built from the same dictionary that equals compares, so equal objects hash alike.
KRHashCode YNStoreMetadataDistributor::hash() const noexcept { return KRHash(dictionary_.get()); }

KRStringRef YNStoreMetadataDistributor::copyDebugDescription() const {
  kr::Ref<KRStringRef> identifier = distributorID();
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<YNStoreMetadataDistributor %p> { distributorID: %@ }"),
                                  static_cast<const void*>(this), identifier.get());
}
