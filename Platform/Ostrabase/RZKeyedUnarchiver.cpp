// Reading keyed archives securely.
//
// Every read is checked: an entry's class is looked up by name and compared
// with the allowed classes before anything is made; indices, types and counts
// come from the archive and are checked before use. Entries are decoded on
// demand and remembered, per set of allowed classes for collections (whose
// elements are checked with that set) and once for everything else, so each
// entry is made a bounded number of times. An entry being decoded is marked,
// and reaching it again is a cycle.
#include "Ostrabase/RZKeyedUnarchiver.h"

#include "Ostrabase/RZKeyedArchiver.h"
#include "RZArchiveFormat.h"
#include "RZInternal.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

// Turns a keyed archive back into objects by following entry indices through its object table.
// Construction checks the archive's frame and keeps the parsed tree in State. A decode call looks
// its key up in the innermost container and, for an object, passes the entry index to
// RZKeyedUnarchiverReader, which builds value classes itself and otherwise runs the class's
// decoder. That decoder calls back into the same unarchiver, now reading from its own entry's
// values. The first error stays in State, and after it, as after finishDecoding, reads return
// null, zero or false.
RZ_REGISTER_CLASS(RZKeyedUnarchiver, RZCoder);

namespace {

using kr::Ref;

// Thrown by a failure under RZDecodingFailurePolicy::raiseException and
// caught by the outermost decode call; it never leaves the unarchiver.
struct DecodingAbort {};

constexpr uint32_t kAnyClass = 0;  // the set ID of "every class with a decoder"

// A null value has no type, so a missing dictionary entry fails this test like one of the wrong
// type. Callers rely on that and do not test for absence separately.
bool isType(const void* value, KRTypeID type) {
  return value && static_cast<const kr::Object*>(value)->typeID() == type;
}

// An integer number of the archive (never a real or a boolean).
bool integerValue(const void* value, int64_t* out) {
  if (!isType(value, KRNumberGetTypeID())) return false;
  auto number = static_cast<KRNumberRef>(value);
  if (KRNumberIsFloatType(number)) return false;
  return KRNumberGetValue(number, kKRNumberSInt64Type, out) != 0;
}

std::string quoted(KRStringRef key) { return "\"" + std::string(kr::utf8(key)) + "\""; }

}  // namespace

// Everything one unarchiver remembers between calls. RZKeyedUnarchiverReader works on it by
// reference, so nested decode calls made by a class's decoder see the same stack, depth and error.
struct RZKeyedUnarchiver::State {
  Ref<KRDictionaryRef> tree;
  // Borrowed from tree, as are classNames and the container pointers; they stay valid only while
  // tree is held.
  KRArrayRef objects = nullptr;
  KRArrayRef classNames = nullptr;
  std::vector<KRDictionaryRef> containers;  // the keyed values being read; [0] is "$top"
  std::vector<std::vector<const RZClass*>> sets{{}};  // allowed-class sets by ID (sorted); 0 is "any"
  struct Slot {
    // Null while the entry is being decoded, and also when decoding ended without an object, so
    // inProgress is what tells a cycle from a null result.
    Ref<const kr::Object> object;
    bool inProgress = true;
  };
  std::unordered_map<uint64_t, Slot> decoded;  // by entry index << 32 | set ID
  // The number of entries being decoded right now. Above zero, a decode call comes from inside
  // another one, which decides both whether failWithError may throw and who catches.
  int depth = 0;
  bool secure = true;
  bool finished = false;
  RZDecodingFailurePolicy policy = RZDecodingFailurePolicy::setErrorAndReturn;
  Ref<const RZError> error;

  // Tested at the start of reads, so the first error or finishDecoding stops all later decoding
  // without further reports.
  bool usable() const { return !finished && !error; }

  // Gives equal sets the same ID, whatever their order, repeats or nulls: {B, A, A, null} becomes
  // the sorted {A, B}, and a later {A, B} finds the same ID. Remembered collections depend on
  // this, since the ID is part of their key.
  uint32_t setID(std::span<const RZClass* const> classes) {
    std::vector<const RZClass*> list;
    for (const RZClass* c : classes)
      if (c) list.push_back(c);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // The search starts at 1 because slot 0 is also an empty list but means "any". An empty
    // request therefore gets an ID of its own, which allows nothing.
    for (size_t i = 1; i < sets.size(); ++i)
      if (sets[i] == list) return static_cast<uint32_t>(i);
    sets.push_back(std::move(list));
    return static_cast<uint32_t>(sets.size() - 1);
  }

  // Judges the class named by the archive, before an object exists; objectAllowed judges the
  // finished object, whose class may differ.
  bool classAllowed(const RZClass* cls, uint32_t set) const {
    if (set == kAnyClass) return true;
    for (const RZClass* c : sets[set])
      if (cls->isSubclassOfClass(c)) return true;
    return false;
  }

  bool objectAllowed(const kr::Object* obj, uint32_t set) const {
    if (set == kAnyClass) return true;
    for (const RZClass* c : sets[set])
      if (rz::isKindOf(obj, c)) return true;
    return false;
  }

  std::string setNames(uint32_t set) const {
    std::string names;
    for (const RZClass* c : sets[set]) names += (names.empty() ? "" : ", ") + std::string(c->name());
    return names.empty() ? "(none)" : names;
  }

  // Looks only in the innermost container, so a decoder sees its own entry's keys and never those
  // of the object around it.
  const void* valueFor(KRStringRef key) const { return key ? KRDictionaryGetValue(containers.back(), key) : nullptr; }
};

// ---- Construction --------------------------------------------------------------------

RZKeyedUnarchiver::RZKeyedUnarchiver() : state_(std::make_unique<State>()) {}

RZKeyedUnarchiver::~RZKeyedUnarchiver() = default;

kr::Ref<RZKeyedUnarchiver> RZKeyedUnarchiver::initForReadingFromData(KRDataRef data,
                                                                     kr::Ref<const RZError>* error) {
  // Records why reading was refused, if the caller asked for it, and yields the null result to
  // return.
  auto refuse = [error](std::string why) -> kr::Ref<RZKeyedUnarchiver> {
    if (error) *error = RZError::errorWithDomain(RZMochrelErrorDomain, RZCoderReadCorruptError, why);
    return nullptr;
  };
  std::string reason;
  Ref<KRDictionaryRef> tree = rz::archive::readContainer(data, &reason);
  if (!tree) return refuse("The data is not a keyed archive: " + reason + ".");
  // Stays 0 unless the archive holds an integer version; the type is tested first, so a real or a
  // boolean in that place is refused as well.
  int64_t version = 0;
  const void* objects = KRDictionaryGetValue(tree, rz::archive::objectsKey());
  const void* classes = KRDictionaryGetValue(tree, rz::archive::classesKey());
  const void* top = KRDictionaryGetValue(tree, rz::archive::topKey());
  if (!KREqual(KRDictionaryGetValue(tree, rz::archive::archiverKey()), rz::archive::archiverName()))
    return refuse("The data is not a keyed archive: it names no archiver of this format.");
  if (!integerValue(KRDictionaryGetValue(tree, rz::archive::versionKey()), &version) ||
      version != rz::archive::kVersion)
    return refuse("The archive's format version is not supported.");
  if (!isType(objects, KRArrayGetTypeID()) || !isType(classes, KRArrayGetTypeID()) ||
      !isType(top, KRDictionaryGetTypeID()))
    return refuse("The archive lacks its object table, class table or top-level values.");
  auto u = kr::Ref<RZKeyedUnarchiver>::adopt(new RZKeyedUnarchiver());
  State& s = *u->state_;
  // Moving the reference hands over ownership without releasing the tree, so the table pointers
  // fetched above remain valid.
  s.tree = std::move(tree);
  s.objects = static_cast<KRArrayRef>(objects);
  s.classNames = static_cast<KRArrayRef>(classes);
  // The bottom of the container stack. It is never popped, so containers.back() always has
  // something to return.
  s.containers.push_back(static_cast<KRDictionaryRef>(top));
  return u;
}

kr::Ref<const kr::Object> RZKeyedUnarchiver::unarchivedObjectOfClasses(KRSetRef classes, KRDataRef data,
                                                                       kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<const kr::Object> result;
  if (kr::Ref<RZKeyedUnarchiver> u = initForReadingFromData(data, &failure)) {
    // A missing key decodes to null without an error, so absence of the root has to be tested
    // here. A root that is present but refers to the null entry gives null with no error.
    if (!u->containsValueForKey(RZKeyedArchiveRootObjectKey))
      u->failWithError(RZError::errorWithDomain(RZMochrelErrorDomain, RZCoderValueNotFoundError,
                                                "The archive holds no root object."));
    else
      result = u->decodeObjectOfClasses(classes, RZKeyedArchiveRootObjectKey);
    u->finishDecoding();
    // Takes its own reference to the error, because the unarchiver that holds it is released at
    // the end of this block.
    failure = kr::Ref<const RZError>(u->error());
  }
  if (failure) {
    if (error) *error = failure;
    return nullptr;
  }
  return result;
}

kr::Ref<const kr::Object> RZKeyedUnarchiver::unarchivedObjectOfClass(const RZClass* cls, KRDataRef data,
                                                                     kr::Ref<const RZError>* error) {
  return unarchivedObjectOfClasses(rz::classSet({cls}), data, error);
}

bool RZKeyedUnarchiver::requiresSecureCoding() const noexcept { return state_->secure; }
void RZKeyedUnarchiver::setRequiresSecureCoding(bool requiresSecureCoding) noexcept {
  state_->secure = requiresSecureCoding;
}
RZDecodingFailurePolicy RZKeyedUnarchiver::decodingFailurePolicy() const noexcept { return state_->policy; }
void RZKeyedUnarchiver::setDecodingFailurePolicy(RZDecodingFailurePolicy policy) noexcept { state_->policy = policy; }
// Ends reading but keeps the error, which can still be asked for afterwards.
void RZKeyedUnarchiver::finishDecoding() noexcept { state_->finished = true; }
const RZError* RZKeyedUnarchiver::error() const noexcept { return state_->error.get(); }

void RZKeyedUnarchiver::failWithError(const RZError* error) {
  if (!error) rz::detail::programmingError(__func__, "an error is required");
  State& s = *state_;
  // Only the first error is kept; later ones usually follow from it and would hide the cause.
  if (!s.error) s.error = kr::Ref<const RZError>(error);
  // At depth 0 no object is being decoded and a direct call such as decodeBoolForKey has no
  // handler around it, so the error is only recorded. Deeper down, the throw unwinds through the
  // decoders in progress to the handler in decodeWithSet.
  if (s.policy == RZDecodingFailurePolicy::raiseException && s.depth > 0) throw DecodingAbort();
}

// ---- Objects -------------------------------------------------------------------------

// The decoding of one archive's objects, with the unarchiver's state.
class RZKeyedUnarchiverReader {
 public:
  RZKeyedUnarchiverReader(RZKeyedUnarchiver& coder, RZKeyedUnarchiver::State& state) : coder_(coder), state_(state) {}

  // The object of entry index read with allowed set; null after a failure.
  Ref<const kr::Object> entry(int64_t index, uint32_t set);

  void corrupt(const std::string& why) {
    coder_.failWithError(RZError::errorWithDomain(RZMochrelErrorDomain, RZCoderReadCorruptError, why));
  }

 private:
  const RZClass* classOfEntry(KRDictionaryRef entry, int64_t index);
  Ref<const kr::Object> makeObject(KRDictionaryRef entry, const RZClass* cls, uint32_t set);
  Ref<const kr::Object> makeValue(KRDictionaryRef entry, const RZClass* cls, uint32_t set);
  // The objects of a list of entry indices; false after a failure.
  bool elements(const void* list, uint32_t set, std::vector<Ref<const kr::Object>>* out);

  RZKeyedUnarchiver& coder_;
  RZKeyedUnarchiver::State& state_;
};

using Reader = RZKeyedUnarchiverReader;

namespace {

// Counts one level of nesting for as long as it lives.
struct DepthGuard {
  // The count drops in the destructor, so it is right again even when a DecodingAbort passes
  // through.
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  int& depth_;
};

}  // namespace

// Follows the entry's class index into the class table and looks the name up among the known
// classes. Returns null only after recording an error, so callers need not report again.
const RZClass* Reader::classOfEntry(KRDictionaryRef entry, int64_t index) {
  int64_t classIndex = -1;
  if (!integerValue(KRDictionaryGetValue(entry, rz::archive::classKey()), &classIndex) || classIndex < 0 ||
      classIndex >= KRArrayGetCount(state_.classNames)) {
    corrupt("Object " + std::to_string(index) + " of the archive names no valid class.");
    return nullptr;
  }
  const void* name = KRArrayGetValueAtIndex(state_.classNames, classIndex);
  if (!isType(name, KRStringGetTypeID())) {
    corrupt("The archive's class table holds something other than a name.");
    return nullptr;
  }
  const RZClass* cls = RZClassFromString(static_cast<KRStringRef>(name));
  if (!cls) corrupt("The archive holds an object of the unknown class " + quoted(static_cast<KRStringRef>(name)) + ".");
  return cls;
}

Ref<const kr::Object> Reader::entry(int64_t index, uint32_t set) {
  if (!state_.usable()) return nullptr;
  // Index 0 stands for null and is no failure: it is answered before the table is consulted.
  // Callers for which null is not acceptable, such as elements, must refuse it themselves.
  if (index == 0) return nullptr;  // the null entry
  if (index < 0 || index >= KRArrayGetCount(state_.objects)) {
    corrupt("The archive refers to object " + std::to_string(index) + ", which it does not hold.");
    return nullptr;
  }
  const void* raw = KRArrayGetValueAtIndex(state_.objects, index);
  if (!isType(raw, KRDictionaryGetTypeID())) {
    corrupt("Object " + std::to_string(index) + " of the archive is not an object entry.");
    return nullptr;
  }
  auto entryDict = static_cast<KRDictionaryRef>(raw);
  const RZClass* cls = classOfEntry(entryDict, index);
  if (!cls) return nullptr;
  // Runs on every request, also for entries already decoded, since a later caller may allow fewer
  // classes than the first one did.
  if (!state_.classAllowed(cls, set)) {
    corrupt(std::string("The archive holds an object of class ") + cls->name() + " where only " + state_.setNames(set) +
            " are allowed.");
    return nullptr;
  }
  // Collections check their elements with the set they are read with, so
  // they are remembered per set; everything else once.
  const bool collection = cls->isSubclassOfClass(RZClass::array()) || cls->isSubclassOfClass(RZClass::set()) ||
                          cls->isSubclassOfClass(RZClass::orderedSet()) ||
                          cls->isSubclassOfClass(RZClass::dictionary());
  // For entry 5 read with set 2, an array is kept under 5 << 32 | 2 and a string under 5 << 32 |
  // 0. The index fills the upper half and the set ID the lower, so different pairs do not collide.
  const uint64_t key = static_cast<uint64_t>(index) << 32 | (collection ? set : 0);
  if (auto it = state_.decoded.find(key); it != state_.decoded.end()) {
    if (it->second.inProgress) {
      corrupt("The archive is cyclic: object " + std::to_string(index) + " contains itself.");
      return nullptr;
    }
    // The entry's class passed above, but the remembered object may have been replaced by
    // awakeAfterUsingCoder and was checked only against the set of its first reader.
    if (it->second.object && !state_.objectAllowed(it->second.object, set)) {
      corrupt(std::string("The archive holds an object of class ") + cls->name() + " where only " +
              state_.setNames(set) + " are allowed.");
      return nullptr;
    }
    return it->second.object;
  }
  // Comes after the lookup, so a remembered object is returned at any depth. The outermost entry
  // starts at depth 0, so exactly kMaxDepth nested entries are accepted.
  if (state_.depth >= RZKeyedUnarchiver::kMaxDepth) {
    corrupt("The archive nests objects deeper than " + std::to_string(RZKeyedUnarchiver::kMaxDepth) + " levels.");
    return nullptr;
  }
  // Has to be in place before decoding starts, because a reference back to this entry is
  // recognised by finding the slot still in progress. If a DecodingAbort leaves it that way, no
  // one reads it: the recorded error stops later calls first.
  state_.decoded.emplace(key, RZKeyedUnarchiver::State::Slot{});
  Ref<const kr::Object> made;
  {
    DepthGuard guard(state_.depth);
    made = cls->isValueClass() ? makeValue(entryDict, cls, set) : makeObject(entryDict, cls, set);
  }
  RZKeyedUnarchiver::State::Slot& slot = state_.decoded[key];
  slot.inProgress = false;
  slot.object = made;
  return made;
}

// Runs the class's own decoder on the entry. Both refusals come before the decoder is called, so
// no code of a class without secure coding runs while secure is set.
Ref<const kr::Object> Reader::makeObject(KRDictionaryRef entry, const RZClass* cls, uint32_t set) {
  if (!cls->decoder()) {
    corrupt(std::string("The archive holds an object of class ") + cls->name() + ", which cannot be decoded.");
    return nullptr;
  }
  if (state_.secure && !cls->supportsSecureCoding()) {
    corrupt(std::string("The class ") + cls->name() + " does not support secure coding.");
    return nullptr;
  }
  const void* keys = KRDictionaryGetValue(entry, rz::archive::keysKey());
  if (!isType(keys, KRDictionaryGetTypeID())) {
    corrupt(std::string("The archive's object of class ") + cls->name() + " has no keyed values.");
    return nullptr;
  }
  // Makes the entry's values the innermost container while the decoder runs, and removes them
  // again on every way out, including a DecodingAbort. Otherwise the enclosing decoder would go on
  // reading from the wrong object.
  struct ContainerGuard {
    std::vector<KRDictionaryRef>& stack;
    ContainerGuard(std::vector<KRDictionaryRef>& s, KRDictionaryRef c) : stack(s) { stack.push_back(c); }
    ~ContainerGuard() { stack.pop_back(); }
  };
  Ref<const RZObject> made;
  {
    ContainerGuard guard(state_.containers, static_cast<KRDictionaryRef>(keys));
    made = cls->decoder()(coder_);
  }
  if (!made) return nullptr;
  // The entry's container is already off the stack here, so a keyed read made by
  // awakeAfterUsingCoder would look in the enclosing object's values.
  Ref<const kr::Object> result = made->awakeAfterUsingCoder(coder_);
  // The decoder or awakeAfterUsingCoder may return an object of another class than the archive
  // named, so the result is checked again. A null result passes through without an error.
  if (result && !state_.objectAllowed(result, set)) {
    corrupt(std::string("The archive's object of class ") + cls->name() + " was decoded as " +
            rz::detail::describe(result) + ", which is not allowed here.");
    return nullptr;
  }
  return result;
}

bool Reader::elements(const void* list, uint32_t set, std::vector<Ref<const kr::Object>>* out) {
  if (!isType(list, KRArrayGetTypeID())) {
    corrupt("A collection of the archive has no list of elements.");
    return false;
  }
  auto array = static_cast<KRArrayRef>(list);
  KRIndex count = KRArrayGetCount(array);
  out->reserve(static_cast<size_t>(count));
  for (KRIndex i = 0; i < count; ++i) {
    int64_t index = 0;
    if (!integerValue(KRArrayGetValueAtIndex(array, i), &index)) {
      corrupt("A collection of the archive lists something other than an object index.");
      return false;
    }
    Ref<const kr::Object> element = entry(index, set);
    // Tells a failure below, already recorded, from a null element, which is reported next.
    if (!state_.usable()) return false;
    if (!element) {
      corrupt("A collection of the archive holds a null object.");
      return false;
    }
    out->push_back(std::move(element));
  }
  return true;
}

// Builds the value classes directly from the entry, without a decoder. The set matters only for
// collections, which read their elements with it; the other kinds were fully checked by class in
// entry.
Ref<const kr::Object> Reader::makeValue(KRDictionaryRef entry, const RZClass* cls, uint32_t set) {
  using rz::object;
  auto is = [cls](const RZClass* base) { return cls->isSubclassOfClass(base); };
  // Compares exact classes, while the branches below test by subclass: a mutable string enters the
  // string branch and is then copied into a mutable object.
  const bool mut = cls == RZClass::mutableString() || cls == RZClass::mutableData() ||
                   cls == RZClass::mutableArray() || cls == RZClass::mutableDictionary() ||
                   cls == RZClass::mutableSet() || cls == RZClass::mutableOrderedSet();
  const void* v = KRDictionaryGetValue(entry, rz::archive::valueKey());
  auto wrongPayload = [&]() -> Ref<const kr::Object> {
    corrupt(std::string("The archive's object of class ") + cls->name() + " does not hold a value of its kind.");
    return nullptr;
  };
  // Takes over the reference that a Create function returns. Values borrowed from the tree are
  // wrapped in a plain Ref instead, which adds a reference of its own; mixing the two up would
  // leak or release too often.
  auto owned = [](auto created) { return Ref<const kr::Object>::adopt(object(created)); };

  if (is(RZClass::null())) return Ref<const kr::Object>(object(kKRNull));
  if (is(RZClass::string())) {
    if (!isType(v, KRStringGetTypeID())) return wrongPayload();
    auto s = static_cast<KRStringRef>(v);
    return mut ? owned(KRStringCreateMutableCopy(nullptr, 0, s)) : Ref<const kr::Object>(object(s));
  }
  if (is(RZClass::number())) {
    // Booleans have a type of their own but are stored under the number class, so both types are
    // accepted here.
    if (!isType(v, KRNumberGetTypeID()) && !isType(v, KRBooleanGetTypeID())) return wrongPayload();
    return Ref<const kr::Object>(static_cast<const kr::Object*>(v));
  }
  if (is(RZClass::data())) {
    if (!isType(v, KRDataGetTypeID())) return wrongPayload();
    auto d = static_cast<KRDataRef>(v);
    return mut ? owned(KRDataCreateMutableCopy(nullptr, 0, d)) : Ref<const kr::Object>(object(d));
  }
  if (is(RZClass::date())) {
    if (!isType(v, KRNumberGetTypeID())) return wrongPayload();
    double at = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberFloat64Type, &at);
    return owned(KRDateCreate(nullptr, at));
  }
  if (is(RZClass::uuid())) {
    // The length must be exactly 16 because the next call copies that many bytes into a fixed
    // structure.
    if (!isType(v, KRDataGetTypeID()) || KRDataGetLength(static_cast<KRDataRef>(v)) != 16) return wrongPayload();
    KRUUIDBytes bytes;
    KRDataGetBytes(static_cast<KRDataRef>(v), KRRangeMake(0, 16), &bytes.byte0);
    return owned(KRUUIDCreateFromUUIDBytes(nullptr, bytes));
  }
  if (is(RZClass::url())) {
    if (!isType(v, KRStringGetTypeID())) return wrongPayload();
    Ref<const kr::Object> base;
    if (const void* b = KRDictionaryGetValue(entry, rz::archive::baseKey())) {
      int64_t index = 0;
      if (!integerValue(b, &index)) return wrongPayload();
      const RZClass* urlClass = RZClass::url();
      // A base must be a URL whatever the caller allows, so it is read with a set of just that
      // class. Going through entry also applies the cycle and depth checks: a URL in entry 3 that
      // names 3 as its base is reported as cyclic.
      base = this->entry(index, state_.setID(std::span<const RZClass* const>(&urlClass, 1)));
      if (!state_.usable()) return nullptr;
      // A base index of 0 gives null without an error, yet a stored base has to exist, so this is
      // refused.
      if (!base) return wrongPayload();
    }
    KRURLRef url = KRURLCreateWithString(nullptr, static_cast<KRStringRef>(v), rz::handle<KRURLRef>(base.get()));
    if (!url) return wrongPayload();
    return owned(url);
  }

  // Only collections get this far. The vector holds the references that keep the elements alive
  // while raw passes bare pointers to the functions creating the collection.
  std::vector<Ref<const kr::Object>> values;
  if (!elements(v, set, &values)) return nullptr;
  std::vector<const void*> raw(values.size());
  std::transform(values.begin(), values.end(), raw.begin(), [](const Ref<const kr::Object>& r) { return r.get(); });
  const auto n = static_cast<KRIndex>(raw.size());
  if (is(RZClass::array())) {
    if (!mut) return owned(KRArrayCreate(nullptr, raw.data(), n, &kKRTypeArrayCallBacks));
    KRMutableArrayRef a = KRArrayCreateMutable(nullptr, n, &kKRTypeArrayCallBacks);
    for (const void* x : raw) KRArrayAppendValue(a, x);
    return owned(a);
  }
  if (is(RZClass::set())) {
    if (!mut) return owned(KRSetCreate(nullptr, raw.data(), n, &kKRTypeSetCallBacks));
    KRMutableSetRef m = KRSetCreateMutable(nullptr, n, &kKRTypeSetCallBacks);
    for (const void* x : raw) KRSetAddValue(m, x);
    return owned(m);
  }
  if (is(RZClass::orderedSet())) {
    if (!mut) return owned(KROrderedSetCreate(nullptr, raw.data(), n, &kKRTypeSetCallBacks));
    KRMutableOrderedSetRef m = KROrderedSetCreateMutable(nullptr, n, &kKRTypeSetCallBacks);
    for (const void* x : raw) KROrderedSetAddValue(m, x);
    return owned(m);
  }
  // A dictionary: "v" held the values; "k" holds the keys, pair by pair.
  std::vector<Ref<const kr::Object>> keyObjects;
  // Keys are read with the same set as the values, so the caller must allow the classes of both.
  if (!elements(KRDictionaryGetValue(entry, rz::archive::dictionaryKeysKey()), set, &keyObjects)) return nullptr;
  // The count n comes from the values and is used for the keys too. With three values and two
  // keys, creation would read keys[2], past the end.
  if (keyObjects.size() != values.size()) {
    corrupt("A dictionary of the archive has different numbers of keys and values.");
    return nullptr;
  }
  std::vector<const void*> keys(keyObjects.size());
  std::transform(keyObjects.begin(), keyObjects.end(), keys.begin(), [](const Ref<const kr::Object>& r) { return r.get(); });
  if (!mut)
    return owned(KRDictionaryCreate(nullptr, keys.data(), raw.data(), n, &kKRTypeDictionaryKeyCallBacks,
                                    &kKRTypeDictionaryValueCallBacks));
  KRMutableDictionaryRef d =
      KRDictionaryCreateMutable(nullptr, n, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  for (size_t i = 0; i < keys.size(); ++i) KRDictionarySetValue(d, keys[i], raw[i]);
  return owned(d);
}

// ---- Keyed values --------------------------------------------------------------------------

bool RZKeyedUnarchiver::containsValueForKey(KRStringRef key) const {
  return state_->usable() && state_->valueFor(key) != nullptr;
}

kr::Ref<const kr::Object> RZKeyedUnarchiver::decodeObjectOfClasses(std::span<const RZClass* const> classes,
                                                                   KRStringRef key) {
  State& s = *state_;
  if (!s.usable()) return nullptr;
  return decodeWithSet(s.setID(classes), key);
}

kr::Ref<const kr::Object> RZKeyedUnarchiver::decodeObjectForKey(KRStringRef key) {
  State& s = *state_;
  if (!s.usable()) return nullptr;
  if (s.secure) {
    // Only a value that is present is an error; asking for a missing key gives null in secure mode
    // too.
    if (s.valueFor(key))
      failWithError(RZError::errorWithDomain(
          RZMochrelErrorDomain, RZCoderReadCorruptError,
          "The object for key " + quoted(key) + " is decoded without allowed classes by a secure coder."));
    return nullptr;
  }
  return decodeWithSet(kAnyClass, key);
}

kr::Ref<const kr::Object> RZKeyedUnarchiver::decodeWithSet(uint32_t set, KRStringRef key) {
  State& s = *state_;
  const void* value = s.valueFor(key);
  if (!value) return nullptr;
  Reader reader(*this, s);
  int64_t index = 0;
  // An object reference is stored as a one-element array holding the index, which sets it apart
  // from a plain integer: [7] leads to entry 7, while a bare 7 is refused.
  if (!isType(value, KRArrayGetTypeID()) || KRArrayGetCount(static_cast<KRArrayRef>(value)) != 1 ||
      !integerValue(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(value), 0), &index)) {
    reader.corrupt("The value for key " + quoted(key) + " is not an object.");
    return nullptr;
  }
  // A nested call leaves DecodingAbort alone, so that it ends the whole outermost decoding and not
  // just this value.
  if (s.depth > 0) return reader.entry(index, set);
  try {
    return reader.entry(index, set);
  } catch (const DecodingAbort&) {
    return nullptr;  // the error is recorded
  }
}

namespace {
template <class T>
T wrongType(RZKeyedUnarchiver& coder, KRStringRef key, const char* kind) {
  // Under raiseException this call throws when made from within a decoder; otherwise it returns,
  // and the caller gets zero, false or null.
  coder.failWithError(RZError::errorWithDomain(RZMochrelErrorDomain, RZCoderReadCorruptError,
                                               "The value for key " + quoted(key) + " is not " + kind + "."));
  return T();
}
}  // namespace

bool RZKeyedUnarchiver::decodeBoolForKey(KRStringRef key) {
  if (!state_->usable()) return false;
  const void* v = state_->valueFor(key);
  if (!v) return false;
  // No conversion takes place: an integer 1 is refused, not read as true.
  if (!isType(v, KRBooleanGetTypeID())) return wrongType<bool>(*this, key, "a boolean");
  return KRBooleanGetValue(static_cast<KRBooleanRef>(v)) != 0;
}

int64_t RZKeyedUnarchiver::decodeInt64ForKey(KRStringRef key) {
  if (!state_->usable()) return 0;
  const void* v = state_->valueFor(key);
  int64_t value = 0;
  if (!v) return 0;
  if (!integerValue(v, &value)) return wrongType<int64_t>(*this, key, "an integer");
  return value;
}

int32_t RZKeyedUnarchiver::decodeInt32ForKey(KRStringRef key) {
  int64_t value = decodeInt64ForKey(key);
  // Catches values such as 2147483648, one above INT32_MAX. A failed or missing read arrives as 0,
  // which is in range, so no second error is raised.
  if (value < INT32_MIN || value > INT32_MAX) return wrongType<int32_t>(*this, key, "a 32-bit integer");
  return static_cast<int32_t>(value);
}

double RZKeyedUnarchiver::decodeDoubleForKey(KRStringRef key) {
  if (!state_->usable()) return 0;
  const void* v = state_->valueFor(key);
  double value = 0;
  if (!v) return 0;
  // Integers are accepted as well as reals, so a stored 3 reads as 3.0; a boolean is refused.
  if (!isType(v, KRNumberGetTypeID())) return wrongType<double>(*this, key, "a number");
  KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberFloat64Type, &value);
  return value;
}

const uint8_t* RZKeyedUnarchiver::decodeBytesForKey(KRStringRef key, size_t* length) {
  // Cleared first, so every return without bytes leaves a length of 0.
  if (length) *length = 0;
  if (!state_->usable()) return nullptr;
  const void* v = state_->valueFor(key);
  if (!v) return nullptr;
  if (!isType(v, KRDataGetTypeID())) return wrongType<const uint8_t*>(*this, key, "bytes");
  if (length) *length = static_cast<size_t>(KRDataGetLength(static_cast<KRDataRef>(v)));
  // The bytes are not copied: they belong to the data in the archive's tree, so the pointer must
  // not be used once the unarchiver is gone.
  return KRDataGetBytePtr(static_cast<KRDataRef>(v));
}
