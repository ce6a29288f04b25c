// The record of an evaluated item, its secure coding and the prompt names.
#include "Quaybell/security/QBCodeEvaluationInfo.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "base/QBSecureCoding.h"

#include <bit>
#include <iterator>

// Holds one evaluated item as a mutex-guarded record, archives and restores it by keyed coding,
// and turns prompt codes into names. Object-valued properties share one array indexed by Field,
// and parallel tables give each slot its class and its archive key, so setting, encoding and
// decoding run from the same tables. Identity rests on a UUID given at construction: a fresh
// record gets a new one, a decoded record takes the archived one. Accessors lock for a single read
// or write, so several calls in a row do not form a consistent snapshot.
RZ_REGISTER_CLASS(QBCodeEvaluationInfo, RZObject);

const KRStringRef _QBCEResultSubmitMalwareReportKey = KRSTR("QBCEResultSubmitMalwareReport");
const KRStringRef _QBCEResultUnquarantineServerKey = KRSTR("QBCEResultUnquarantineServer");
const KRStringRef _QBCEResultUnquarantineDiskImageKey = KRSTR("QBCEResultUnquarantineDiskImage");
const KRStringRef _QBCEResultAlwaysAllowDeveloperKey = KRSTR("QBCEResultAlwaysAllowDeveloper");

namespace {

using Field = QBCodeEvaluationInfo::Field;

enum class Kind : uint8_t { url, string, date };

// The class of each field, indexed by Field.
constexpr Kind kFieldKinds[] = {
    Kind::url,    Kind::string, Kind::url,    Kind::url,    Kind::url,  Kind::string, Kind::string,
    Kind::string, Kind::string, Kind::string, Kind::string, Kind::string, Kind::date, Kind::url,
};
// This checks the number of entries, not their order. Swapping two entries still compiles, yet
// setValue would then test a field against the wrong class.
static_assert(std::size(kFieldKinds) == size_t(Field::count_));

// The numeric prompt type is the index here, so entries must stay in enum order: 3 gives
// "DeveloperApproval", 17 the last name.
constexpr const char* kPromptTypeNames[] = {
    "Signature",        "BundleIntegrity",         "Malware",          "DeveloperApproval",
    "32BitDeprecation", "QuarantineFirstOpen",     "NotMakerseal",     "NotWickmart",
    "WeakSignature",    "Revoked",                 "UnwantedSoftware", "RestoreNameIcon",
    "InvalidProfile",   "UntrustedEnterpriseDeveloper", "UntrustedAdhocDeveloper", "UntrustedFreeDeveloper",
    "BetaExpired",      "InvalidBetaProfile",
};
constexpr const char* kPromptResponseNames[] = {
    "Error",       "Cancel",          "Acknowledge",         "Allow Override",    "Allow Team",
    "Show Preferences", "Show Origin", "Trash",              "Eject",             "Show in Pathwick",
    "Restore Name & Icon", "Show in Trialwing", "Send to Orvane",
};

// Returns a newly created string on both paths, which the caller must release. Values outside the
// table are not an error: with the 18 prompt types, 18 becomes "Unknown (18)" and -1 becomes
// "Unknown (-1)".
KRStringRef nameFrom(const char* const* names, size_t count, int64_t value) {
  if (value >= 0 && uint64_t(value) < count)
    return KRStringCreateWithCString(nullptr, names[value], kKRStringEncodingUTF8);
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("Unknown (%ld)"), long(value));
}


// The classes that may stand anywhere inside "results".
KRSetRef resultClasses() {
  // Built once on first use and never released, so callers borrow the set. Initialisation of a
  // function-local static is thread-safe.
  static const KRSetRef classes = [] {
    const void* values[] = {RZClass::dictionary(), RZClass::string(), RZClass::number()};
    return KRSetCreate(nullptr, values, KRIndex(std::size(values)), &kKRTypeSetCallBacks);
  }();
  return classes;
}

// Encoding and decoding both use these keys, so changing a string would keep existing archives
// from yielding that value.
const KRStringRef kIdentifierKey = KRSTR("identifier");
const KRStringRef kUIDKey = KRSTR("uid");
const KRStringRef kTotalUnitsKey = KRSTR("totalUnits");
const KRStringRef kCompletedUnitsKey = KRSTR("completedUnits");
const KRStringRef kNotarizedKey = KRSTR("notarized");
const KRStringRef kMovedToTrashKey = KRSTR("movedToTrash");
const KRStringRef kResultsKey = KRSTR("results");

}  // namespace

KRStringRef StringFromQBCEPromptType(QBCEPromptType type) {
  return nameFrom(kPromptTypeNames, std::size(kPromptTypeNames), type);
}

KRStringRef StringFromQBCEPromptResponse(QBCEPromptResponse response) {
  return nameFrom(kPromptResponseNames, std::size(kPromptResponseNames), response);
}

bool isOneOrNoneQBCodeEvaluationPromptOptionsSet(QBCodeEvaluationPromptOptions options) {
  // Counts the set bits: 0 has none and 4 has one, so both pass, while 6 has two and fails.
  return std::popcount(options) <= 1;
}

kr::Ref<QBCodeEvaluationInfo> QBCodeEvaluationInfo::init() {
  return kr::Ref<QBCodeEvaluationInfo>::adopt(new QBCodeEvaluationInfo(kr::adopt(KRUUIDCreate(nullptr))));
}

KRStringRef QBCodeEvaluationInfo::keyOf(Field field) noexcept {
  // The order must follow Field, as in kFieldKinds. The strings are also archive keys, so a
  // reordered table would file values under the wrong names.
  static const KRStringRef keys[] = {
      KRSTR("url"),           KRSTR("teamName"),          KRSTR("displayBundleURL"), KRSTR("processURL"),
      KRSTR("responsibleURL"), KRSTR("signingID"),        KRSTR("processSigningID"), KRSTR("responsibleSigningID"),
      KRSTR("teamID"),        KRSTR("processTeamID"),     KRSTR("responsibleTeamID"), KRSTR("malwareName"),
      KRSTR("notarizationDate"), KRSTR("trashedURL"),
  };
  static_assert(std::size(keys) == size_t(Field::count_));
  return keys[size_t(field)];
}

const RZClass* QBCodeEvaluationInfo::classOf(Field field) noexcept {
  switch (kFieldKinds[size_t(field)]) {
    case Kind::url: return RZClass::url();
    case Kind::string: return RZClass::string();
    case Kind::date: return RZClass::date();
  }
  return nullptr;
}

kr::Ref<const kr::Object> QBCodeEvaluationInfo::value(Field field) const {
  // The returned reference is taken while the lock is held, so the object stays alive for the
  // caller even if a setter replaces it right afterwards.
  std::lock_guard<std::mutex> hold(lock_);
  return fields_[size_t(field)];
}

// Null clears the field. A value of the wrong class returns false and leaves the earlier value in
// place.
bool QBCodeEvaluationInfo::setValue(Field field, const kr::Object* value) {
  if (value && !rz::isKindOf(value, classOf(field))) return false;
  // Strings may be mutable: the record keeps its own copy.
  kr::Ref<const kr::Object> copy = value ? rz::copy(value) : nullptr;
  // The class check and the copy are done before locking, so the mutex covers just the store.
  std::lock_guard<std::mutex> hold(lock_);
  fields_[size_t(field)] = std::move(copy);
  return true;
}

kr::Ref<KRURLRef> QBCodeEvaluationInfo::urlValue(Field field) const {
  kr::Ref<const kr::Object> v = value(field);
  if (!v || !rz::isKindOf(v.get(), RZClass::url())) return nullptr;
  return kr::Ref<KRURLRef>::retain(rz::handle<KRURLRef>(v.get()));
}

kr::Ref<KRStringRef> QBCodeEvaluationInfo::stringValue(Field field) const {
  kr::Ref<const kr::Object> v = value(field);
  if (!v || !rz::isKindOf(v.get(), RZClass::string())) return nullptr;
  return kr::Ref<KRStringRef>::retain(rz::handle<KRStringRef>(v.get()));
}

// Each generated accessor locks on its own. Reading completedUnits and then totalUnits may
// therefore straddle an update from another thread.
#define QB_CE_SCALAR(Type, getter, setter, member) \
  Type QBCodeEvaluationInfo::getter() const {      \
    std::lock_guard<std::mutex> hold(lock_);       \
    return member;                                 \
  }                                                \
  void QBCodeEvaluationInfo::setter(Type value) {  \
    std::lock_guard<std::mutex> hold(lock_);       \
    member = value;                                \
  }
QB_CE_SCALAR(uint32_t, uid, setUID, uid_)
QB_CE_SCALAR(bool, isNotarized, setNotarized, notarized_)
QB_CE_SCALAR(bool, isMovedToTrash, setMovedToTrash, movedToTrash_)
QB_CE_SCALAR(int64_t, totalUnits, setTotalUnits, totalUnits_)
QB_CE_SCALAR(int64_t, completedUnits, setCompletedUnits, completedUnits_)
#undef QB_CE_SCALAR

kr::Ref<KRDictionaryRef> QBCodeEvaluationInfo::results() const {
  std::lock_guard<std::mutex> hold(lock_);
  return results_;
}

void QBCodeEvaluationInfo::setResults(KRDictionaryRef results) {
  // The dictionary is retained, not copied, and null clears it.
  kr::Ref<KRDictionaryRef> held = results ? kr::Ref<KRDictionaryRef>::retain(results) : nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  results_ = std::move(held);
}

KRStringRef QBCodeEvaluationInfo::copyDescription() const {
  // Must run without lock_ held: accessors such as uid() take it themselves, and std::mutex is not
  // recursive.
  kr::Ref<KRURLRef> itemURL = url();
  kr::Ref<KRURLRef> bundleURL = displayBundleURL();
  kr::Ref<KRStringRef> path = itemURL ? kr::adopt(KRURLCopyFileSystemPath(itemURL.get(), kKRURLPOSIXPathStyle)) : nullptr;
  kr::Ref<KRStringRef> bundlePath = bundleURL ? kr::adopt(KRURLCopyFileSystemPath(bundleURL.get(), kKRURLPOSIXPathStyle)) : nullptr;
  kr::Ref<KRStringRef> team = teamName();
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("path=%@ team=%@ uid=%u bundle=%@"), path.get(), team.get(),
                                  unsigned(uid()), bundlePath.get());
}

bool QBCodeEvaluationInfo::equals(const kr::Object& other) const noexcept {
  const QBCodeEvaluationInfo* o = rz::cast<QBCodeEvaluationInfo>(&other);
  // Only the identifier counts, so a record decoded from an archive equals its source even after
  // other properties change. hash() uses the same identifier, which keeps equal records hashing
  // alike.
  return o && KREqual(identifier_.get(), o->identifier_.get());
}

KRHashCode QBCodeEvaluationInfo::hash() const noexcept { return KRHash(identifier_.get()); }

void QBCodeEvaluationInfo::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(identifier_.get()), kIdentifierKey);
  for (size_t i = 0; i < size_t(Field::count_); ++i) {
    const kr::Ref<const kr::Object> v = value(Field(i));
    coder.encodeObject(v.get(), keyOf(Field(i)));
  }
  // The unsigned uid travels as a signed 32-bit value and is cast back on decoding: 4294967294 is
  // written as -2 and returns as 4294967294.
  coder.encodeInt32(int32_t(uid()), kUIDKey);
  coder.encodeInt64(totalUnits(), kTotalUnitsKey);
  coder.encodeInt64(completedUnits(), kCompletedUnitsKey);
  coder.encodeBool(isNotarized(), kNotarizedKey);
  coder.encodeBool(isMovedToTrash(), kMovedToTrashKey);
  const kr::Ref<KRDictionaryRef> r = results();
  coder.encodeObject(rz::object(r.get()), kResultsKey);
}

kr::Ref<const QBCodeEvaluationInfo> QBCodeEvaluationInfo::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> identifier = qb_decodeObjectOfClass(coder, RZClass::uuid(), kIdentifierKey);
  // The identifier is mandatory. The not-found error is raised only when the coder has none yet,
  // so an earlier, more specific error is kept.
  if (!identifier && !coder.error())
    coder.failWithError(RZError::errorWithDomain(RZMochrelErrorDomain, RZCoderValueNotFoundError,
                                                 "a code-evaluation record without its identifier")
                            .get());
  if (coder.error()) return nullptr;
  kr::Ref<QBCodeEvaluationInfo> info = kr::Ref<QBCodeEvaluationInfo>::adopt(
      new QBCodeEvaluationInfo(kr::Ref<KRUUIDRef>::retain(rz::handle<KRUUIDRef>(identifier.get()))));
  // Fields are written directly, without lock_, because no other thread can reach the new record
  // yet. Null without a coder error leaves the field empty.
  for (size_t i = 0; i < size_t(Field::count_); ++i) {
    kr::Ref<const kr::Object> v = qb_decodeObjectOfClass(coder, classOf(Field(i)), keyOf(Field(i)));
    if (coder.error()) return nullptr;
    info->fields_[i] = std::move(v);
  }
  info->uid_ = uint32_t(coder.decodeInt32ForKey(kUIDKey));
  info->totalUnits_ = coder.decodeInt64ForKey(kTotalUnitsKey);
  info->completedUnits_ = coder.decodeInt64ForKey(kCompletedUnitsKey);
  info->notarized_ = coder.decodeBoolForKey(kNotarizedKey);
  info->movedToTrash_ = coder.decodeBoolForKey(kMovedToTrashKey);
  kr::Ref<const kr::Object> results = qb_decodeObjectOfClasses(coder, resultClasses(), kResultsKey);
  // This one check covers the scalars above as well as the results.
  if (coder.error()) return nullptr;
  // The allowed classes include strings and numbers because those may sit inside the dictionary,
  // so a bare string could also arrive at the top level. It is turned away here, before the cast
  // to a dictionary.
  if (results && !rz::isKindOf(results.get(), RZClass::dictionary())) {
    coder.failWithError(RZError::errorWithDomain(RZMochrelErrorDomain, RZCoderReadCorruptError,
                                                 "the results of a code-evaluation record are no dictionary")
                            .get());
    return nullptr;
  }
  info->results_ = results ? kr::Ref<KRDictionaryRef>::retain(rz::handle<KRDictionaryRef>(results.get())) : nullptr;
  return info;
}
