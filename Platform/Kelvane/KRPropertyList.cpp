// Property lists: form detection, the public entry points, value building
// with the mutability options, validity checks and deep copies. The codecs
// are in KRPropertyListBinary.cpp, KRPropertyListXML.cpp and
// KRPropertyListOpenStep.cpp.
#include "Kelvane/KRPropertyList.h"

#include "KRPropertyListInternal.h"

#include "KRCollectionAdoption.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "KRStringPrivate.h"
#include "Kelvane/KRString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kr::plist {

// Reads property-list data into trees of values, writes trees out, checks them against a form and
// copies them deeply. detect picks one of three readers by the first bytes, and a Builder decides
// how mutable the values made are. Checker and Copier walk trees with the same two helpers:
// TreePath stops cycles and deep nesting, and ChildList fetches a container's children. The entry
// points collect the reason for a failure in a local string and turn it into an owned string for
// the caller only when they fail.
std::string format(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length of the full text even when it was cut, so n below 256 means that
  // small holds all of it, and a larger n is the size needed.
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The first pass used up the arguments, so the list has to be started again.
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

std::string nestingError(const std::string& where) {
  return format("Nesting deeper than %d levels %s", kKRPropertyListMaxDepth, where.c_str());
}

// ---- Kinds of values -----------------------------------------------------------

Kind kindOf(KRTypeRef value) {
  // Type IDs are known only at run time, so they cannot be case labels; they are fetched on the
  // first call and kept.
  static const KRTypeID string = KRStringGetTypeID(), number = KRNumberGetTypeID(), boolean = KRBooleanGetTypeID(),
                        date = KRDateGetTypeID(), data = KRDataGetTypeID(), array = KRArrayGetTypeID(),
                        dictionary = KRDictionaryGetTypeID(), set = KRSetGetTypeID(), null = KRNullGetTypeID();
  KRTypeID t = KRGetTypeID(value);
  if (t == string) return Kind::String;
  if (t == dictionary) return Kind::Dictionary;
  if (t == number) return Kind::Number;
  if (t == array) return Kind::Array;
  if (t == boolean) return Kind::Boolean;
  if (t == data) return Kind::Data;
  if (t == date) return Kind::Date;
  if (t == set) return Kind::Set;
  if (t == null) return Kind::Null;
  return Kind::Other;
}

bool isString(KRTypeRef value) { return KRGetTypeID(value) == KRStringGetTypeID(); }

std::string_view stringText(KRStringRef s) { return kr::utf8(s); }

std::string typeName(KRTypeRef value) {
  KRStringRef name = KRCopyTypeIDDescription(KRGetTypeID(value));
  // Copied before the release, because a view does not own its characters.
  std::string text(name ? stringText(name) : std::string_view("an unknown type"));
  if (name) KRRelease(name);
  return text;
}

// ---- Paths in a tree -------------------------------------------------------------

bool TreePath::enter(KRTypeRef container, std::string& error) {
  // Compares with the open containers only, so a container that appears twice side by side is fine
  // and one that contains itself is not. A refusal pushes nothing, so leave() belongs only after a
  // true result.
  for (const Step& s : steps_) {
    if (s.container == container) {
      error = "Cycle in object graph " + where();
      return false;
    }
  }
  if (steps_.size() >= static_cast<size_t>(kKRPropertyListMaxDepth)) {
    error = nestingError(where());
    return false;
  }
  // A step with no key and index -1 adds nothing to the text of where() until a position is set.
  steps_.push_back({container, nullptr, -1});
  return true;
}

// A step with key "a", one with index 2 and one with key "b" give "at a[2].b". The dot goes before
// a key only when there is text in front of it.
std::string TreePath::where() const {
  std::string path;
  for (const Step& s : steps_) {
    if (s.key) {
      if (!path.empty()) path += '.';
      path += stringText(static_cast<KRStringRef>(s.key));
    } else if (s.index >= 0) {
      path += format("[%ld]", static_cast<long>(s.index));
    }
  }
  return path.empty() ? "at the top level" : "at " + path;
}

// ---- Building values -----------------------------------------------------------

KRTypeRef Builder::string(const char* utf8, size_t n) const {
  KRIndex units;
  bool ascii;
  // Bytes that are not valid UTF-8 give a null result and no error text, so the caller has to word
  // the reason. units and ascii are used only after success.
  if (!u8::validate(utf8, n, &units, &ascii)) return nullptr;
  return mutableLeaves() ? StringImpl::createMutable(utf8, n, units, ascii) : StringImpl::create(utf8, n, units, ascii);
}

// Checks nothing: the caller vouches that all n bytes are ASCII, which is why the byte count can
// serve as the unit count.
KRTypeRef Builder::asciiString(const char* ascii, size_t n) const {
  auto units = static_cast<KRIndex>(n);
  return mutableLeaves() ? StringImpl::createMutable(ascii, n, units, true) : StringImpl::create(ascii, n, units, true);
}

KRTypeRef Builder::utf16String(const uint8_t* bytes, size_t units, bool bigEndian) const {
  // units counts 16-bit units, so three units are six bytes.
  KRStringRef s = KRStringCreateWithBytes(nullptr, bytes, static_cast<KRIndex>(2 * units),
                                          bigEndian ? kKRStringEncodingUTF16BE : kKRStringEncodingUTF16LE, FALSE);
  // For mutable leaves a mutable copy takes the place of the first string, which is then released;
  // either way the caller gets one reference.
  if (!s || !mutableLeaves()) return s;
  KRTypeRef m = KRStringCreateMutableCopy(nullptr, 0, s);
  KRRelease(s);
  return m;
}

KRTypeRef Builder::data(const uint8_t* bytes, size_t n) const {
  if (mutableLeaves()) {
    KRMutableDataRef m = KRDataCreateMutable(nullptr, static_cast<KRIndex>(n));
    KRDataAppendBytes(m, bytes, static_cast<KRIndex>(n));
    return m;
  }
  return KRDataCreate(nullptr, bytes, static_cast<KRIndex>(n));
}

KRTypeRef Builder::integer(int64_t value) const { return KRNumberCreate(nullptr, kKRNumberSInt64Type, &value); }

// Numbers hold signed 64-bit integers only: values above INT64_MAX have no
// number to become, and the readers report them.
KRTypeRef Builder::unsignedInteger(uint64_t value) const { return _KRNumberCreateWithUInt64(nullptr, value); }

KRTypeRef Builder::real(double value) const { return KRNumberCreate(nullptr, kKRNumberFloat64Type, &value); }

KRTypeRef Builder::real32(float value) const { return KRNumberCreate(nullptr, kKRNumberFloat32Type, &value); }

KRTypeRef Builder::date(double absoluteTime) const { return KRDateCreate(nullptr, absoluteTime); }

// The two constants are shared, so they are retained; the caller can then release the result like
// that of the other methods.
KRTypeRef Builder::boolean(bool value) const { return KRRetain(value ? kKRBooleanTrue : kKRBooleanFalse); }

KRTypeRef Builder::null() const { return KRRetain(kKRNull); }

// The container takes its own references to the values. The caller keeps its references and still
// has to release them, as Copier does by popping its stack.
KRTypeRef Builder::array(const KRTypeRef* values, size_t n) const {
  if (!mutableContainers())
    return KRArrayCreate(nullptr, const_cast<const void**>(values), static_cast<KRIndex>(n), &kKRTypeArrayCallBacks);
  KRMutableArrayRef a = KRArrayCreateMutable(nullptr, static_cast<KRIndex>(n), &kKRTypeArrayCallBacks);
  for (size_t i = 0; i < n; ++i) KRArrayAppendValue(a, values[i]);
  return a;
}

KRTypeRef Builder::set(const KRTypeRef* values, size_t n) const {
  if (!mutableContainers())
    return KRSetCreate(nullptr, const_cast<const void**>(values), static_cast<KRIndex>(n), &kKRTypeSetCallBacks);
  KRMutableSetRef s = KRSetCreateMutable(nullptr, static_cast<KRIndex>(n), &kKRTypeSetCallBacks);
  for (size_t i = 0; i < n; ++i) KRSetAddValue(s, values[i]);
  return s;
}

// Keys and values alternate: pair i has its key at 2 * i and its value at 2 * i + 1, so the input
// holds twice as many entries as pairs.
KRTypeRef Builder::dictionary(const KRTypeRef* keysAndValues, size_t pairs) const {
  if (mutableContainers()) {
    // With mutable leaves a key may itself be a mutable string, and a key that changed inside the
    // dictionary could no longer be found; the key callbacks that copy are used then.
    KRMutableDictionaryRef d =
        KRDictionaryCreateMutable(nullptr, static_cast<KRIndex>(pairs),
                                  mutableLeaves() ? &kKRCopyStringDictionaryKeyCallBacks : &kKRTypeDictionaryKeyCallBacks,
                                  &kKRTypeDictionaryValueCallBacks);
    for (size_t i = 0; i < pairs; ++i) KRDictionarySetValue(d, keysAndValues[2 * i], keysAndValues[2 * i + 1]);
    return d;
  }
  // The stack holds pairs; the dictionary wants keys and values apart.
  constexpr size_t kInline = 128;  // Info dictionaries have a few dozen keys
  const void* inlineKeys[kInline];
  const void* inlineValues[kInline];
  std::vector<const void*> heap;
  const void** keys = inlineKeys;
  const void** values = inlineValues;
  // Larger dictionaries use one heap block, keys in the first half and values in the second: 200
  // pairs take 400 slots, with the values starting at slot 200.
  if (pairs > kInline) {
    heap.resize(2 * pairs);
    keys = heap.data();
    values = heap.data() + pairs;
  }
  for (size_t i = 0; i < pairs; ++i) {
    keys[i] = keysAndValues[2 * i];
    values[i] = keysAndValues[2 * i + 1];
  }
  return KRDictionaryCreate(nullptr, keys, values, static_cast<KRIndex>(pairs), &kKRTypeDictionaryKeyCallBacks,
                            &kKRTypeDictionaryValueCallBacks);
}

KRTypeRef Builder::adoptArray(const KRTypeRef* values, size_t n) const {
  return kr::adoptArray(values, static_cast<KRIndex>(n), mutableContainers());
}

// References that adoptDictionary hands to the callback go onto displaced, so they are released
// when that stack is popped.
KRTypeRef Builder::adoptDictionary(const KRTypeRef* keysAndValues, size_t pairs, ValueStack& displaced) const {
  return kr::adoptDictionary(
      keysAndValues, static_cast<KRIndex>(pairs), mutableContainers(),
      mutableLeaves() ? &kKRCopyStringDictionaryKeyCallBacks : &kKRTypeDictionaryKeyCallBacks,
      [](void* stack, const void* owned) { static_cast<ValueStack*>(stack)->push(owned); }, &displaced);
}

// Values below mark stay, since they belong to outer containers that are still being built.
void ValueStack::popTo(size_t mark) {
  for (size_t i = mark; i < values_.size(); ++i) KRRelease(values_[i]);
  values_.shrink(mark);
}

// ---- Validity and deep copies ---------------------------------------------------

namespace {

// Walks a tree, checking what every form needs (known types, string keys, no
// cycles, bounded nesting) plus what the given form needs. Only the binary
// form holds sets and the null object.
class Checker {
 public:
  explicit Checker(KRPropertyListFormat format) : format_(format) {}

  bool check(KRTypeRef v) {
    // Binary takes every kind except Other. XML leaves out sets and null and puts strings and
    // dates to a further test. OpenStep is left with strings, data, arrays and dictionaries.
    switch (kindOf(v)) {
      case Kind::String: return format_ != kKRPropertyListXMLFormat_v1_0 || xmlCanHold(v);
      case Kind::Data: return true;
      case Kind::Number:
      case Kind::Boolean: return format_ != kKRPropertyListOpenStepFormat;
      case Kind::Date:
        return format_ == kKRPropertyListBinaryFormat_v1_0 ||
               (format_ == kKRPropertyListXMLFormat_v1_0 && xmlCanHoldDate(KRDateGetAbsoluteTime(static_cast<KRDateRef>(v))));
      case Kind::Array: return each(v, KRArrayGetCount(static_cast<KRArrayRef>(v)));
      case Kind::Set:
        return format_ == kKRPropertyListBinaryFormat_v1_0 && each(v, KRSetGetCount(static_cast<KRSetRef>(v)));
      case Kind::Dictionary: return each(v, KRDictionaryGetCount(static_cast<KRDictionaryRef>(v)));
      case Kind::Null: return format_ == kKRPropertyListBinaryFormat_v1_0;
      case Kind::Other: return false;
    }
    return false;
  }

 private:
  static bool xmlCanHold(KRTypeRef v) {
    // Needed for the call only; the check answers yes or no, so the text is dropped.
    std::string error;
    return !xmlStringProblem(stringText(static_cast<KRStringRef>(v)), error);
  }

  // Calls check for the children, which comes back here for nested containers. Since enter refuses
  // paths that are too long, it bounds the recursion as well.
  bool each(KRTypeRef container, KRIndex count) {
    std::string error;
    if (!path_.enter(container, error)) return false;
    ChildList children(container, count);
    bool ok = true;
    for (KRIndex i = 0; i < count && ok; ++i) {
      // Arrays and sets have no keys, so this step is for dictionaries. A key must be a string and
      // also pass check, because the XML form limits the characters in keys too.
      if (children.key(i)) ok = isString(children.key(i)) && check(children.key(i));
      if (ok) ok = check(children.value(i));
    }
    // Runs after a failed child as well, so that each successful enter is matched by one leave.
    path_.leave();
    return ok;
  }

  KRPropertyListFormat format_;
  TreePath path_;
};

class Copier {
 public:
  explicit Copier(KROptionFlags mutability) : builder_(mutability) {}

  // Returns a reference that the caller owns, or null if any part of the tree cannot be copied.
  KRTypeRef copy(KRTypeRef v) {
    switch (kindOf(v)) {
      case Kind::String:
        return builder_.mutableLeaves() ? KRStringCreateMutableCopy(nullptr, 0, static_cast<KRStringRef>(v))
                                        : KRStringCreateCopy(nullptr, static_cast<KRStringRef>(v));
      case Kind::Data:
        return builder_.mutableLeaves() ? KRDataCreateMutableCopy(nullptr, 0, static_cast<KRDataRef>(v))
                                        : KRDataCreateCopy(nullptr, static_cast<KRDataRef>(v));
      case Kind::Number:
      case Kind::Boolean:
      case Kind::Date:
      case Kind::Null:
        // These kinds have no mutable variant here, so the copy shares the same object with one
        // more reference.
        return KRRetain(v);
      case Kind::Array:
      case Kind::Set:
      case Kind::Dictionary: return container(v);
      case Kind::Other: return nullptr;
    }
    return nullptr;
  }

 private:
  KRTypeRef container(KRTypeRef v) {
    Kind kind = kindOf(v);
    KRIndex count = countOf(v, kind);
    std::string error;
    if (!path_.enter(v, error)) return nullptr;
    ChildList children(v, count);
    // All levels share one stack, and mark is where this container's children start. If a
    // dictionary has pushed one pair and the next key, an array copied as that key's value starts
    // at mark 3 and pops back to 3 before its result is pushed.
    size_t mark = stack_.size();
    bool ok = true;
    for (KRIndex i = 0; i < count && ok; ++i) {
      if (children.key(i)) {
        // One key that is not a string makes the whole copy fail.
        KRTypeRef key = isString(children.key(i)) ? copy(children.key(i)) : nullptr;
        ok = key != nullptr;
        // Pushed before the value is copied, so that a failing value still gets the key released
        // by popTo.
        if (ok) stack_.push(key);
      }
      KRTypeRef value = ok ? copy(children.value(i)) : nullptr;
      ok = value != nullptr;
      if (ok) stack_.push(value);
    }
    path_.leave();
    KRTypeRef result = nullptr;
    if (ok) {
      size_t n = stack_.size() - mark;
      // n counts stack entries, so a dictionary halves it: six entries are three pairs.
      result = kind == Kind::Array ? builder_.array(stack_.from(mark), n)
               : kind == Kind::Set ? builder_.set(stack_.from(mark), n)
                                   : builder_.dictionary(stack_.from(mark), n / 2);
    }
    // Runs on both outcomes. After success the new container holds its own references, and after a
    // failure this releases the copies made so far.
    stack_.popTo(mark);
    return result;
  }

  Builder builder_;
  TreePath path_;
  ValueStack stack_;
};

// The form of the data, told by its first bytes.
KRPropertyListFormat detect(const uint8_t* bytes, size_t n) {
  // Comes before the text tests, so binary data is never searched for white space or '<'.
  if (hasBinaryHeader(bytes, n)) return kKRPropertyListBinaryFormat_v1_0;
  size_t i = 0;
  // UTF-16 text is XML when its first character after white space is '<'
  // followed by '?', '!' or 'p' (OpenStep data starts with '<' and a digit).
  if (n >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE))) {
    bool be = bytes[0] == 0xFE;
    // Joins two bytes in the order that the mark gave: 3C 00 after FF FE is '<', and so is 00 3C
    // after FE FF.
    auto unit = [&](size_t at) -> unsigned { return be ? (bytes[at] << 8 | bytes[at + 1]) : (bytes[at + 1] << 8 | bytes[at]); };
    for (i = 2; i + 1 < n; i += 2) {
      unsigned u = unit(i);
      if (u != ' ' && u != '\t' && u != '\r' && u != '\n') break;
    }
    // Two whole units must be present, hence i + 3 < n. UTF-16 text that fails this test goes to
    // the OpenStep reader.
    if (i + 3 < n && unit(i) == '<' && (unit(i + 2) == '?' || unit(i + 2) == '!' || unit(i + 2) == 'p'))
      return kKRPropertyListXMLFormat_v1_0;
    return kKRPropertyListOpenStepFormat;
  }
  if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
  while (i < n && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  // "<?xml" is taken as XML, while "<0fbd" is OpenStep data. Whatever is not recognized, text of
  // nothing but white space included, is left to the OpenStep reader to accept or refuse.
  if (i + 1 < n && bytes[i] == '<' && (bytes[i + 1] == '?' || bytes[i + 1] == '!' || bytes[i + 1] == 'p'))
    return kKRPropertyListXMLFormat_v1_0;
  return kKRPropertyListOpenStepFormat;
}

// Reads data of any form; NULL with the reason in error.
KRTypeRef readAny(const uint8_t* bytes, size_t n, const Builder& builder, KRPropertyListFormat& format,
                          std::string& error) {
  // Without this test detect would call empty input OpenStep.
  if (n == 0) {
    error = "No property-list data (0 bytes)";
    return nullptr;
  }
  // Set before the reader runs, so it holds a value even when reading fails; the public functions
  // pass it on only after success.
  format = detect(bytes, n);
  switch (format) {
    case kKRPropertyListBinaryFormat_v1_0: return readBinary(bytes, n, builder, error);
    case kKRPropertyListXMLFormat_v1_0: return readXML(bytes, n, builder, error);
    default: return readOpenStep(bytes, n, builder, error);
  }
}

// Hands an error text to the caller as an owned string.
void report(KRStringRef* out, const std::string& text) {
  if (!out) return;
  std::string clean;  // texts quote the input: keep them valid UTF-8 whatever it held
  u8::appendLossy(clean, text.data(), text.size());
  *out = kr::makeString(clean).leak();
}

bool validMutability(KROptionFlags options, std::string& error) {
  if (options <= kKRPropertyListMutableContainersAndLeaves) return true;
  error = format("Unknown mutability option %lu", static_cast<unsigned long>(options));
  return false;
}

// The pointer leads into data, so data has to stay alive while the bytes are in use.
bool dataBytes(KRDataRef data, const uint8_t*& bytes, size_t& n, std::string& error) {
  if (!data) {
    error = "No property-list data (NULL)";
    return false;
  }
  bytes = KRDataGetBytePtr(data);
  n = static_cast<size_t>(KRDataGetLength(data));
  static const uint8_t kEmpty = 0;
  // Empty data may come with a null pointer; the readers then get a real address with n still 0.
  if (!bytes) bytes = &kEmpty;
  return true;
}

}  // namespace

KRIndex countOf(KRTypeRef container, Kind kind) {
  switch (kind) {
    case Kind::Array: return KRArrayGetCount(static_cast<KRArrayRef>(container));
    case Kind::Set: return KRSetGetCount(static_cast<KRSetRef>(container));
    case Kind::Dictionary: return KRDictionaryGetCount(static_cast<KRDictionaryRef>(container));
    default: return 0;
  }
}

// Fetches all children at once and takes no references, so the container must stay alive and
// unchanged while the list is in use. count must be the container's own count, because it sizes
// the slots that are filled here.
ChildList::ChildList(KRTypeRef container, KRIndex count) : count_(count) {
  Kind kind = kindOf(container);
  size_t n = static_cast<size_t>(count);
  // A dictionary needs two slots per entry, so it moves to the heap at half the entry count of an
  // array or set.
  const void** slots = n * (kind == Kind::Dictionary ? 2 : 1) <= kInline ? inline_ : nullptr;
  if (!slots) {
    heap_.resize(n * (kind == Kind::Dictionary ? 2 : 1));
    slots = heap_.data();
  }
  if (kind == Kind::Dictionary) {
    keys_ = slots;
    // Keys come first and values follow in the same block: with three entries, keys take slots 0
    // to 2 and values 3 to 5.
    values_ = slots + n;
    KRDictionaryGetKeysAndValues(static_cast<KRDictionaryRef>(container), keys_, values_);
  } else {
    values_ = slots;
    if (kind == Kind::Array) KRArrayGetValues(static_cast<KRArrayRef>(container), KRRangeMake(0, count), values_);
    else KRSetGetValues(static_cast<KRSetRef>(container), values_);
  }
}

}  // namespace kr::plist

using namespace kr::plist;

static KRPropertyListRef toPlist(KRTypeRef v) { return static_cast<KRPropertyListRef>(v); }

KRPropertyListRef KRPropertyListCreateWithData(KRAllocatorRef, KRDataRef data, KROptionFlags options,
                                               KRPropertyListFormat* format, KRStringRef* error) {
  std::string why;
  const uint8_t* bytes;
  size_t n;
  KRPropertyListFormat found = 0;
  KRTypeRef result = nullptr;
  // The order matters: && stops at the first failure, so bytes and n are used only after dataBytes
  // has set them, and why keeps the first reason.
  if (validMutability(options, why) && dataBytes(data, bytes, n, why))
    result = readAny(bytes, n, Builder(options), found, why);
  if (!result) {
    report(error, why);
    return nullptr;
  }
  // Written only on success; after a failure the caller's variable keeps its old value.
  if (format) *format = found;
  return toPlist(result);
}

// The allocator and the options are ignored. Each branch either runs a writer or sets the reason,
// so a failure is reported with a text.
KRDataRef KRPropertyListCreateData(KRAllocatorRef, KRPropertyListRef propertyList, KRPropertyListFormat format,
                                   KROptionFlags, KRStringRef* error) {
  std::string out, why;
  bool ok = false;
  if (!propertyList) why = "No property list to write (NULL)";
  else if (format == kKRPropertyListBinaryFormat_v1_0) ok = writeBinary(propertyList, out, why);
  else if (format == kKRPropertyListXMLFormat_v1_0) ok = writeXML(propertyList, out, why);
  else if (format == kKRPropertyListOpenStepFormat) why = "Writing the OpenStep form is not supported";
  else why = kr::plist::format("Unknown property-list format %ld", static_cast<long>(format));
  if (!ok) {
    report(error, why);
    return nullptr;
  }
  return KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(out.data()), static_cast<KRIndex>(out.size()));
}

Boolean KRPropertyListIsValid(KRPropertyListRef propertyList, KRPropertyListFormat format) {
  if (!propertyList) return FALSE;
  // Checker compares only with the forms it knows, so an unknown number would still pass strings,
  // data and numbers. A tree can be valid for OpenStep although KRPropertyListCreateData does not
  // write that form.
  if (format != kKRPropertyListOpenStepFormat && format != kKRPropertyListXMLFormat_v1_0 &&
      format != kKRPropertyListBinaryFormat_v1_0)
    return FALSE;
  return Checker(format).check(propertyList);
}

KRPropertyListRef KRPropertyListCreateDeepCopy(KRAllocatorRef, KRPropertyListRef propertyList,
                                               KROptionFlags mutabilityOption) {
  std::string why;
  // There is no error parameter, so the reason is dropped, and NULL stands for a missing tree, a
  // bad option or a value that cannot be copied.
  if (!propertyList || !validMutability(mutabilityOption, why)) return nullptr;
  return toPlist(Copier(mutabilityOption).copy(propertyList));
}

KRSetRef _KRPropertyListCopyTopLevelKeys(KRAllocatorRef, KRDataRef data, KROptionFlags,
                                         KRPropertyListFormat* format, KRStringRef* error) {
  std::string why;
  const uint8_t* bytes;
  size_t n;
  KRSetRef keys = nullptr;
  KRPropertyListFormat found = 0;
  if (dataBytes(data, bytes, n, why)) {
    // Binary data has its own function for the keys; the other forms are read into a whole tree
    // first, which is immutable because it is dropped again below.
    if (hasBinaryHeader(bytes, n)) {
      found = kKRPropertyListBinaryFormat_v1_0;
      keys = binaryCopyTopLevelKeys(bytes, n, why);
    } else if (KRTypeRef plist = readAny(bytes, n, Builder(kKRPropertyListImmutable), found, why)) {
      if (kindOf(plist) == Kind::Dictionary) {
        ChildList entries(plist, countOf(plist, Kind::Dictionary));
        // The set takes its own references to the keys, so it has to be made before the tree is
        // released.
        keys = KRSetCreate(nullptr, const_cast<const void**>(entries.keys()), entries.count(), &kKRTypeSetCallBacks);
      } else {
        why = "Top-level object is not a dictionary";
      }
      KRRelease(plist);
    }
  }
  if (!keys) {
    report(error, why);
    return nullptr;
  }
  if (format) *format = found;
  return keys;
}

KRPropertyListRef _KRPropertyListCreateWithBinaryObject(KRAllocatorRef, const uint8_t* bytes, size_t length,
                                                         uint64_t ref, KROptionFlags options, KRStringRef* error) {
  std::string why;
  KRTypeRef result = nullptr;
  // A null pointer is refused only with a nonzero length; with length 0 it goes on to the header
  // test.
  if (!bytes && length) why = "No data (NULL)";
  else if (!hasBinaryHeader(bytes, length)) why = "Not binary property-list data";
  else if (validMutability(options, why)) result = binaryCreateObject(bytes, length, Builder(options), ref, why);
  if (!result) report(error, why);
  return toPlist(result);
}

Boolean _KRPropertyListCreateWithBinaryObjects(KRAllocatorRef, const uint8_t* bytes, size_t length, const uint64_t* refs,
                                               size_t count, KROptionFlags options, KRPropertyListRef* values,
                                               KRStringRef* error) {
  std::string why;
  bool done = false;
  // Cleared before any check, so the slots hold null and not leftovers when the arguments or the
  // header are refused.
  if (values)
    for (size_t i = 0; i < count; ++i) values[i] = nullptr;
  // Null refs or values are accepted when count is 0.
  if ((!bytes && length) || (!refs && count) || (!values && count)) why = "No data, references or values (NULL)";
  else if (!hasBinaryHeader(bytes, length)) why = "Not binary property-list data";
  else if (validMutability(options, why))
    done = binaryCreateObjects(bytes, length, Builder(options), refs, count, reinterpret_cast<KRTypeRef*>(values), why);
  if (!done) report(error, why);
  return done;
}

// Keeps the entries whose keys are in the set. Keys that the data lacks are no error, and when
// none match the result is an empty dictionary. Data whose top level is not a dictionary fails.
Boolean _KRPropertyListCreateFiltered(KRAllocatorRef, KRDataRef data, KROptionFlags options, KRSetRef keys,
                                      KRPropertyListRef* propertyList, KRStringRef* error) {
  std::string why;
  const uint8_t* bytes;
  size_t n;
  KRTypeRef result = nullptr;
  if (propertyList) *propertyList = nullptr;
  if (!keys) {
    why = "No key set (NULL)";
  } else if (validMutability(options, why) && dataBytes(data, bytes, n, why)) {
    // The same builder reads the tree and makes the filtered dictionary, so the mutability options
    // hold for both.
    Builder builder(options);
    KRPropertyListFormat found;
    if (hasBinaryHeader(bytes, n)) {
      result = binaryCreateFiltered(bytes, n, builder, keys, why);
    } else if (KRTypeRef plist = readAny(bytes, n, builder, found, why)) {
      if (kindOf(plist) == Kind::Dictionary) {
        ChildList entries(plist, countOf(plist, Kind::Dictionary));
        ValueStack pairs;
        for (KRIndex i = 0; i < entries.count(); ++i) {
          if (!KRSetContainsValue(keys, entries.key(i))) continue;
          // The stack owns what is pushed, while the tree still owns its entries, so each needs a
          // reference of its own; without the retains, one would be released twice.
          pairs.push(KRRetain(entries.key(i)));
          pairs.push(KRRetain(entries.value(i)));
        }
        result = builder.dictionary(pairs.from(0), pairs.size() / 2);
      } else {
        why = "Top-level object is not a dictionary";
      }
      // The kept keys and values live on through the references of the new dictionary.
      KRRelease(plist);
    }
  }
  if (!result) {
    report(error, why);
    return FALSE;
  }
  // A caller that passes no propertyList learns only whether the call succeeded, so the result is
  // released here.
  if (propertyList) *propertyList = toPlist(result);
  else KRRelease(result);
  return TRUE;
}
