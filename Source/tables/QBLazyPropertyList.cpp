// QBLazyPropertyList.cpp — the lazy property-list cluster: typed lookups over
// two primitives, the empty, dictionary, data, aggregate and plug-in lists,
// prewarming, detaching, copying and secure coding.
#include "tables/QBLazyPropertyList.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Kelvane/KRFileRead.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleInfoCachedValues.h"
#include "base/QBImmortal.h"
#include "base/QBInvalidParameter.h"
#include "base/QBSecureCoding.h"
#include "tables/QBHookwellInfoPlist.h"
#include "tables/QBPlistHint.h"

// Answers property-list lookups by key, whatever holds the values. The factories pick a backing
// from what they are given, and an empty dictionary, or a database unit without data, gets the
// shared empty list. Typed lookups such as objectForKey run in the base class and reach the
// backing through _getValueForPropertyListKey, while propertyList uses _getPropertyList. Aggregate
// and plug-in lists hold other lists and ask them in turn. Data-backed lists guard their bytes and
// hint with a lock, and a plug-in list merges its two sources on the first successful request and
// keeps the result.
RZ_REGISTER_CLASS(_QBLazyPropertyList, QBPropertyList);
RZ_REGISTER_CLASS(_QBEmptyPropertyList, _QBLazyPropertyList);
RZ_REGISTER_CLASS(_QBDictionaryBackedPropertyList, _QBLazyPropertyList);
RZ_REGISTER_CLASS(_QBDataBackedPropertyList, _QBLazyPropertyList);
RZ_REGISTER_CLASS(_QBAggregatePropertyList, _QBLazyPropertyList);
RZ_REGISTER_CLASS(_QBPlugInPropertyList, _QBLazyPropertyList);

namespace {

constexpr const char* kSourceFile = "QBLazyPropertyList";
// Property-list files are read whole; larger ones are refused (EFBIG).
constexpr size_t kMaxPropertyListFileSize = 4 * 1024 * 1024;

// Takes over a reference that the caller already owns, such as the result of a Create function,
// without retaining again. A borrowed value passed here would be released once too often.
kr::Ref<const kr::Object> owned(KRTypeRef value) {
  return kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(value));
}

kr::Ref<KRDictionaryRef> emptyDictionary() {
  return kr::adopt(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// Null becomes an empty dictionary, so callers that end with this never return null. A mutable
// dictionary built up locally leaves as one that nobody can change.
kr::Ref<KRDictionaryRef> immutableCopy(KRDictionaryRef dictionary) {
  return dictionary ? kr::adopt(KRDictionaryCreateCopy(nullptr, dictionary)) : emptyDictionary();
}

kr::Ref<KRDataRef> privateCopy(KRDataRef data) {
  // KRDataCreateCopy would answer an immutable data object itself, and with
  // it the store's memory: the bytes are copied.
  return data ? kr::adopt(KRDataCreate(nullptr, KRDataGetBytePtr(data), KRDataGetLength(data))) : nullptr;
}

}  // namespace

// ---- The cluster's base ----------------------------------------------------

_QBLazyPropertyList::~_QBLazyPropertyList() = default;

// Null and empty dictionaries both become the shared empty list, whose propertyList() is an empty
// dictionary. Calling initWithPropertyList directly with null gives a list whose lookups fail
// instead.
_QBLazyPropertyList::ListRef _QBLazyPropertyList::lazyPropertyListWithPropertyList(KRDictionaryRef dictionary) {
  if (!dictionary || KRDictionaryGetCount(dictionary) == 0) return ListRef(_QBEmptyPropertyList::sharedInstance());
  return _QBDictionaryBackedPropertyList::initWithPropertyList(dictionary);
}

// Nothing is parsed here. Data that is no property list still makes a list, and the failure shows
// only when a lookup or propertyList() finds nothing.
_QBLazyPropertyList::ListRef _QBLazyPropertyList::lazyPropertyListWithPropertyListData(KRDataRef data) {
  return _QBDataBackedPropertyList::initWithPropertyListData(data);
}

// Reads the whole file into memory and wraps the bytes unparsed. Null is returned only when the
// bytes could not be obtained, and the options argument is ignored.
_QBLazyPropertyList::ListRef _QBLazyPropertyList::lazyPropertyListWithPropertyListURL(KRURLRef url, KROptionFlags,
                                                                                     kr::Ref<const RZError>* error) {
  kr::Ref<KRStringRef> path = url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
  // Stands when there is no URL or the URL yields no file-system path, so both end as an
  // invalid-argument error without an open being tried.
  int status = EINVAL;
  std::vector<uint8_t> bytes;
  if (path) {
    // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts while
    // the file is open.
    const int fd = ::open(std::string(kr::utf8(path.get())).c_str(), O_RDONLY | O_CLOEXEC);
    status = fd < 0 ? errno : kr::readDescriptorBounded(fd, kMaxPropertyListFileSize, bytes);
    if (fd >= 0) ::close(fd);
  }
  // The status is a Linux errno value and is converted before it goes into the error. The URL is
  // attached only if there is one, as the dictionary's callbacks would retain a null value.
  if (status != 0) {
    if (error) {
      const void* keys[] = {RZURLErrorKey};
      const void* values[] = {url};
      kr::Ref<KRDictionaryRef> info =
          url ? kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                             &kKRTypeDictionaryValueCallBacks))
              : nullptr;
      *error = _QBMakeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(status), info.get());
    }
    return nullptr;
  }
  // KRDataCreate copies the bytes, so the list does not depend on the vector, which goes away on
  // return.
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  return lazyPropertyListWithPropertyListData(data.get());
}

// Same result as the longer form, with the outcome logged instead of handed back. Success means
// only that the bytes were read.
_QBLazyPropertyList::ListRef _QBLazyPropertyList::lazyPropertyListWithPropertyListURL(KRURLRef url) {
  kr::Ref<const RZError> error;
  ListRef list = lazyPropertyListWithPropertyListURL(url, 0, &error);
  if (list)
    QB_LOG_DEBUG(_QBDefaultLog(), "Loaded plist data at %{private}@ (don't know if valid yet)", url);
  else
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to load plist data from %{private}@: %{public}@", url, error.get());
  return list;
}

// A null database, a unit of 0 and a unit without data all give the shared empty list, so the
// result is not null, unlike a failed load from a URL. The bytes are not copied here; detach()
// does that when the list must outlive the store's memory.
_QBLazyPropertyList::ListRef _QBLazyPropertyList::lazyPropertyListWithDatabase(_QBDatabase* db, QBPlistID unit) {
  kr::Ref<KRDataRef> data = db && unit ? kr::adopt(_QBPlistGet(db, unit)) : nullptr;
  if (!data) return ListRef(_QBEmptyPropertyList::sharedInstance());
  return _QBDataBackedPropertyList::initWithPropertyListData(data.get());
}

_QBLazyPropertyList::ListRef _QBLazyPropertyList::lazyPropertyListWithContext(QBContext* context, QBPlistID unit) {
  return lazyPropertyListWithDatabase(context ? context->db.get() : nullptr, unit);
}

// Null means that the backing could not give a dictionary, which differs from an empty one: the
// empty list returns an empty dictionary, unparsable data returns null.
kr::Ref<KRDictionaryRef> _QBLazyPropertyList::propertyList() const {
  kr::Ref<KRDictionaryRef> dictionary;
  return _getPropertyList(&dictionary) ? dictionary : nullptr;
}

kr::Ref<const kr::Object> _QBLazyPropertyList::objectForKey(KRStringRef key, const RZClass* cls) const {
  return objectForKeyCheckingKeyClassCheckingValueClass(key, cls, nullptr);
}

kr::Ref<const kr::Object> _QBLazyPropertyList::objectForKey(KRStringRef key, const RZClass* cls,
                                                            const RZClass* valuesOfClass) const {
  return objectForKeyCheckingKeyClassCheckingValueClass(key, cls, valuesOfClass);
}

// Each typed lookup ends here. A missing value and one of the wrong class both give null, so a
// caller that names a class may cast the result without a check. A null class accepts anything.
// The element class does not reject a container but thins it out.
kr::Ref<const kr::Object> _QBLazyPropertyList::objectForKeyCheckingKeyClassCheckingValueClass(
    KRStringRef key, const RZClass* valueClass, const RZClass* elementClass) const {
  QB_REQUIRE_PARAMETER(key != nullptr, "key != nil", kSourceFile);
  kr::Ref<const kr::Object> value;
  // The second test covers a backing that reports success without setting a value.
  if (!_getValueForPropertyListKey(&value, key) || !value) return nullptr;
  if (valueClass && !rz::isKindOf(value.get(), valueClass)) return nullptr;
  if (elementClass) return Quaybell::PropertyLists::filterValueFromPropertyList(value.get(), elementClass);
  return value;
}

// Looks the keys up one by one, leaving out those without a value. Asked for "A", "B" and the
// number 7 where only "A" is present, it returns a dictionary with "A" alone. Backings that can
// fetch many values at once override this.
kr::Ref<KRDictionaryRef> _QBLazyPropertyList::uncheckedObjectsForKeys(KRSetRef keys) const {
  QB_REQUIRE_PARAMETER(keys != nullptr, "keys != nil", kSourceFile);
  std::vector<const void*> requested(size_t(KRSetGetCount(keys)));
  if (!requested.empty()) KRSetGetValues(keys, requested.data());
  kr::Ref<KRMutableDictionaryRef> values = kr::adopt(KRDictionaryCreateMutable(
      nullptr, KRIndex(requested.size()), &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const void* key : requested) {
    // A set can hold any object, and the cast below is valid only for strings.
    if (KRGetTypeID(key) != KRStringGetTypeID()) continue;
    if (kr::Ref<const kr::Object> value = objectForKey(static_cast<KRStringRef>(key), nullptr))
      KRDictionarySetValue(values.get(), key, value.get());
  }
  return immutableCopy(values.get());
}

// Passes on the full set of requested keys along with the values found, so a key without a value
// is in the first and not in the second. The fetch uses whichever uncheckedObjectsForKeys the
// backing provides.
kr::Ref<const QBBundleInfoCachedValues> _QBLazyPropertyList::objectsForKeys(KRSetRef keys) const {
  kr::Ref<KRDictionaryRef> values = uncheckedObjectsForKeys(keys);
  return QBBundleInfoCachedValues::_initWithKeys(keys, values.get());
}

// The base class has no storage, so both primitives fail here and a subclass must override them to
// answer anything.
bool _QBLazyPropertyList::_getPropertyList(kr::Ref<KRDictionaryRef>*) const { return false; }

bool _QBLazyPropertyList::_getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef) const {
  if (outValue) outValue->reset();
  return false;
}

// Writes nothing, and initWithCoder below reads nothing; the two must stay in step.
void _QBLazyPropertyList::encodeWithCoder(RZCoder&) const {}

kr::Ref<const _QBLazyPropertyList> _QBLazyPropertyList::initWithCoder(RZCoder&) {
  return kr::Ref<const _QBLazyPropertyList>::adopt(new _QBLazyPropertyList());
}

// The pointer is borrowed: the shared instance keeps its own reference, and a caller must not
// release it.
const _QBLazyPropertyList* _QBLazyPropertyListGetSharedEmptyPropertyList(void) {
  return _QBEmptyPropertyList::sharedInstance();
}

namespace Quaybell::PropertyLists {

// Keeps the elements of elementClass in an array, in order, or the entries of a dictionary whose
// values are of that class. With strings wanted, ["a", 5, "b"] becomes ["a", "b"] and [5] becomes
// an empty array, not null. Only the top level is tested, so nested containers are kept or dropped
// whole.
kr::Ref<const kr::Object> filterValueFromPropertyList(const kr::Object* value, const RZClass* elementClass) {
  if (!value) return nullptr;
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRArrayGetTypeID()) {
    auto* array = rz::handle<KRArrayRef>(value);
    // Holds borrowed pointers, which stay valid because the source array keeps its elements. The
    // new array retains them through its callbacks.
    std::vector<const void*> kept;
    for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
      const void* element = KRArrayGetValueAtIndex(array, i);
      if (rz::isKindOf(static_cast<const kr::Object*>(element), elementClass)) kept.push_back(element);
    }
    return owned(KRArrayCreate(nullptr, kept.data(), KRIndex(kept.size()), &kKRTypeArrayCallBacks));
  }
  if (type == KRDictionaryGetTypeID()) {
    auto* dictionary = rz::handle<KRDictionaryRef>(value);
    kr::Ref<KRMutableDictionaryRef> kept = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionaryApplyBlock(dictionary, [&](const void* key, const void* element) {
      if (rz::isKindOf(static_cast<const kr::Object*>(element), elementClass))
        KRDictionarySetValue(kept.get(), key, element);
      return true;
    });
    return owned(KRDictionaryCreateCopy(nullptr, kept.get()));
  }
  // A value that is no container comes back as it is, even if it is not of elementClass; checking
  // its own class is the caller's part.
  return kr::Ref<const kr::Object>(value);
}

}  // namespace Quaybell::PropertyLists

// ---- The empty list ----------------------------------------------------------

const _QBEmptyPropertyList* _QBEmptyPropertyList::sharedInstance() {
  // constinit has the holder ready before any dynamic initializer runs, so the list can be asked
  // for during start-up too. The object itself is made by the lambda on demand.
  constinit static Quaybell::Immortal<kr::Ref<const _QBEmptyPropertyList>> shared(
      [] { return kr::Ref<const _QBEmptyPropertyList>::adopt(new _QBEmptyPropertyList()); });
  return shared.get().get();
}

// Succeeds with an empty dictionary, since having no entries is a valid state. A plug-in list
// therefore counts an empty Info list as present and does not fall back to the SDK list alone.
bool _QBEmptyPropertyList::_getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const {
  if (outDictionary) *outDictionary = emptyDictionary();
  return true;
}

bool _QBEmptyPropertyList::_getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef) const {
  if (outValue) outValue->reset();
  return false;
}

// Does not look at the keys, so even a null set gives an empty dictionary here, where the base
// class would reject it.
kr::Ref<KRDictionaryRef> _QBEmptyPropertyList::uncheckedObjectsForKeys(KRSetRef) const { return emptyDictionary(); }

// Decoding yields the shared instance, so there is no second empty list to compare against.
kr::Ref<const _QBEmptyPropertyList> _QBEmptyPropertyList::initWithCoder(RZCoder&) {
  return kr::Ref<const _QBEmptyPropertyList>(sharedInstance());
}

// ---- Lists over a dictionary --------------------------------------------------

kr::Ref<const _QBDictionaryBackedPropertyList> _QBDictionaryBackedPropertyList::initWithPropertyList(
    KRDictionaryRef dictionary) {
  // The copy keeps later changes to a caller's mutable dictionary out of the list. Null is stored
  // as null and makes both primitives fail.
  kr::Ref<KRDictionaryRef> copy = dictionary ? kr::adopt(KRDictionaryCreateCopy(nullptr, dictionary)) : nullptr;
  return kr::Ref<const _QBDictionaryBackedPropertyList>::adopt(new _QBDictionaryBackedPropertyList(std::move(copy)));
}

bool _QBDictionaryBackedPropertyList::_getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const {
  if (!plist_) return false;
  if (outDictionary) *outDictionary = plist_;
  return true;
}

bool _QBDictionaryBackedPropertyList::_getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue,
                                                                  KRStringRef key) const {
  const void* value = plist_ && key ? KRDictionaryGetValue(plist_.get(), key) : nullptr;
  // The dictionary only lends the value, so this reference retains it rather than adopting it.
  if (outValue) *outValue = kr::Ref<const kr::Object>(static_cast<const kr::Object*>(value));
  return value != nullptr;
}

void _QBDictionaryBackedPropertyList::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(plist_.get()), KRSTR("plist"));
}

// Only string keys and property-list classes are accepted from the archive. If nothing is decoded,
// the result is a list without a dictionary, not a null list.
kr::Ref<const _QBDictionaryBackedPropertyList> _QBDictionaryBackedPropertyList::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> plist =
      qb_decodeDictionaryWithKeysOfClass(coder, RZClass::string(), ZRZGetPropertyListClasses(), KRSTR("plist"));
  return initWithPropertyList(rz::handle<KRDictionaryRef>(plist.get()));
}

// ---- Lists over stored data ------------------------------------------------------

_QBDataBackedPropertyList::_QBDataBackedPropertyList(kr::Ref<KRDataRef> data, kr::Ref<_QBPlistHint> hint) noexcept
    : rawPlistData_(std::move(data)), plistHint_(std::move(hint)) {}

_QBDataBackedPropertyList::~_QBDataBackedPropertyList() = default;

// Shares the caller's data object without copying its bytes. The hint starts out null and is made
// by the first lookup.
kr::Ref<const _QBDataBackedPropertyList> _QBDataBackedPropertyList::initWithPropertyListData(KRDataRef data) {
  return kr::Ref<const _QBDataBackedPropertyList>::adopt(
      new _QBDataBackedPropertyList(kr::Ref<KRDataRef>(data), nullptr));
}

// The lock is needed because detach() replaces the member. The returned reference keeps the bytes
// alive even if that happens right afterwards.
kr::Ref<KRDataRef> _QBDataBackedPropertyList::rawPlistData() const {
  std::lock_guard<Quaybell::unfair_lock_mutex> guard(lock_);
  return rawPlistData_;
}

// Call with lock_ held: this may write plistHint_ and takes no lock itself, and locking again here
// would hang because the lock is not recursive. The pointer is borrowed from the member.
_QBPlistHint* _QBDataBackedPropertyList::_plistHint() const {
  if (!plistHint_ && rawPlistData_) plistHint_ = kr::Ref<_QBPlistHint>::adopt(_QBPlistDataGetHint(rawPlistData_.get()));
  return plistHint_.get();
}

// Asks for the dictionary anew on each call, since the list itself keeps only the bytes and the
// hint. On failure outDictionary is left untouched.
bool _QBDataBackedPropertyList::_getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const {
  std::lock_guard<Quaybell::unfair_lock_mutex> guard(lock_);
  kr::Ref<KRDictionaryRef> dictionary = kr::adopt(_QBPlistDataGetDictionary(rawPlistData_.get(), _plistHint()));
  if (!dictionary) return false;
  if (outDictionary) *outDictionary = std::move(dictionary);
  return true;
}

bool _QBDataBackedPropertyList::_getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue,
                                                            KRStringRef key) const {
  std::lock_guard<Quaybell::unfair_lock_mutex> guard(lock_);
  kr::Ref<const kr::Object> value = owned(_QBPlistDataGetValueForKey(rawPlistData_.get(), key, _plistHint()));
  // Must be worked out before the move below, which empties value.
  const bool found = value != nullptr;
  if (outValue) *outValue = std::move(value);
  return found;
}

// Fetches all keys in one call under one lock, instead of locking once for each key as the base
// version would. The braces end the lock before the copy, which touches only a local.
kr::Ref<KRDictionaryRef> _QBDataBackedPropertyList::uncheckedObjectsForKeys(KRSetRef keys) const {
  QB_REQUIRE_PARAMETER(keys != nullptr, "keys != nil", kSourceFile);
  kr::Ref<KRDictionaryRef> values;
  {
    std::lock_guard<Quaybell::unfair_lock_mutex> guard(lock_);
    values = kr::adopt(_QBPlistDataGetValuesForKeys(rawPlistData_.get(), keys, _plistHint()));
  }
  return immutableCopy(values.get());
}

// Brings the bytes into memory ahead of the first lookup. The lock is held throughout so that
// detach() cannot drop the bytes while they are read, which means that lookups on this list wait
// meanwhile.
void _QBDataBackedPropertyList::prewarm() const {
  std::lock_guard<Quaybell::unfair_lock_mutex> guard(lock_);
  const KRIndex length = rawPlistData_ ? KRDataGetLength(rawPlistData_.get()) : 0;
  if (length <= 0) return;
  const uint8_t* bytes = KRDataGetBytePtr(rawPlistData_.get());
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // The advice takes whole pages: from the page that holds the first byte.
  const uintptr_t start = reinterpret_cast<uintptr_t>(bytes) & ~(page - 1);
  // The end needs no rounding, as madvise demands alignment of the start only. With 4096-byte
  // pages, bytes at 0x10F80 give a start of 0x10000, and the length grows by the 0xF80 bytes in
  // front.
  const uintptr_t end = reinterpret_cast<uintptr_t>(bytes) + uintptr_t(length);
  // A refusal is only logged, because the advice is optional and the reads below load pages by
  // themselves.
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_WILLNEED) != 0)
    QB_LOG_ERROR(_QBDefaultLog(), "could not prewarm data backed property list: %d", RZPOSIXErrorFromLinuxErrno(errno));
  uint8_t sum = 0;
  // Reads one byte per page-sized step: 10000 bytes with 4096-byte pages are read at 0, 4096 and
  // 8192. The volatile access stops the compiler from removing reads whose result is unused.
  for (KRIndex offset = 0; offset < length; offset += KRIndex(page))
    sum ^= *static_cast<const volatile uint8_t*>(bytes + offset);
  (void)sum;
}

// Replaces the data with a private copy, so the list no longer relies on memory that the store
// owns. The contents are equal and the hint is kept. References handed out earlier by
// rawPlistData() still hold the old object.
void _QBDataBackedPropertyList::detach() const {
  std::lock_guard<Quaybell::unfair_lock_mutex> guard(lock_);
  rawPlistData_ = privateCopy(rawPlistData_.get());
}

// The copy gets its own bytes and its own hint, so the two lists share no state and no lock.
// Without a hint so far, the copy makes one on its first lookup.
kr::Ref<const RZObject> _QBDataBackedPropertyList::copy() const {
  std::lock_guard<Quaybell::unfair_lock_mutex> guard(lock_);
  kr::Ref<_QBPlistHint> hint = plistHint_ ? plistHint_->copyHint() : nullptr;
  return kr::Ref<const _QBDataBackedPropertyList>::adopt(
      new _QBDataBackedPropertyList(privateCopy(rawPlistData_.get()), std::move(hint)));
}

// Archives the raw bytes without parsing them. The lock keeps detach() from swapping them during
// the call.
void _QBDataBackedPropertyList::encodeWithCoder(RZCoder& coder) const {
  std::lock_guard<Quaybell::unfair_lock_mutex> guard(lock_);
  coder.encodeObject(rz::object(rawPlistData_.get()), KRSTR("plistData"));
}

kr::Ref<const _QBDataBackedPropertyList> _QBDataBackedPropertyList::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> data = qb_decodeObjectOfClass(coder, RZClass::data(), KRSTR("plistData"));
  return initWithPropertyListData(rz::handle<KRDataRef>(data.get()));
}

// ---- Lists over lists ------------------------------------------------------------

kr::Ref<const _QBAggregatePropertyList> _QBAggregatePropertyList::initWithLazyPropertyLists(KRArrayRef lists) {
  // Objects that are not lists are dropped, and the order is kept because it decides which list
  // wins. A null array gives an aggregate of no lists, so plists_ can be walked without a null
  // check.
  std::vector<const void*> kept;
  for (KRIndex i = 0, n = lists ? KRArrayGetCount(lists) : 0; i < n; ++i) {
    const void* list = KRArrayGetValueAtIndex(lists, i);
    if (rz::cast<_QBLazyPropertyList>(static_cast<const kr::Object*>(list))) kept.push_back(list);
  }
  kr::Ref<KRArrayRef> copy = kr::adopt(KRArrayCreate(nullptr, kept.data(), KRIndex(kept.size()), &kKRTypeArrayCallBacks));
  return kr::Ref<const _QBAggregatePropertyList>::adopt(new _QBAggregatePropertyList(std::move(copy)));
}

// Visits the lists in order until the visitor returns false. The unchecked cast relies on
// initWithLazyPropertyLists having let only lists through.
template <class Visit>
void _QBAggregatePropertyList::forEachList(Visit&& visit) const {
  for (KRIndex i = 0, n = KRArrayGetCount(plists_.get()); i < n; ++i) {
    const auto* list = static_cast<const _QBLazyPropertyList*>(
        static_cast<const kr::Object*>(KRArrayGetValueAtIndex(plists_.get(), i)));
    if (!visit(*list)) return;
  }
}

bool _QBAggregatePropertyList::_getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const {
  // The first list that holds a key gives its value, as objectForKey does:
  // the whole dictionary and a single lookup never disagree.
  kr::Ref<KRMutableDictionaryRef> merged = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  forEachList([&](const _QBLazyPropertyList& list) {
    if (kr::Ref<KRDictionaryRef> entries = list.propertyList())
      KRDictionaryApplyBlock(entries.get(), [&](const void* key, const void* value) {
        // Overwriting would let the last list win. With {A:1, B:2} before {B:3, C:4} the result is
        // {A:1, B:2, C:4}.
        if (!KRDictionaryContainsKey(merged.get(), key)) KRDictionarySetValue(merged.get(), key, value);
        return true;
      });
    return true;
  });
  if (outDictionary) *outDictionary = immutableCopy(merged.get());
  // Succeeds even if no list gave a dictionary; the result is then empty.
  return true;
}

bool _QBAggregatePropertyList::_getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue,
                                                           KRStringRef key) const {
  kr::Ref<const kr::Object> value;
  forEachList([&](const _QBLazyPropertyList& list) {
    value = list.objectForKey(key, nullptr);
    // Goes on only while nothing is found, so lists after the first match are not asked and their
    // data is not parsed.
    return !value;
  });
  const bool found = value != nullptr;
  if (outValue) *outValue = std::move(value);
  return found;
}

void _QBAggregatePropertyList::prewarm() const {
  forEachList([](const _QBLazyPropertyList& list) {
    list.prewarm();
    return true;
  });
}

void _QBAggregatePropertyList::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(plists_.get()), KRSTR("plists"));
}

// The decoded array passes through the same filter as any other, and a missing one gives an
// aggregate of no lists.
kr::Ref<const _QBAggregatePropertyList> _QBAggregatePropertyList::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> lists =
      qb_decodeArrayWithValuesOfClass(coder, _QBLazyPropertyList::staticClass(), KRSTR("plists"));
  return initWithLazyPropertyLists(rz::handle<KRArrayRef>(lists.get()));
}

// ---- A plug-in's merged list -------------------------------------------------------

kr::Ref<const _QBPlugInPropertyList> _QBPlugInPropertyList::initWithInfoPlistSDKPlist(
    const _QBLazyPropertyList* infoPlist, const _QBLazyPropertyList* sdkPlist) {
  // Either list may be null, and nothing is merged until the first lookup.
  return kr::Ref<const _QBPlugInPropertyList>::adopt(
      new _QBPlugInPropertyList(ListRef(infoPlist), ListRef(sdkPlist)));
}

// Merges once and keeps the result. The lock is held over the whole merge, so threads arriving
// together wait for one merge instead of each doing their own. The source lists take their own
// locks inside it, so code holding one of those must not call back into this method.
bool _QBPlugInPropertyList::_getPropertyList(kr::Ref<KRDictionaryRef>* outDictionary) const {
  kr::Ref<KRDictionaryRef> merged;
  {
    std::lock_guard<Quaybell::unfair_lock_mutex> guard(mergeLock_);
    if (!mergedPlist_) {
      kr::Ref<KRDictionaryRef> info = infoPlist_ ? infoPlist_->propertyList() : nullptr;
      kr::Ref<KRDictionaryRef> sdk = sdkPlist_ ? sdkPlist_->propertyList() : nullptr;
      // Nothing to merge yet: tried again next time.
      if (!info && !sdk) return false;
      // With only the SDK list, its dictionary is used as it is. With an Info list the resolver
      // runs even if sdk is null, and a null result from it is kept as an empty dictionary.
      if (!info)
        mergedPlist_ = immutableCopy(sdk.get());
      else
        mergedPlist_ = immutableCopy(qb_resolveHookwellInfoPlistWithDictionary(info.get(), sdk.get()).get());
    }
    merged = mergedPlist_;
  }
  if (outDictionary) *outDictionary = std::move(merged);
  return true;
}

bool _QBPlugInPropertyList::_getValueForPropertyListKey(kr::Ref<const kr::Object>* outValue, KRStringRef key) const {
  kr::Ref<KRDictionaryRef> merged;
  const void* value = key && _getPropertyList(&merged) ? KRDictionaryGetValue(merged.get(), key) : nullptr;
  // Retains the value while merged still holds the dictionary that lends it.
  if (outValue) *outValue = kr::Ref<const kr::Object>(static_cast<const kr::Object*>(value));
  return value != nullptr;
}

// Archives the two sources and not the merged dictionary, so a decoded list merges again on its
// first lookup.
void _QBPlugInPropertyList::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(infoPlist_.get(), KRSTR("infoPlist"));
  coder.encodeObject(sdkPlist_.get(), KRSTR("sdkPlist"));
}

// A source that is missing from the archive becomes null, which the merge treats as absent.
kr::Ref<const _QBPlugInPropertyList> _QBPlugInPropertyList::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> info = qb_decodeObjectOfClass(coder, _QBLazyPropertyList::staticClass(), KRSTR("infoPlist"));
  kr::Ref<const kr::Object> sdk = qb_decodeObjectOfClass(coder, _QBLazyPropertyList::staticClass(), KRSTR("sdkPlist"));
  return initWithInfoPlistSDKPlist(rz::cast<_QBLazyPropertyList>(info.get()), rz::cast<_QBLazyPropertyList>(sdk.get()));
}
