// The class registry: the built-in classes, registration by name and the
// class tests.
#include "Ostrabase/RZClass.h"

#include "RZInternal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The registry is made on first use and never destroyed: classes outlive
// every static destructor. Registration takes the lock exclusively, look-up by
// name shares it; the built-in classes and their type IDs are fixed once the
// registry is made, so class tests need no lock at all.
struct RZClassRegistry {
  std::shared_mutex lock;  // guards byName: shared to look up, alone to register; nothing nests inside
  // The keys are views that own no characters, so a name must live as long as its entry. add()
  // takes the key from the class object, which nothing here deletes.
  std::unordered_map<std::string_view, const RZClass*> byName;

  // The constructor sets these pointers once, and the accessors and class tests then read them
  // without the lock. They must not change later.
  const RZClass* object;
  const RZClass *string, *mutableString, *array, *mutableArray, *dictionary, *mutableDictionary;
  const RZClass *number, *data, *mutableData, *date, *url, *uuid, *set, *mutableSet, *orderedSet,
      *mutableOrderedSet, *null;

  // Type IDs come from calls at run time, so they are kept here as members. These initialisers run
  // before the constructor's body.
  KRTypeID stringID = KRStringGetTypeID(), arrayID = KRArrayGetTypeID(), dictionaryID = KRDictionaryGetTypeID();
  KRTypeID numberID = KRNumberGetTypeID(), booleanID = KRBooleanGetTypeID(), dataID = KRDataGetTypeID();
  KRTypeID dateID = KRDateGetTypeID(), urlID = KRURLGetTypeID(), uuidID = KRUUIDGetTypeID();
  KRTypeID setID = KRSetGetTypeID(), orderedSetID = KROrderedSetGetTypeID(), nullID = KRNullGetTypeID();

  // The static local makes concurrent first callers wait for one construction. The constructor
  // must therefore not reach get() again, for example through RZClass::object(), because it would
  // re-enter an initialisation still in progress.
  static RZClassRegistry& get() {
    static RZClassRegistry* registry = new RZClassRegistry;
    return *registry;
  }

  RZClassRegistry() {
    using K = RZClass::Kind;
    // The null superclass ends every walk up the chain. Being of kind object, this class passes
    // the superclass check in registerObjectClass(), which the value classes below fail.
    object = add("RZObject", nullptr, K::object, nullptr, false);
    // A superclass pointer is copied into the new class, so each parent has to be created before
    // its children, as string is before mutableString.
    string = value("RZString", object);
    mutableString = value("RZMutableString", string);
    array = value("RZArray", object);
    mutableArray = value("RZMutableArray", array);
    dictionary = value("RZDictionary", object);
    mutableDictionary = value("RZMutableDictionary", dictionary);
    number = value("RZNumber", object);
    data = value("RZData", object);
    mutableData = value("RZMutableData", data);
    date = value("RZDate", object);
    url = value("RZURL", object);
    uuid = value("RZUUID", object);
    set = value("RZSet", object);
    mutableSet = value("RZMutableSet", set);
    orderedSet = value("RZOrderedSet", object);
    mutableOrderedSet = value("RZMutableOrderedSet", orderedSet);
    null = value("RZNull", object);
  }

  const RZClass* value(const char* name, const RZClass* superclass) {
    return add(name, superclass, RZClass::Kind::value, nullptr, true);
  }

  // Takes no lock itself: registerObjectClass() calls it with the lock held exclusively, and the
  // constructor runs before any other thread can see the registry.
  const RZClass* add(const char* name, const RZClass* superclass, RZClass::Kind kind, RZClass::Decoder decoder,
                     bool secure) {
    auto* cls = new RZClass(name, superclass, kind, decoder, secure);
    // emplace leaves an existing entry alone and reports false, so a duplicate name ends the
    // process instead of replacing a class that callers may already hold. The name is printed
    // first because programmingError() is given only a fixed message.
    if (!byName.emplace(cls->name(), cls).second) {
      std::fprintf(stderr, "Ostrabase: the class name \"%s\" is registered twice\n", name);
      rz::detail::programmingError("RZClass::registerObjectClass", "a class name is registered twice");
    }
    return cls;
  }

  // The immutable value class of a core object that is not an RZObject, or
  // null. Mutability is not looked at.
  const RZClass* baseClassOf(const kr::Object* obj) const noexcept {
    KRTypeID t = obj->typeID();
    if (t == stringID) return string;
    if (t == arrayID) return array;
    if (t == dictionaryID) return dictionary;
    // Booleans have a type ID of their own but share the number class, so a boolean answers as
    // RZNumber in the class tests.
    if (t == numberID || t == booleanID) return number;
    if (t == dataID) return data;
    if (t == dateID) return date;
    if (t == urlID) return url;
    if (t == uuidID) return uuid;
    if (t == setID) return set;
    if (t == orderedSetID) return orderedSet;
    if (t == nullID) return null;
    // An RZClass object itself ends here, since its type ID is none of those above.
    return nullptr;
  }

  // The mutable variant of an immutable value class, or null.
  const RZClass* mutableVariantOf(const RZClass* base) const noexcept {
    // Compares by identity and expects a base class: given mutableString it returns null, as it
    // does for number or date, which have no variant.
    if (base == string) return mutableString;
    if (base == array) return mutableArray;
    if (base == dictionary) return mutableDictionary;
    if (base == data) return mutableData;
    if (base == set) return mutableSet;
    if (base == orderedSet) return mutableOrderedSet;
    return nullptr;
  }

  // The value class of a core object that is not an RZObject, or null.
  const RZClass* valueClassOf(const kr::Object* obj) const noexcept {
    const RZClass* base = baseClassOf(obj);
    const RZClass* variant = base ? mutableVariantOf(base) : nullptr;
    // The variant is tested first so that a number or date never reaches the mutability check. A
    // mutable array has base array and variant mutableArray, and yields mutableArray.
    return variant && rz::detail::valueIsMutable(obj) ? variant : base;
  }
};

// Kelvane has no query of mutability; its immutable copy of an immutable
// value is the value itself (retained), and of a mutable one a new object.
// The copy costs nothing for immutable values; for a mutable one it copies, so
// the class tests only ask when the answer matters (a mutable variant class).
bool rz::detail::valueIsMutable(const kr::Object* obj) noexcept {
  // Strings can be asked directly; the other types with a mutable variant go through a copy, whose
  // cost for a mutable collection grows with its size.
  KRTypeID t = obj->typeID();
  if (t == KRStringGetTypeID()) return static_cast<const kr::String*>(obj)->isMutable();
  KRTypeRef copy;
  if (t == KRArrayGetTypeID())
    copy = KRArrayCreateCopy(nullptr, handle<KRArrayRef>(obj));
  else if (t == KRDictionaryGetTypeID())
    copy = KRDictionaryCreateCopy(nullptr, handle<KRDictionaryRef>(obj));
  else if (t == KRSetGetTypeID())
    copy = KRSetCreateCopy(nullptr, handle<KRSetRef>(obj));
  else if (t == KROrderedSetGetTypeID())
    copy = KROrderedSetCreateCopy(nullptr, handle<KROrderedSetRef>(obj));
  else if (t == KRDataGetTypeID())
    copy = KRDataCreateCopy(nullptr, handle<KRDataRef>(obj));
  else
    return false;
  // The addresses are compared while the copy is still held. The release then balances either the
  // extra retain or the new object.
  const bool isMutable = copy != static_cast<KRTypeRef>(obj);
  KRRelease(copy);
  return isMutable;
}

void rz::detail::programmingError(const char* function, const char* message) noexcept {
  std::fprintf(stderr, "%s: %s\n", function, message);
  std::fflush(stderr);
  std::abort();
}

// ---- RZClass ------------------------------------------------------------------

RZClass::RZClass(const char* name, const RZClass* superclass, Kind kind, Decoder decoder, bool secure) noexcept
    : kr::Object(staticTypeID()),
      name_(name),
      nameString_(kr::constantString(name)),
      superclass_(superclass),
      decoder_(decoder),
      kind_(kind),
      secureCoding_(secure) {}

RZClass::~RZClass() = default;

KRTypeID RZClass::staticTypeID() noexcept {
  static const KRTypeID id = kr::registerBuiltinClass("RZClass");
  return id;
}

// The walk starts at this class, so a class counts as its own subclass. From mutableString it
// visits mutableString, string and object; a null argument matches nothing.
bool RZClass::isSubclassOfClass(const RZClass* other) const noexcept {
  for (const RZClass* c = this; c; c = c->superclass_)
    if (c == other) return true;
  return false;
}

// Returns a retained reference that the caller must release.
KRStringRef RZClass::copyDescription() const { return static_cast<KRStringRef>(KRRetain(nameString_)); }

// The first of these accessors to be called builds the whole registry; later calls just read a
// fixed pointer.
const RZClass* RZClass::object() noexcept { return RZClassRegistry::get().object; }
const RZClass* RZClass::string() noexcept { return RZClassRegistry::get().string; }
const RZClass* RZClass::mutableString() noexcept { return RZClassRegistry::get().mutableString; }
const RZClass* RZClass::array() noexcept { return RZClassRegistry::get().array; }
const RZClass* RZClass::mutableArray() noexcept { return RZClassRegistry::get().mutableArray; }
const RZClass* RZClass::dictionary() noexcept { return RZClassRegistry::get().dictionary; }
const RZClass* RZClass::mutableDictionary() noexcept { return RZClassRegistry::get().mutableDictionary; }
const RZClass* RZClass::number() noexcept { return RZClassRegistry::get().number; }
const RZClass* RZClass::data() noexcept { return RZClassRegistry::get().data; }
const RZClass* RZClass::mutableData() noexcept { return RZClassRegistry::get().mutableData; }
const RZClass* RZClass::date() noexcept { return RZClassRegistry::get().date; }
const RZClass* RZClass::url() noexcept { return RZClassRegistry::get().url; }
const RZClass* RZClass::uuid() noexcept { return RZClassRegistry::get().uuid; }
const RZClass* RZClass::set() noexcept { return RZClassRegistry::get().set; }
const RZClass* RZClass::mutableSet() noexcept { return RZClassRegistry::get().mutableSet; }
const RZClass* RZClass::orderedSet() noexcept { return RZClassRegistry::get().orderedSet; }
const RZClass* RZClass::mutableOrderedSet() noexcept { return RZClassRegistry::get().mutableOrderedSet; }
const RZClass* RZClass::null() noexcept { return RZClassRegistry::get().null; }

const RZClass* RZClass::named(std::string_view name) noexcept {
  RZClassRegistry& r = RZClassRegistry::get();
  std::shared_lock<std::shared_mutex> guard(r.lock);
  auto it = r.byName.find(name);
  // The pointer stays usable after the lock is released, because entries are never erased and
  // classes never deleted.
  return it == r.byName.end() ? nullptr : it->second;
}

const RZClass* RZClass::registerObjectClass(const char* name, const RZClass* superclass, Decoder decoder,
                                            bool supportsSecureCoding) {
  // The null test on superclass must come before isValueClass(). RZObject or a class registered
  // here is accepted as parent, while RZString, for example, aborts.
  if (!name || !superclass || superclass->isValueClass())
    rz::detail::programmingError(__func__, "an object class needs a name and an object superclass");
  RZClassRegistry& r = RZClassRegistry::get();
  // Held across add(), so the duplicate check and the insertion are one step for other threads.
  std::unique_lock<std::shared_mutex> guard(r.lock);
  return r.add(name, superclass, Kind::object, decoder, supportsSecureCoding);
}

// ---- RZObject's class ------------------------------------------------------------

const RZClass* RZObject::staticClass() noexcept { return RZClass::object(); }

// ---- C interface ------------------------------------------------------------------

const RZClass* RZClassFromString(KRStringRef name) {
  if (!name) return nullptr;
  // Any temporary that utf8() returns lives until the end of this statement, which covers the
  // look-up. An unregistered name gives null.
  return RZClass::named(kr::utf8(name));
}

KRStringRef RZStringFromClass(const RZClass* cls) { return cls ? cls->nameString() : nullptr; }

// ---- Class tests --------------------------------------------------------------------

const RZClass* rz::classOf(const kr::Object* obj) noexcept {
  if (!obj) return nullptr;
  // RZObject instances share one type ID whatever their class, so the class has to be read from
  // the object.
  if (obj->typeID() == RZObject::staticTypeID()) return static_cast<const RZObject*>(obj)->rzClass();
  return RZClassRegistry::get().valueClassOf(obj);
}

bool rz::isKindOf(const kr::Object* obj, const RZClass* cls) noexcept {
  if (!obj || !cls) return false;
  if (obj->typeID() == RZObject::staticTypeID()) return static_cast<const RZObject*>(obj)->isKindOfClass(cls);
  RZClassRegistry& r = RZClassRegistry::get();
  const RZClass* base = r.baseClassOf(obj);
  // A core object without a value class still counts as an RZObject here, although classOf() gives
  // null for it and isMemberOf() answers false.
  if (!base) return cls == RZClass::object();
  // Settles the common questions without a copy: an array tested against RZArray or RZObject
  // returns here, mutable or not. Only a test against RZMutableArray goes on to the mutability
  // check.
  if (base->isSubclassOfClass(cls)) return true;
  // The one class a mutable value is a kind of beyond its base: its variant.
  return cls == r.mutableVariantOf(base) && detail::valueIsMutable(obj);
}

bool rz::isMemberOf(const kr::Object* obj, const RZClass* cls) noexcept {
  if (!obj || !cls) return false;
  if (obj->typeID() == RZObject::staticTypeID()) return static_cast<const RZObject*>(obj)->isMemberOfClass(cls);
  RZClassRegistry& r = RZClassRegistry::get();
  const RZClass* base = r.baseClassOf(obj);
  const RZClass* variant = base ? r.mutableVariantOf(base) : nullptr;
  // Rejects unrelated classes before the possibly costly mutability check; only the base and its
  // variant remain.
  if (cls != base && (!variant || cls != variant)) return false;
  // Without a variant the base match is enough. Otherwise mutability must agree with the class
  // asked about: a mutable array gives true == false for RZArray, so no, and true == true for
  // RZMutableArray, so yes.
  return !variant || detail::valueIsMutable(obj) == (cls == variant);
}

bool rz::isKindOfClasses(const kr::Object* obj, KRSetRef classes) noexcept {
  if (!obj || !classes) return false;
  struct Walk {
    const kr::Object* obj;
    bool found;
  } walk{obj, false};
  // The callback has no way to stop the iteration, so once found is set the remaining members are
  // skipped cheaply. The lambda captures nothing, which lets it convert to a plain function
  // pointer; its state travels through walk.
  KRSetApplyFunction(
      classes,
      [](const void* value, void* context) {
        auto* w = static_cast<Walk*>(context);
        auto* member = static_cast<const kr::Object*>(value);
        // The type ID is checked before the cast, so set members that are not classes are ignored.
        if (!w->found && member && member->typeID() == RZClass::staticTypeID())
          w->found = isKindOf(w->obj, static_cast<const RZClass*>(member));
      },
      &walk);
  return walk.found;
}

kr::Ref<KRSetRef> rz::classSet(std::initializer_list<const RZClass*> classes) {
  // The set takes untyped pointers, which isKindOfClasses() reads back as kr::Object, so that base
  // must stay at the start of RZClass.
  std::vector<const void*> values(classes.begin(), classes.end());
  return kr::adopt(KRSetCreate(nullptr, values.data(), static_cast<KRIndex>(values.size()), &kKRTypeSetCallBacks));
}
