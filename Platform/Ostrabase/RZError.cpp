// Error objects: construction, texts, equality and archiving.
#include "Ostrabase/RZError.h"

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZPOSIXError.h"
#include "RZInternal.h"

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

// Holds the error domains and user-info keys, and makes, describes, compares and archives error
// objects. The errorWithDomain factories copy what they are given, and the other methods read the
// stored domain, code and user info without changing them. The texts build on one another:
// copyDescription includes localizedDescription, and copyDebugDescription follows the chain of
// underlyingError. For an archive, encodeWithCoder keeps the entries that pass archivable, and
// initWithCoder checks what it decodes before it goes through errorWithDomain again.
const RZErrorDomain RZOSStatusErrorDomain = KRSTR("RZOSStatusErrorDomain");
const RZErrorDomain RZPOSIXErrorDomain = KRSTR("RZPOSIXErrorDomain");
const RZErrorDomain RZMochrelErrorDomain = KRSTR("RZMochrelErrorDomain");
const RZErrorDomain RZURLErrorDomain = KRSTR("RZURLErrorDomain");

// These texts are the keys written into archived user info, so changing one would keep lookups
// from finding values in archives made before the change.
const RZErrorUserInfoKey RZUnderlyingErrorKey = KRSTR("RZUnderlyingError");
const RZErrorUserInfoKey RZDebugDescriptionErrorKey = KRSTR("RZDebugDescription");
const RZErrorUserInfoKey RZLocalizedDescriptionKey = KRSTR("RZLocalizedDescription");
const RZErrorUserInfoKey RZLocalizedFailureReasonErrorKey = KRSTR("RZLocalizedFailureReason");
const RZErrorUserInfoKey RZFilePathErrorKey = KRSTR("RZFilePath");
const RZErrorUserInfoKey RZURLErrorKey = KRSTR("RZURL");
const RZErrorUserInfoKey RZURLErrorFailingURLErrorKey = KRSTR("RZErrorFailingURLKey");

RZ_REGISTER_CLASS_NAMED(kr::Error, RZObject, "RZError");

namespace kr {

namespace {

constexpr int kMaxUnderlyingInDebugDescription = 16;

// Built on first use and kept for the process. Errors without user info share it, so userInfo_ can
// be read without a null check.
KRDictionaryRef emptyDictionary() {
  static const KRDictionaryRef empty =
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  return empty;
}

// The classes an error's user info may hold in an archive.
std::span<const RZClass* const> userInfoClasses() {
  // Static because the returned span points into this array. Error itself is in the list so that
  // an underlying error can travel with the outer one.
  static const std::array<const RZClass*, 12> classes = {
      RZClass::array(),  RZClass::data(),  RZClass::date(),       RZClass::dictionary(),
      RZClass::number(), RZClass::string(), RZClass::url(),       RZClass::uuid(),
      RZClass::set(),    RZClass::orderedSet(), RZClass::null(), Error::staticClass()};
  return classes;
}

bool isUserInfoClass(const kr::Object* obj) {
  for (const RZClass* c : userInfoClasses())
    if (rz::isKindOf(obj, c)) return true;
  return false;
}

// Whether value and everything in it can travel in an error's archive.
bool archivable(const kr::Object* value, int depth) {
  // The depth bound also ends the recursion for values nested too deeply. An Error counts as
  // archivable without a look inside, because its own encodeWithCoder filters its user info.
  if (!value || depth > RZKeyedUnarchiver::kMaxDepth || !isUserInfoClass(value)) return false;
  bool ok = true;
  // Each element overwrites ok, so the result relies on the walk ending at the first false that is
  // returned.
  auto each = [&](const void* v) { return ok = archivable(static_cast<const kr::Object*>(v), depth + 1); };
  if (rz::isKindOf(value, RZClass::array())) {
    KRArrayApplyBlock(rz::handle<KRArrayRef>(value), each);
  } else if (rz::isKindOf(value, RZClass::dictionary())) {
    KRDictionaryApplyBlock(rz::handle<KRDictionaryRef>(value), [&](const void* k, const void* v) {
      return ok = archivable(static_cast<const kr::Object*>(k), depth + 1) &&
                  archivable(static_cast<const kr::Object*>(v), depth + 1);
    });
  } else if (rz::isKindOf(value, RZClass::set()) || rz::isKindOf(value, RZClass::orderedSet())) {
    // The set functions take a plain function and a context pointer, so the lambda can capture
    // nothing and gets its state through Walk.
    struct Walk {
      bool* ok;
      int depth;
    } walk{&ok, depth};
    auto apply = [](const void* v, void* context) {
      auto* w = static_cast<Walk*>(context);
      // This callback returns nothing and cannot end the walk; the test keeps a later good element
      // from overwriting an earlier false.
      if (*w->ok) *w->ok = archivable(static_cast<const kr::Object*>(v), w->depth + 1);
    };
    if (rz::isKindOf(value, RZClass::set()))
      KRSetApplyFunction(rz::handle<KRSetRef>(value), apply, &walk);
    else
      KROrderedSetApplyFunction(rz::handle<KROrderedSetRef>(value), apply, &walk);
  }
  return ok;
}

bool stringKeysOnly(KRDictionaryRef dict) {
  bool ok = true;
  KRDictionaryApplyBlock(dict, [&](const void* key, const void*) {
    return ok = rz::isKindOf(static_cast<const kr::Object*>(key), RZClass::string());
  });
  return ok;
}

}  // namespace

// Takes over references that the factories have already copied or shared; it makes no copies of
// its own.
Error::Error(Ref<KRStringRef> domain, int64_t code, Ref<KRDictionaryRef> userInfo) noexcept
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error::~Error() = default;

// A null domain aborts the process, so callers with outside input, such as initWithCoder, have to
// check it first. The copies keep later changes to a caller's mutable string or dictionary out of
// the error.
Ref<const Error> Error::errorWithDomain(KRStringRef domain, int64_t code, KRDictionaryRef userInfo) {
  if (!domain) rz::detail::programmingError(__func__, "an error needs a domain");
  Ref<KRDictionaryRef> info = userInfo ? adopt(KRDictionaryCreateCopy(nullptr, userInfo)) : Ref<KRDictionaryRef>(emptyDictionary());
  return Ref<const Error>::adopt(new Error(adopt(KRStringCreateCopy(nullptr, domain)), code, std::move(info)));
}

Ref<const Error> Error::errorWithDomain(KRStringRef domain, int64_t code, std::string_view debugDescription) {
  Ref<KRStringRef> text = makeString(debugDescription);
  // Text that cannot be made into a string becomes "?", because a null value must not go into the
  // dictionary.
  if (!text) text = Ref<KRStringRef>(KRSTR("?"));
  const void* key = RZDebugDescriptionErrorKey;
  const void* value = text.get();
  Ref<KRDictionaryRef> info = adopt(
      KRDictionaryCreate(nullptr, &key, &value, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  return errorWithDomain(domain, code, info);
}

// The result is borrowed from the user info; a caller that needs it beyond the life of the error
// must hold its own reference.
const kr::Object* Error::userInfoValue(KRStringRef key) const noexcept {
  return static_cast<const kr::Object*>(KRDictionaryGetValue(userInfo_, key));
}

// A value of another class under the key counts as no underlying error.
const Error* Error::underlyingError() const noexcept { return rz::cast<Error>(userInfoValue(RZUnderlyingErrorKey)); }

bool Error::hasDomain(KRStringRef domain) const noexcept { return KREqual(domain_, domain); }

namespace {
// Relaxed order is enough as long as the flag stands alone and announces no other data to the
// reading thread.
std::atomic<bool> gFileNameLocalization{true};
}  // namespace

void Error::_setFileNameLocalizationEnabled(bool enabled) noexcept {
  gFileNameLocalization.store(enabled, std::memory_order_relaxed);
}

bool Error::fileNameLocalizationEnabled() noexcept { return gFileNameLocalization.load(std::memory_order_relaxed); }

// Prefers the given description, then the given failure reason, then the system's message for a
// POSIX code, and last the domain and code. A value that is not a string is passed over. Code -5
// in RZURLErrorDomain ends in "(RZURLErrorDomain error -5.)".
Ref<KRStringRef> Error::localizedDescription() const {
  const kr::Object* given = userInfoValue(RZLocalizedDescriptionKey);
  if (rz::isKindOf(given, RZClass::string())) return Ref<KRStringRef>(rz::handle<KRStringRef>(given));
  std::string text = "The operation couldn\u2019t be completed.";
  const kr::Object* reason = userInfoValue(RZLocalizedFailureReasonErrorKey);
  if (rz::isKindOf(reason, RZClass::string())) {
    text += ' ';
    text += utf8(rz::handle<KRStringRef>(reason));
  } else if (hasDomain(RZPOSIXErrorDomain) && code_ > 0 && code_ <= kRZPOSIXErrorELAST) {
    text += ' ';
    // The range test above also makes this narrowing from 64 to 32 bits lossless.
    text += RZPOSIXErrorGetMessage(static_cast<int32_t>(code_));
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, " error %" PRId64 ".)", code_);
    text += " (";
    text += utf8(domain_);
    text += buf;
  }
  return makeString(text);
}

// Gives "domain error code: description", then the user info in braces unless it is empty. The
// caller owns the returned string, since leak() gives up the reference held here.
KRStringRef Error::copyDescription() const {
  char code[32];
  std::snprintf(code, sizeof code, "%" PRId64, code_);
  std::string text(utf8(domain_));
  text += " error ";
  text += code;
  text += ": ";
  text += utf8(localizedDescription());
  if (KRDictionaryGetCount(userInfo_) > 0) {
    text += " {";
    bool first = true;
    KRDictionaryApplyBlock(userInfo_, [&](const void* key, const void* value) {
      text += first ? "" : "; ";
      first = false;
      text += rz::detail::describe(static_cast<const kr::Object*>(key));
      text += " = ";
      text += rz::detail::describe(static_cast<const kr::Object*>(value));
      return true;
    });
    text += '}';
  }
  return makeString(text).leak();
}

// Adds one line for each underlying error, stopping after 16 so that a long chain cannot grow the
// text without limit.
KRStringRef Error::copyDebugDescription() const {
  std::string text = rz::detail::describe(this);
  const Error* e = underlyingError();
  for (int n = 0; e && n < kMaxUnderlyingInDebugDescription; ++n, e = e->underlyingError()) {
    text += "\nUnderlying: ";
    text += rz::detail::describe(e);
  }
  return makeString(text).leak();
}

// The same object is equal at once; otherwise code, domain and user info must all match, with the
// cheap integer test first.
bool Error::equals(const kr::Object& other) const noexcept {
  const Error* o = rz::cast<Error>(&other);
  return o && (o == this || (code_ == o->code_ && KREqual(domain_, o->domain_) && KREqual(userInfo_, o->userInfo_)));
}

// Leaves the user info out, which is allowed: equal errors have equal domains and codes and so
// equal hashes. Errors that differ only in user info share a hash and are told apart by equals.
KRHashCode Error::hash() const noexcept { return KRHash(domain_) ^ static_cast<KRHashCode>(code_); }

// ---- Archiving ---------------------------------------------------------------------

void Error::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(domain_, KRSTR("domain"));
  coder.encodeInt64(code_, KRSTR("code"));
  Ref<KRMutableDictionaryRef> info = adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                                    &kKRTypeDictionaryValueCallBacks));
  // Entries with a key that is not a string, or with a value that cannot be archived, are left out
  // silently, so a decoded error may not equal the one encoded.
  KRDictionaryApplyBlock(userInfo_, [&](const void* key, const void* value) {
    auto* k = static_cast<const kr::Object*>(key);
    if (rz::isKindOf(k, RZClass::string()) && archivable(static_cast<const kr::Object*>(value), 0))
      KRDictionarySetValue(info, key, value);
    return true;
  });
  coder.encodeObject(rz::object(info.get()), KRSTR("userInfo"));
}

Ref<const Error> Error::initWithCoder(RZCoder& coder) {
  Ref<const kr::Object> domain = coder.decodeObjectOfClass(RZClass::string(), KRSTR("domain"));
  // This must return before the end of the method, because errorWithDomain aborts on a null
  // domain. A failure the coder already has is kept rather than replaced.
  if (!domain) {
    if (!coder.error())
      coder.failWithError(errorWithDomain(RZMochrelErrorDomain, RZCoderValueNotFoundError, "The error has no domain."));
    return nullptr;
  }
  int64_t code = coder.decodeInt64ForKey(KRSTR("code"));
  Ref<const kr::Object> info = coder.decodeObjectOfClasses(userInfoClasses(), KRSTR("userInfo"));
  if (info && !rz::isKindOf(info, RZClass::dictionary())) {
    coder.failWithError(
        errorWithDomain(RZMochrelErrorDomain, RZCoderReadCorruptError, "The error's user info is not a dictionary."));
    return nullptr;
  }
  // The class list admits other kinds of object as keys too, so the string rule that
  // encodeWithCoder follows is enforced again here.
  if (info && !stringKeysOnly(rz::handle<KRDictionaryRef>(info.get()))) {
    coder.failWithError(errorWithDomain(RZMochrelErrorDomain, RZCoderReadCorruptError,
                                        "The error's user info has a key that is not a string."));
    return nullptr;
  }
  // Catches a failure in decoding the code or the user info. Missing user info without a failure
  // is accepted and becomes the empty dictionary.
  if (coder.error()) return nullptr;
  return errorWithDomain(rz::handle<KRStringRef>(domain), code, rz::handle<KRDictionaryRef>(info.get()));
}

}  // namespace kr
