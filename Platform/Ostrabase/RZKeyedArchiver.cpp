// Writing keyed archives: the object table, class names and keyed values.
#include "Ostrabase/RZKeyedArchiver.h"

#include "Ostrabase/RZKeyedUnarchiver.h"

#include "RZArchiveFormat.h"
#include "RZInternal.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Flattens an object graph into a table in which objects refer to each other by index, then writes
// the table as one container. Each encode call stores its value in the innermost open dictionary;
// encodeObject goes through State::reference, which gives a new object a table slot, opens a
// dictionary for it and lets it encode itself through the same coder. An object met again yields
// its earlier index, so sharing survives. The first error sticks and makes finishEncoding return
// null. Encoding must come before finishEncoding, which closes the archiver.
const KRStringRef RZKeyedArchiveRootObjectKey = KRSTR("root");

RZ_REGISTER_CLASS(RZKeyedArchiver, RZCoder);

namespace {

using kr::Ref;

Ref<KRNumberRef> integer(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

Ref<KRMutableArrayRef> newArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }

// Setting a key again replaces its value, so the last encode call for a key wins.
void put(KRMutableDictionaryRef dict, KRStringRef key, const void* value) { KRDictionarySetValue(dict, key, value); }

}  // namespace

// Working data of one archiver, shared by the public encode methods and the recursive writing of
// the graph.
struct RZKeyedArchiver::State {
  bool secure;
  bool finished = false;
  // The number of entries currently being written inside one another.
  int depth = 0;
  Ref<KRMutableArrayRef> objects = newArray();
  Ref<KRMutableArrayRef> classNames = newArray();
  // Positions in classNames. They start at 0, as that list has no null entry in front.
  std::unordered_map<const RZClass*, int64_t> classIndex;
  // Objects written so far, by address. They are retained until the archiver
  // goes, so that no address can be reused by another object meanwhile.
  std::unordered_map<const kr::Object*, int64_t> written;
  std::vector<Ref<const kr::Object>> retained;
  // Indexes whose entries are begun but not complete. Meeting one of them again means a cycle,
  // whereas meeting a completed one is plain sharing.
  std::unordered_set<int64_t> inProgress;
  Ref<KRMutableDictionaryRef> top = newDictionary();
  // The pointers are not retained here: top is held by its own field, and each nested dictionary
  // by a local in reference until it is popped.
  std::vector<KRMutableDictionaryRef> containers;  // the keyed values being written; [0] is top
  Ref<const RZError> error;
  Ref<KRDataRef> result;

  explicit State(bool secure) : secure(secure) {
    // Slot 0 is taken by the null entry, so real objects start at 1 and index 0 can stand for
    // null.
    KRArrayAppendValue(objects, rz::archive::nullEntry());
    containers.push_back(top);
  }

  bool failed() const { return error.get() != nullptr; }

  void fail(std::string message) {
    // Later failures are often consequences of the first, so the first one is kept.
    if (!error) error = RZError::errorWithDomain(RZMochrelErrorDomain, RZCoderInvalidValueError, message);
  }

  int64_t indexOfClass(const RZClass* cls) {
    // The count is taken before the append, so it is the index the new name will get. If the class
    // is known, emplace changes nothing and the old index is returned.
    auto [it, added] = classIndex.emplace(cls, KRArrayGetCount(classNames));
    if (added) KRArrayAppendValue(classNames, cls->nameString());
    return it->second;
  }

  void remember(const kr::Object* obj, int64_t index) {
    written.emplace(obj, index);
    retained.emplace_back(obj);
  }

  // The index of obj's entry, writing it first when it is new; 0 for null and
  // after a failure. An RZObject is asked once for its replacement (the
  // replacement itself is not asked again).
  int64_t reference(RZKeyedArchiver& coder, const kr::Object* obj, bool replace = true);
  Ref<KRMutableArrayRef> references(RZKeyedArchiver& coder, const void* const* values, KRIndex count);
  void writeValue(RZKeyedArchiver& coder, KRMutableDictionaryRef entry, const kr::Object* obj, const RZClass* cls);
};

Ref<KRMutableArrayRef> RZKeyedArchiver::State::references(RZKeyedArchiver& coder, const void* const* values,
                                                          KRIndex count) {
  Ref<KRMutableArrayRef> list = newArray();
  // A failure ends the loop early and leaves a short list, which does no harm because a failed
  // archiver produces no data.
  for (KRIndex i = 0; i < count && !failed(); ++i)
    KRArrayAppendValue(list, integer(reference(coder, static_cast<const kr::Object*>(values[i]))));
  return list;
}

int64_t RZKeyedArchiver::State::reference(RZKeyedArchiver& coder, const kr::Object* obj, bool replace) {
  if (!obj || failed()) return 0;
  // The lookup goes by address, not equality: two equal strings at different addresses get two
  // entries.
  if (auto it = written.find(obj); it != written.end()) {
    // For A holding B holding A, A has index 1 and B index 2; the second visit to A finds 1 still
    // in progress.
    if (inProgress.count(it->second)) {
      fail("The object graph is cyclic: " + rz::detail::describe(obj) + " contains itself.");
      return 0;
    }
    return it->second;
  }
  const bool isObject = obj->typeID() == RZObject::staticTypeID();
  if (isObject && replace) {
    Ref<const kr::Object> replacement = static_cast<const RZObject*>(obj)->replacementObjectForCoder(coder);
    if (replacement.get() != obj) {
      // The original is mapped to its replacement's index, so later references to either one lead
      // to the same entry. A null replacement gives 0, and the original is then archived as null.
      int64_t index = reference(coder, replacement, false);
      remember(obj, index);
      return index;
    }
  }
  // An RZObject may name another class to be archived under; the secure-coding test below applies
  // to that class.
  const RZClass* cls = isObject ? static_cast<const RZObject*>(obj)->classForCoder() : rz::classOf(obj);
  if (!cls) {
    kr::Ref<KRStringRef> type = kr::adopt(KRCopyTypeIDDescription(obj->typeID()));
    fail("Objects of type " + std::string(kr::utf8(type)) + " cannot be archived.");
    return 0;
  }
  // Only RZObjects are asked; the other archivable types are written by writeValue and run no
  // encoding code of their own.
  if (isObject && secure && !cls->supportsSecureCoding()) {
    fail(std::string("The class ") + cls->name() + " does not support secure coding.");
    return 0;
  }
  // The limit is the unarchiver's own constant, and it also bounds the recursion here.
  if (depth >= RZKeyedUnarchiver::kMaxDepth) {
    fail("The object graph nests deeper than the archive allows.");
    return 0;
  }
  const int64_t index = KRArrayGetCount(objects);
  // The slot is reserved before the contents are visited, because they append entries of their
  // own. An array of two new strings gets 1 and the strings get 2 and 3.
  KRArrayAppendValue(objects, rz::archive::nullEntry());  // a placeholder until the entry is complete
  // This must precede the encoding of the contents, or a cycle back to obj would not be
  // recognized.
  remember(obj, index);
  inProgress.insert(index);
  ++depth;
  Ref<KRMutableDictionaryRef> entry = newDictionary();
  put(entry, rz::archive::classKey(), integer(indexOfClass(cls)));
  if (isObject) {
    Ref<KRMutableDictionaryRef> keys = newDictionary();
    // While this dictionary is last in containers, the encode calls made by encodeWithCoder land
    // in it and not in the parent's. The pop must match, or the parent's later values would go to
    // the wrong object.
    containers.push_back(keys);
    static_cast<const RZObject*>(obj)->encodeWithCoder(coder);
    containers.pop_back();
    put(entry, rz::archive::keysKey(), keys);
  } else {
    writeValue(coder, entry, obj, cls);
  }
  --depth;
  inProgress.erase(index);
  // The entry is complete now and takes the place of the placeholder at the same index.
  KRArraySetValueAtIndex(objects, index, entry);
  return index;
}

// Fills in the value of a non-RZObject. Simple values are stored in the entry itself, while
// collections hold lists of table indexes, which leads back into reference for each element.
void RZKeyedArchiver::State::writeValue(RZKeyedArchiver& coder, KRMutableDictionaryRef entry, const kr::Object* obj,
                                        const RZClass* cls) {
  using rz::handle;
  auto is = [cls](const RZClass* base) { return cls->isSubclassOfClass(base); };
  if (is(RZClass::string())) {
    // The copy fixes the text as it is now, so a mutable string changed before finishEncoding does
    // not alter the archive. Data is treated the same way below.
    put(entry, rz::archive::valueKey(), kr::adopt(KRStringCreateCopy(nullptr, handle<KRStringRef>(obj))));
  } else if (is(RZClass::number())) {
    put(entry, rz::archive::valueKey(), obj);
  } else if (is(RZClass::data())) {
    put(entry, rz::archive::valueKey(), kr::adopt(KRDataCreateCopy(nullptr, handle<KRDataRef>(obj))));
  } else if (is(RZClass::date())) {
    // A date is stored as a plain double; the class index in the entry is what tells it from a
    // number.
    double at = KRDateGetAbsoluteTime(handle<KRDateRef>(obj));
    put(entry, rz::archive::valueKey(), kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &at)));
  } else if (is(RZClass::url())) {
    auto url = handle<KRURLRef>(obj);
    put(entry, rz::archive::valueKey(), KRURLGetString(url));
    // The base is a URL object with an entry of its own, so URLs sharing one base object share
    // that entry. Without a base the key is left out.
    if (KRURLRef base = KRURLGetBaseURL(url)) put(entry, rz::archive::baseKey(), integer(reference(coder, rz::object(base))));
  } else if (is(RZClass::uuid())) {
    KRUUIDBytes bytes = KRUUIDGetUUIDBytes(handle<KRUUIDRef>(obj));
    put(entry, rz::archive::valueKey(), kr::adopt(KRDataCreate(nullptr, &bytes.byte0, sizeof bytes)));
  } else if (is(RZClass::array())) {
    auto array = handle<KRArrayRef>(obj);
    std::vector<const void*> values(static_cast<size_t>(KRArrayGetCount(array)));
    KRArrayGetValues(array, KRRangeMake(0, KRArrayGetCount(array)), values.data());
    put(entry, rz::archive::valueKey(), references(coder, values.data(), KRArrayGetCount(array)));
  } else if (is(RZClass::set())) {
    auto set = handle<KRSetRef>(obj);
    std::vector<const void*> values(static_cast<size_t>(KRSetGetCount(set)));
    KRSetGetValues(set, values.data());
    // The elements follow the order in which the set hands them out, which carries no meaning,
    // unlike that of arrays and ordered sets.
    put(entry, rz::archive::valueKey(), references(coder, values.data(), KRSetGetCount(set)));
  } else if (is(RZClass::orderedSet())) {
    auto set = handle<KROrderedSetRef>(obj);
    std::vector<const void*> values(static_cast<size_t>(KROrderedSetGetCount(set)));
    KROrderedSetGetValues(set, values.data());
    put(entry, rz::archive::valueKey(), references(coder, values.data(), KROrderedSetGetCount(set)));
  } else if (is(RZClass::dictionary())) {
    auto dict = handle<KRDictionaryRef>(obj);
    KRIndex count = KRDictionaryGetCount(dict);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    // Two parallel lists: the key at position i belongs to the value at position i. All keys are
    // written first, so two pairs of new strings in dictionary 1 give keys [2, 3] and values [4,
    // 5].
    put(entry, rz::archive::dictionaryKeysKey(), references(coder, keys.data(), count));
    put(entry, rz::archive::valueKey(), references(coder, values.data(), count));
  }
  // RZNull: the class alone says it all.
}

// ---- RZKeyedArchiver ------------------------------------------------------------------

RZKeyedArchiver::RZKeyedArchiver(bool requiresSecureCoding) : state_(std::make_unique<State>(requiresSecureCoding)) {}

// Defined here because destroying the State needs its complete type, which is known only in this
// file.
RZKeyedArchiver::~RZKeyedArchiver() = default;

kr::Ref<RZKeyedArchiver> RZKeyedArchiver::initRequiringSecureCoding(bool requiresSecureCoding) {
  return kr::Ref<RZKeyedArchiver>::adopt(new RZKeyedArchiver(requiresSecureCoding));
}

// Archives one object in a single call. On failure it returns null and sets error if one was
// passed; on success error is left untouched.
kr::Ref<KRDataRef> RZKeyedArchiver::archivedDataWithRootObject(const kr::Object* root, bool requiresSecureCoding,
                                                               kr::Ref<const RZError>* error) {
  kr::Ref<RZKeyedArchiver> archiver = initRequiringSecureCoding(requiresSecureCoding);
  archiver->encodeRootObject(root);
  kr::Ref<KRDataRef> data = archiver->finishEncoding();
  // The archiver owns its error and goes away on return, so the caller gets a reference of its
  // own.
  if (!data && error) *error = kr::Ref<const RZError>(archiver->error());
  return data;
}

bool RZKeyedArchiver::requiresSecureCoding() const noexcept { return state_->secure; }

const RZError* RZKeyedArchiver::error() const noexcept { return state_->error.get(); }

// Lets encoding code report a failure of its own. As in State::fail, an earlier error is kept.
void RZKeyedArchiver::failWithError(const RZError* error) {
  if (!error) rz::detail::programmingError(__func__, "an error is required");
  if (!state_->error) state_->error = Ref<const RZError>(error);
}

namespace {
// The caller passes its own name, so that the report names the encode method that was misused.
void checkWritable(bool finished, KRStringRef key, const char* function) {
  if (finished) rz::detail::programmingError(function, "the archiver has finished encoding");
  if (!key) rz::detail::programmingError(function, "a key is required");
}
}  // namespace

void RZKeyedArchiver::encodeObject(const kr::Object* obj, KRStringRef key) {
  checkWritable(state_->finished, key, __func__);
  if (state_->failed()) return;
  // Fetched before reference runs, which pushes and pops containers while it writes obj.
  KRMutableDictionaryRef container = state_->containers.back();
  Ref<KRNumberRef> index = integer(state_->reference(*this, obj));
  const void* ref = index.get();
  // The index is wrapped in a one-element array to tell it from a number: a reference to object 3
  // is stored as [3], while encodeInt64 of 3 stores a bare 3.
  put(container, key, kr::adopt(KRArrayCreate(nullptr, &ref, 1, &kKRTypeArrayCallBacks)));
}

void RZKeyedArchiver::encodeBool(bool value, KRStringRef key) {
  checkWritable(state_->finished, key, __func__);
  put(state_->containers.back(), key, value ? kKRBooleanTrue : kKRBooleanFalse);
}

// Stored as a 64-bit integer, so the archive does not record the narrower width.
void RZKeyedArchiver::encodeInt32(int32_t value, KRStringRef key) { encodeInt64(value, key); }

void RZKeyedArchiver::encodeInt64(int64_t value, KRStringRef key) {
  checkWritable(state_->finished, key, __func__);
  put(state_->containers.back(), key, integer(value));
}

void RZKeyedArchiver::encodeDouble(double value, KRStringRef key) {
  checkWritable(state_->finished, key, __func__);
  put(state_->containers.back(), key, kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &value)));
}

void RZKeyedArchiver::encodeBytes(const uint8_t* bytes, size_t length, KRStringRef key) {
  checkWritable(state_->finished, key, __func__);
  put(state_->containers.back(), key, kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(length))));
}

kr::Ref<KRDataRef> RZKeyedArchiver::finishEncoding() {
  State& s = *state_;
  // Repeated calls return the first outcome, which is null if encoding or writing failed.
  if (s.finished) return s.result;
  // Set before the failure test, so that a failed archiver also refuses further encode calls.
  s.finished = true;
  if (s.failed()) return nullptr;
  Ref<KRMutableDictionaryRef> tree = newDictionary();
  put(tree, rz::archive::archiverKey(), rz::archive::archiverName());
  put(tree, rz::archive::versionKey(), integer(rz::archive::kVersion));
  put(tree, rz::archive::classesKey(), s.classNames);
  put(tree, rz::archive::objectsKey(), s.objects);
  put(tree, rz::archive::topKey(), s.top);
  std::string reason;
  s.result = rz::archive::writeContainer(tree, &reason);
  // A failure while writing is recorded like an encoding failure, so error() explains the null
  // result in both cases.
  if (!s.result) s.fail("The archive could not be written: " + reason);
  // The written objects are no longer needed.
  s.written.clear();
  // Cleared together with the address map: once the objects are released, their addresses may be
  // reused and the map could no longer be relied on.
  s.retained.clear();
  return s.result;
}
