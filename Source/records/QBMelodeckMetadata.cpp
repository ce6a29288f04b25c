// Store metadata: made from a bundle unit, the store cohort in the clear or
// decrypted through the daemon once per object, and coding.
#include "Quaybell/records/QBMelodeckMetadata.h"

#include <mutex>

#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Quaybell/tables/QBPlist.h"
#include "VXStore/VXString.h"
#include "base/QBAssertions.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"
#include "tables/QBDaemonServices.h"

// Fills a metadata object from a bundle unit's data or from a coder, and answers the store cohort
// from what it holds. Both ways in build a fresh object field by field and hand it out as const. A
// cohort held in the clear is answered directly; otherwise the protected data goes to the daemon
// at the first request, and the outcome, a dictionary or an error, is kept in the object under one
// process-wide lock. Coding writes the protected data as it stands and leaves the decrypted
// outcome out, so a decoded object has to decrypt for itself.
RZ_REGISTER_CLASS(QBMelodeckMetadata, RZObject);

using namespace Quaybell;

namespace {

// Serialises the decryption attempts of every object; nothing nests inside
// but the daemon connection's own lock.
constinit Immortal<dispatch::UnfairLock> gProtectedMetadataLock;

constexpr int64_t kNoValueError = 113;

// Stands for "there is no cohort", as opposed to a failure to read one. storeCohort() tells the
// two apart through isNoValueError, so the code and domain used here and there must stay the same.
kr::Ref<const RZError> noValueError() {
  return makeRZError(QBApplicationWorkspaceErrorDomain, kNoValueError, "-[QBMelodeckMetadata storeCohortWithError:]",
                     __LINE__);
}

// Code and domain must both match, because codes repeat between domains: a 113 in
// RZMochrelErrorDomain is a real failure. A null error answers false.
bool isNoValueError(const RZError* error) {
  return error && error->code() == kNoValueError && KREqual(error->domain(), QBApplicationWorkspaceErrorDomain);
}

// The dictionary is adopted here and lent to makeRZError, so it is released when this function
// returns.
kr::Ref<const RZError> generalError(int64_t code, KRStringRef debugDescription, int32_t line) {
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, debugDescription, nullptr, nullptr));
  return makeRZError(RZMochrelErrorDomain, code, "fetchDecryptedProtectedMetadataFromMetadataWithError", line,
                     info.get());
}

// A string ID of 0 means the unit has no such string and gives null, without a lookup in the
// store.
kr::Ref<KRStringRef> storeString(_QBDatabase* db, VXStringID string) {
  return string ? kr::adopt(_VXStringCopyKRString(db->store(), string)) : nullptr;
}

// Checks the type ID before the cast, so a value of another type reads as null, just like a
// missing one. The result is a reference of its own beside the one the caller holds.
template <class Handle>
kr::Ref<Handle> as(const kr::Ref<const kr::Object>& value, KRTypeID type) {
  if (!value || value->typeID() != type) return nullptr;
  return kr::Ref<Handle>(rz::handle<Handle>(value.get()));
}

// Subgenres keep their shape: an array of dictionaries with string keys.
bool isSubgenreList(const kr::Object* value) {
  // Null and anything that is not an array fail here. An empty array passes, since the loop finds
  // nothing to refuse.
  if (!value || value->typeID() != KRArrayGetTypeID()) return false;
  const auto array = rz::handle<KRArrayRef>(value);
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(array, i);
    if (!element || KRGetTypeID(element) != KRDictionaryGetTypeID()) return false;
    // The apply function cannot be stopped early, so the callback only ever lowers the flag and
    // one bad key decides the result. An empty dictionary leaves it true.
    bool stringKeys = true;
    KRDictionaryApplyFunction(
        static_cast<KRDictionaryRef>(element),
        [](const void* key, const void*, void* context) {
          if (!key || KRGetTypeID(key) != KRStringGetTypeID()) *static_cast<bool*>(context) = false;
        },
        &stringKeys);
    if (!stringKeys) return false;
  }
  return true;
}

// The decrypted data as a dictionary, or the error that stands for it.
kr::Ref<const kr::Object> parseDecrypted(KRDataRef plain) {
  // Measured before parsing, so that oversized data costs no parse. Data of exactly the maximum
  // size is still accepted.
  if (KRDataGetLength(plain) > KRIndex(kQBMaxDecryptedMetadataSize))
    return kr::Ref<const kr::Object>(
        generalError(RZPropertyListReadCorruptError, KRSTR("decrypted metadata is too large"), __LINE__).get());
  KRStringRef reason = nullptr;
  kr::Ref<const kr::Object> parsed = kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(
      KRPropertyListCreateWithData(nullptr, plain, kKRPropertyListImmutable, nullptr, &reason)));
  // Adopted before the result is tested, so a reason string is released on each of the paths
  // below.
  kr::Ref<KRStringRef> why = kr::adopt(reason);
  if (!parsed)
    return kr::Ref<const kr::Object>(
        generalError(RZPropertyListReadCorruptError, why ? why.get() : KRSTR("not a property list"), __LINE__).get());
  // A property list may have an array, a string or a number at its root. Refusing those here keeps
  // the rule that storeCohortWithError depends on: the kept object is either a dictionary or an
  // RZError.
  if (parsed->typeID() != KRDictionaryGetTypeID())
    return kr::Ref<const kr::Object>(
        generalError(RZPropertyListReadCorruptError, KRSTR("expected a dictionary"), __LINE__).get());
  return parsed;
}

}  // namespace

// ---- Making ----------------------------------------------------------------------------------

kr::Ref<const QBMelodeckMetadata> QBMelodeckMetadata::_initWithContext(QBContext* context, const QBBundleData* data) {
  // Without a context, an open database or unit data nothing can be read, and the caller gets null
  // instead of an empty object.
  if (!context || !context->db || !data) return nullptr;
  _QBDatabase* db = context->db.get();
  kr::Ref<QBMelodeckMetadata> made = kr::Ref<QBMelodeckMetadata>::adopt(new QBMelodeckMetadata());
  QBMelodeckMetadata& m = *made;
  const QBBundleFlags flags = data->_bundleFlags;
  const QBBundlePlistContentFlags contents = data->_plistContentFlags;
  // The unit has a single version field, and this flag decides which member receives it; the other
  // becomes 0. A stored 42 gives versionIdentifier_ 42 and betaVersionIdentifier_ 0 for a normal
  // unit, and 0 and 42 for a beta.
  const bool beta = flags & kQBBundleFlagBeta;
  m.storeItemIdentifier_ = data->itemID;
  m.artistName_ = storeString(db, data->vendorName);
  m.itemName_ = storeString(db, data->itemName);
  m.versionIdentifier_ = beta ? 0 : data->versionIdentifier;
  m.betaVersionIdentifier_ = beta ? data->versionIdentifier : 0;
  m.storeFront_ = data->storefront;
  m.variantID_ = storeString(db, data->appVariant);
  m.managementDeclarationIdentifier_ = storeString(db, data->managementDeclarationIdentifier);
  m.deviceBasedBQL_ = flags & kQBBundleFlagLicensedToDevice;
  m.genre_ = storeString(db, data->genre);
  m.genreIdentifier_ = data->genreID;
  m.ratingRank_ = data->ratingRank;
  m.ratingLabel_ = storeString(db, data->ratingLabel);
  m.sourceApp_ = storeString(db, data->sourceAppBundleID);
  m.purchasedRedownload_ = flags & kQBBundleFlagPurchasedRedownload;
  m.scoreloftEnabled_ = flags & kQBBundleFlagUsesGameNetwork;
  m.scoreloftEverEnabled_ = flags & kQBBundleFlagHasEverUsedGameNetwork;

  // The content flags say beforehand whether the info dictionary has either key, so units with
  // neither skip it altogether. Each flag is then tested separately, because a unit may have one
  // or both.
  if (contents & (kQBPlistContentHasCohortMetadata | kQBPlistContentHasProtectedMetadata)) {
    _QBLazyPropertyList::ListRef info = _QBLazyPropertyList::lazyPropertyListWithContext(context, data->base.infoDictionary);
    if (contents & kQBPlistContentHasCohortMetadata)
      m.storeCohort_ = as<KRStringRef>(info->objectForKey(KRSTR("storeCohort"), RZClass::string()), KRStringGetTypeID());
    if (contents & kQBPlistContentHasProtectedMetadata)
      m.protectedMetadata_ =
          as<KRDataRef>(info->objectForKey(KRSTR("protectedMetadata"), RZClass::data()), KRDataGetTypeID());
  }
  // Every step here may come up empty: no stored list, unreadable data, no dictionary. The
  // distributor then stays null and the rest of the metadata is still returned.
  if (data->distributorInfo) {
    kr::Ref<KRDataRef> stored = kr::adopt(_QBPlistGet(db, data->distributorInfo));
    kr::Ref<KRDictionaryRef> dictionary = stored ? kr::adopt(_QBPlistDataGetDictionary(stored.get(), nullptr)) : nullptr;
    if (dictionary) m.distributorInfo_ = YNStoreMetadataDistributor::initWithDictionary(dictionary.get());
  }
  return kr::Ref<const QBMelodeckMetadata>(made.get());
}

// ---- The store cohort ------------------------------------------------------------------------

kr::Ref<const kr::Object> QBMelodeckMetadata::decryptedProtectedMetadataOrError() const {
  // Held across the daemon call, so two threads asking the same object cause one decryption and
  // the second finds the kept outcome. The lock is shared, so requests on other objects wait
  // meanwhile.
  std::lock_guard<dispatch::UnfairLock> guard(*gProtectedMetadataLock);
  // A kept error returns here just as a kept dictionary does, so a failed decryption is not tried
  // again on this object.
  if (decryptedProtectedMetadataOrError_) return decryptedProtectedMetadataOrError_;
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> plain =
      kr::adopt(daemonServices()._QBSecretManagementDecryptDataSync(protectedMetadata_.get(), &error));
  kr::Ref<const kr::Object> kept;
  // Both branches leave a non-null object. When the daemon gives neither data nor an error, a
  // general error takes its place; without it the outcome would look as if it had not been
  // fetched, and storeCohortWithError would dereference null.
  if (plain)
    kept = parseDecrypted(plain.get());
  else
    kept = kr::Ref<const kr::Object>(
        (error ? error : generalError(RZCoderReadCorruptError, KRSTR("no decrypted data"), __LINE__)).get());
  decryptedProtectedMetadataOrError_ = kept;
  return kept;
}

// Looks for the cohort in the clear first, then in the protected data, so the daemon is asked only
// when it must be. outError is written only when null is returned; on success it keeps its former
// content, so callers should test the result and not the error.
kr::Ref<KRStringRef> QBMelodeckMetadata::storeCohortWithError(kr::Ref<const RZError>* outError) const {
  if (storeCohort_) return storeCohort_;
  if (!protectedMetadata_) {
    if (outError) *outError = noValueError();
    return nullptr;
  }
  kr::Ref<const kr::Object> kept = decryptedProtectedMetadataOrError();
  kr::Ref<KRStringRef> cohort;
  kr::Ref<const RZError> error;
  if (kept->typeID() == KRDictionaryGetTypeID()) {
    // The dictionary keeps ownership of the value it returns, so the reference made below is an
    // additional one and must not be adopted.
    KRTypeRef value = KRDictionaryGetValue(rz::handle<KRDictionaryRef>(kept.get()), KRSTR("storeCohort"));
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) cohort = kr::Ref<KRStringRef>(static_cast<KRStringRef>(value));
  } else if (const RZError* failure = rz::cast<RZError>(kept.get())) {
    error = kr::Ref<const RZError>(failure);
  } else {
    // Reached only if the kept object is neither a dictionary nor an error, which
    // decryptedProtectedMetadataOrError does not produce.
    raiseAssertionFailure("QBMelodeckMetadata", "QBMelodeckMetadata",
                          "should have had an error for failure to decrypt and deserialized protected metadata");
  }
  // Decryption worked but the dictionary has no string under the key. That is reported like
  // metadata without a cohort, so storeCohort() stays quiet about it.
  if (!cohort && !error) error = noValueError();
  if (!cohort && outError) *outError = error;
  return cohort;
}

// Has no way to pass an error on, so it logs it. A merely absent cohort is an ordinary answer and
// is not logged.
kr::Ref<KRStringRef> QBMelodeckMetadata::storeCohort() const {
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> cohort = storeCohortWithError(&error);
  if (!cohort && !isNoValueError(error.get()))
    QB_LOG_ERROR(*_QBDefaultLog(),
                 "Because a caller called the deprecated method storeCohort, the error %@ is being dropped on the "
                 "floor. That caller should use storeCohortWithError: instead.",
                 error.get());
  return cohort;
}

// ---- Coding ---------------------------------------------------------------------------------

void QBMelodeckMetadata::encodeWithCoder(RZCoder& coder) const {
  // Identifiers are unsigned but travel as signed 64-bit values; the cast back in initWithCoder
  // restores the same bits, so 0xFFFFFFFFFFFFFFFF is written as -1 and read back unchanged. The
  // keys must match those in initWithCoder.
  coder.encodeInt64(int64_t(storeItemIdentifier_), KRSTR("storeItemIdentifier"));
  coder.encodeObject(rz::object(artistName_.get()), KRSTR("artistName"));
  coder.encodeObject(rz::object(itemName_.get()), KRSTR("itemName"));
  coder.encodeInt64(int64_t(versionIdentifier_), KRSTR("versionIdentifier"));
  coder.encodeInt64(int64_t(betaVersionIdentifier_), KRSTR("betaVersionIdentifier"));
  coder.encodeInt64(int64_t(storeFront_), KRSTR("storeFront"));
  // Both forms are written as held, so encoding neither asks the daemon nor puts a decrypted
  // cohort into the archive.
  coder.encodeObject(rz::object(storeCohort_.get()), KRSTR("storeCohort"));
  coder.encodeObject(rz::object(protectedMetadata_.get()), KRSTR("protectedMetadata"));
  coder.encodeObject(rz::object(variantID_.get()), KRSTR("variantID"));
  coder.encodeBool(deviceBasedBQL_, KRSTR("deviceBasedBQL"));
  coder.encodeObject(rz::object(genre_.get()), KRSTR("genre"));
  coder.encodeInt64(int64_t(genreIdentifier_), KRSTR("genreIdentifier"));
  coder.encodeObject(rz::object(subgenres_.get()), KRSTR("subgenres"));
  coder.encodeInt64(int64_t(ratingRank_), KRSTR("ratingRank"));
  coder.encodeObject(rz::object(ratingLabel_.get()), KRSTR("ratingLabel"));
  coder.encodeObject(rz::object(sourceApp_.get()), KRSTR("sourceApp"));
  coder.encodeBool(purchasedRedownload_, KRSTR("purchasedRedownload"));
  coder.encodeBool(scoreloftEnabled_, KRSTR("scoreloftEnabled"));
  coder.encodeBool(scoreloftEverEnabled_, KRSTR("scoreloftEverEnabled"));
  coder.encodeObject(distributorInfo_.get(), KRSTR("distributorInfo"));
}

kr::Ref<const QBMelodeckMetadata> QBMelodeckMetadata::initWithCoder(RZCoder& coder) {
  kr::Ref<QBMelodeckMetadata> made = kr::Ref<QBMelodeckMetadata>::adopt(new QBMelodeckMetadata());
  QBMelodeckMetadata& m = *made;
  // The class is asked of the coder and the type ID is checked again by as(), so a missing string
  // and a value of another kind both end as null.
  auto string = [&](KRStringRef key) {
    return as<KRStringRef>(coder.decodeObjectOfClass(RZClass::string(), key), KRStringGetTypeID());
  };
  m.storeItemIdentifier_ = uint64_t(coder.decodeInt64ForKey(KRSTR("storeItemIdentifier")));
  m.artistName_ = string(KRSTR("artistName"));
  m.itemName_ = string(KRSTR("itemName"));
  m.versionIdentifier_ = uint64_t(coder.decodeInt64ForKey(KRSTR("versionIdentifier")));
  m.betaVersionIdentifier_ = uint64_t(coder.decodeInt64ForKey(KRSTR("betaVersionIdentifier")));
  m.storeFront_ = uint64_t(coder.decodeInt64ForKey(KRSTR("storeFront")));
  m.storeCohort_ = string(KRSTR("storeCohort"));
  m.protectedMetadata_ =
      as<KRDataRef>(coder.decodeObjectOfClass(RZClass::data(), KRSTR("protectedMetadata")), KRDataGetTypeID());
  m.variantID_ = string(KRSTR("variantID"));
  m.deviceBasedBQL_ = coder.decodeBoolForKey(KRSTR("deviceBasedBQL"));
  m.genre_ = string(KRSTR("genre"));
  m.genreIdentifier_ = uint64_t(coder.decodeInt64ForKey(KRSTR("genreIdentifier")));
  if (coder.containsValueForKey(KRSTR("subgenres"))) {
    // The property list classes are allowed because the array holds nested values, which is wider
    // than what is wanted; isSubgenreList then narrows it. A value of the wrong shape fails the
    // coder, unless the coder already has an error, which is then kept as the first cause.
    kr::Ref<const kr::Object> subgenres = coder.decodeObjectOfClasses(ZRZGetPropertyListClasses(), KRSTR("subgenres"));
    // A null written for no subgenres reads as none.
    if (isSubgenreList(subgenres.get()))
      m.subgenres_ = as<KRArrayRef>(subgenres, KRArrayGetTypeID());
    else if (subgenres && !coder.error())
      coder.failWithError(makeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError,
                                      "-[QBMelodeckMetadata initWithCoder:]", __LINE__)
                              .get());
  }
  m.ratingRank_ = uint64_t(coder.decodeInt64ForKey(KRSTR("ratingRank")));
  m.ratingLabel_ = string(KRSTR("ratingLabel"));
  m.sourceApp_ = string(KRSTR("sourceApp"));
  m.purchasedRedownload_ = coder.decodeBoolForKey(KRSTR("purchasedRedownload"));
  m.scoreloftEnabled_ = coder.decodeBoolForKey(KRSTR("scoreloftEnabled"));
  m.scoreloftEverEnabled_ = coder.decodeBoolForKey(KRSTR("scoreloftEverEnabled"));
  kr::Ref<const kr::Object> distributor =
      coder.decodeObjectOfClass(YNStoreMetadataDistributor::staticClass(), KRSTR("distributorInfo"));
  m.distributorInfo_ = kr::Ref<const YNStoreMetadataDistributor>(rz::cast<YNStoreMetadataDistributor>(distributor.get()));
  // The object is returned even if the subgenres failed the coder; that failure is carried by the
  // coder's error, not by a null result.
  return kr::Ref<const QBMelodeckMetadata>(made.get());
}
