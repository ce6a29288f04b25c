// The plug-in query of a query dictionary: candidates, gates, the walk of
// the dictionary's keys and the pattern operators.
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"

#include "Kelvane/KRLazyICU.h"

#include <algorithm>
#include <atomic>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "System/LoaderPlatform.h"
#include "VXStore/VXString.h"
#include "base/QBSecureCoding.h"
#include "filesystem/FSNode.h"
#include "proxies/QBProxyContext.h"
#include "tables/QBHookwellInfoPlist.h"

// Answers a plug-in search described by a dictionary of keys and wanted values. Identifiers and
// extension point names in the dictionary select candidates from the binding maps; without a
// usable name the plug-ins of the database are walked instead. matchesPlugin puts a candidate
// through validity, platform, architecture and system mode gates and then through the dictionary,
// where the first unmet key rejects it. Values come from the plug-in's record first, then from its
// Info dictionary merged with that of its extension point. Accepted units are sorted by priority
// and yielded by the base class.
RZ_REGISTER_CLASS(QBPlugInQueryWithQueryDictionary, QBPlugInQuery);

namespace {

// Shared by the process and atomic, so it can be replaced while queries run. A null source means
// there is no system mode.
std::atomic<Quaybell::Proxies::SystemModeSource> gSystemModeSource{nullptr};

bool isString(const kr::Object* object) { return object && object->typeID() == KRStringGetTypeID(); }
bool isArray(const kr::Object* object) { return object && object->typeID() == KRArrayGetTypeID(); }
bool isDictionary(const kr::Object* object) { return object && object->typeID() == KRDictionaryGetTypeID(); }
// Needs a real boolean object with this value. Null, a number or a string is neither true nor
// false here.
bool isBoolean(const kr::Object* object, bool value) {
  return object && object->typeID() == KRBooleanGetTypeID() &&
         bool(KRBooleanGetValue(static_cast<KRBooleanRef>(static_cast<const void*>(object)))) == value;
}
KRStringRef asString(const kr::Object* object) { return static_cast<KRStringRef>(static_cast<const void*>(object)); }

bool hasPrefix(KRStringRef string, const char* prefix) { return KRStringHasPrefix(string, kr::constantString(prefix)); }

// from must not exceed the length. The calls here meet this by testing for a prefix of that length
// first.
kr::Ref<KRStringRef> suffix(KRStringRef string, KRIndex from) {
  const KRIndex length = KRStringGetLength(string);
  return kr::adopt(KRStringCreateWithSubstring(nullptr, string, KRRangeMake(from, length - from)));
}

const KRStringRef kIdentifierKey = KRSTR("RZExtensionIdentifier");
const KRStringRef kPointNameKey = KRSTR("RZExtensionPointName");
const KRStringRef kPointIdentifierKey = KRSTR("RZExtensionPointIdentifier");
const KRStringRef kUUIDKey = KRSTR("com.orvane.uuid");
const KRStringRef kContainingAppKey = KRSTR("RZExtensionContainingApp");
const KRStringRef kORKey = KRSTR("QBShouldORIdentifiers");
const KRStringRef kPlatformsKey = KRSTR("QB:ExtensionPlatforms");
const KRStringRef kUnsupportedArchitecturesKey = KRSTR("QB:IncludeUnsupportedArchitectures");
const KRStringRef kRestrictedKey = KRSTR("QB:IncludeRestricted");

// The plug-in's value for one of the keys the unit answers, or none.
kr::Ref<const kr::Object> unitValue(_QBDatabase* db, const QBPluginData* data, KRStringRef key) {
  auto text = [&](VXStringID string) -> kr::Ref<const kr::Object> {
    // A zero id gives null, and matchesPlugin then looks for the key in the Info dictionary.
    if (!string) return nullptr;
    return kr::Ref<const kr::Object>::adopt(_VXStringCopyKRString(_QBDatabaseGetStore(db), string));
  };
  // A plug-in flagged as an override answers with its effective identifier instead of the stored
  // one.
  if (KREqual(key, kIdentifierKey))
    return text((data->pluginFlags & kQBPluginFlagIsOverride) ? data->effectiveIdentifier : data->identifier);
  if (KREqual(key, kPointNameKey)) return text(data->extensionPointName);
  if (KREqual(key, kPointIdentifierKey)) return text(data->rawExtensionPointIdentifier);
  if (KREqual(key, kUUIDKey)) return text(data->uuid);
  if (KREqual(key, kContainingAppKey)) {
    if (!db) {
      QB_LOG_ERROR(_QBDefaultLog(), "parentApp value for plugin was invalid");
      return nullptr;
    }
    // The containing app is answered as a file system path, reached from the parent bundle through
    // its bookmark and the resolved node. A missing link in that chain gives null.
    const QBBundleData* parent = data->parent ? _QBBundleGet(db, data->parent) : nullptr;
    if (!parent || !parent->base.bookmark) return nullptr;
    kr::Ref<FSNode> node = kr::adopt(_QBAliasCopyResolvedNode(db, parent->base.bookmark, nullptr, nullptr, nullptr));
    if (!node) return nullptr;
    kr::Ref<KRStringRef> path = node->pathWithError(nullptr);
    return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(path.get()));
  }
  return nullptr;
}

kr::Ref<KRDictionaryRef> plistDictionary(_QBDatabase* db, QBPlistID unit) {
  if (!unit) return nullptr;
  KRDataRef data = _QBPlistGet(db, unit);
  if (!data) return nullptr;
  kr::Ref<KRDataRef> held = kr::adopt(data);
  KRDictionaryRef dictionary = _QBPlistDataGetDictionary(held.get(), nullptr);
  return dictionary ? kr::adopt(dictionary) : nullptr;
}

// The plug-in's Info dictionary with its extension point's SDK dictionary
// merged in.
kr::Ref<KRDictionaryRef> mergedInfo(_QBDatabase* db, QBPluginID unit, const QBPluginData* data) {
  kr::Ref<KRDictionaryRef> info = plistDictionary(db, data->base.infoDictionary);
  kr::Ref<KRDictionaryRef> sdk = plistDictionary(db, _QBPluginGetSDKDictionaryDataUnit(db, unit, data));
  // An absent Info dictionary becomes an empty one, so the SDK dictionary can still be merged into
  // it and callers get a dictionary to search.
  if (!info) info = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                 &kKRTypeDictionaryValueCallBacks));
  if (!sdk || KRDictionaryGetCount(sdk.get()) == 0) return info;
  kr::Ref<KRMutableDictionaryRef> merged = qb_resolveHookwellInfoPlistWithDictionary(info.get(), sdk.get());
  // If the merge gives nothing, the plug-in's own dictionary is used alone.
  return merged ? kr::adopt(KRDictionaryCreateCopy(nullptr, merged.get())) : info;
}

const kr::Object* valueIn(KRDictionaryRef dictionary, KRStringRef key) {
  return dictionary ? static_cast<const kr::Object*>(KRDictionaryGetValue(dictionary, key)) : nullptr;
}

bool anyStringMatches(KRArrayRef values, const kr::Object* pattern) {
  // One matching element is enough. Elements that are not strings are passed over.
  for (KRIndex i = 0, n = KRArrayGetCount(values); i < n; ++i) {
    const auto* element = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(values, i));
    if (isString(element) && qb_matchesForPluginQuery(asString(element), pattern)) return true;
  }
  return false;
}

bool booleanValue(KRDictionaryRef dictionary, KRStringRef key) { return isBoolean(valueIn(dictionary, key), true); }

// Whether one of the plug-in's slices runs on this machine.
bool hasRunnableSlice(const QBPluginData* data) {
  bool runnable = false;
  _QBEnumerateSliceMask(data->base._sliceMask, [&](uint64_t slice, bool* stop) {
    if (_QBIsCPUTypeSubtypeRunnable(int32_t(uint32_t(slice)), int32_t(uint32_t(slice >> 32)))) {
      runnable = true;
      *stop = true;
    }
  });
  return runnable;
}

// Whether the plug-in's platform is one the query names (6 standing also
// for 2), or the active one when the query names none.
bool platformAccepted(KRDictionaryRef query, uint32_t platformOfPlugin, uint32_t activePlatform) {
  const kr::Object* platforms = valueIn(query, kPlatformsKey);
  if (!isArray(platforms) || KRArrayGetCount(static_cast<KRArrayRef>(static_cast<const void*>(platforms))) <= 0)
    return platformOfPlugin == activePlatform;
  bool accepted = false;
  auto array = static_cast<KRArrayRef>(static_cast<const void*>(platforms));
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n && !accepted; ++i) {
    const auto* element = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(array, i));
    if (!element || element->typeID() != KRNumberGetTypeID()) continue;
    int64_t platform = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(element)), kKRNumberSInt64Type, &platform);
    accepted = uint64_t(platform) == platformOfPlugin || (platform == 6 && platformOfPlugin == 2);
  }
  return accepted;
}

// The plug-in's value for a queried key: the unit's own, else its
// extension attributes', else its merged Info dictionary's (which
// infoDictionary makes only when first asked).
template <class InfoDictionary>
kr::Ref<const kr::Object> queriedValue(_QBDatabase* db, const QBPluginData* data, KRStringRef key,
                                       InfoDictionary& infoDictionary) {
  kr::Ref<const kr::Object> value = unitValue(db, data, key);
  if (value) return value;
  KRDictionaryRef merged = infoDictionary();
  const kr::Object* extension = valueIn(merged, KRSTR("RZExtension"));
  const kr::Object* attributes =
      isDictionary(extension)
          ? valueIn(static_cast<KRDictionaryRef>(static_cast<const void*>(extension)), KRSTR("RZExtensionAttributes"))
          : nullptr;
  const kr::Object* found =
      isDictionary(attributes) ? valueIn(static_cast<KRDictionaryRef>(static_cast<const void*>(attributes)), key) : nullptr;
  if (!found) found = valueIn(merged, key);
  return kr::Ref<const kr::Object>(found);
}

// Whether the plug-in's value meets what the query wants: false also for a
// missing value; true for a missing or false one when false is wanted; not
// false when true is wanted; a matching string, or an array with one.
bool valueMeetsQuery(const kr::Object* wanted, const kr::Object* value) {
  if (isBoolean(wanted, false)) return !value || isBoolean(value, false);
  if (!value) return false;
  if (isBoolean(wanted, true)) return !isBoolean(value, false);
  if (isString(value)) return qb_matchesForPluginQuery(asString(value), wanted);
  if (isArray(value)) return anyStringMatches(static_cast<KRArrayRef>(static_cast<const void*>(value)), wanted);
  return false;
}

}  // namespace

// Returns the previous source, so a caller can put it back. A query that has already cached its
// mode does not notice the change.
Quaybell::Proxies::SystemModeSource Quaybell::Proxies::setSystemModeSource(SystemModeSource source) {
  return gSystemModeSource.exchange(source);
}

// ---- The helpers -------------------------------------------------------------------------------------------

kr::Ref<KRStringRef> qb_cleanForPluginQuery(KRStringRef string) {
  // Turns a pattern into a literal name for a binding map lookup, or null if it has none.
  // "=com.example.a" gives "com.example.a", a string that starts with a letter or digit is
  // returned as it is, and "<>com.example.a" gives null, because an exclusion names no candidate.
  if (!string) return nullptr;
  const KRIndex length = KRStringGetLength(string);
  if (length == 0) return nullptr;
  const UniChar first = KRStringGetCharacterAtIndex(string, 0);
  if (first == '=') return suffix(string, 1);
  // A character outside the basic plane takes two UTF-16 units. The pair is joined before the
  // test, since its first half alone is not alphanumeric and a name starting with such a letter
  // would be turned away.
  UChar32 point = first;
  if (U16_IS_LEAD(first) && length > 1) {
    const UniChar trail = KRStringGetCharacterAtIndex(string, 1);
    if (U16_IS_TRAIL(trail)) point = U16_GET_SUPPLEMENTARY(first, trail);
  }
  if (u_isalnum(point)) return kr::Ref<KRStringRef>(string);
  return nullptr;
}

bool qb_matchesStringForPluginQuery(KRStringRef value, KRStringRef pattern) {
  if (!value || !pattern) return false;
  // Runs of digits compare as numbers, so ">1.9" accepts "1.10", because 10 is greater than 9.
  auto compare = [&](KRStringRef rest) { return KRStringCompare(value, rest, kKRCompareNumerically); };
  // The two type operators are mirror images: the first asks whether value conforms to the type in
  // the pattern, the second whether that type conforms to value. 13 and 7 are the lengths of the
  // prefixes.
  if (hasPrefix(pattern, "?JW-CONFORMS:")) return JWTypeConformsTo(value, suffix(pattern, 13).get());
  if (hasPrefix(pattern, "?JW-IS:")) return JWTypeConformsTo(suffix(pattern, 7).get(), value);
  // Has to follow the known operators that start with a question mark. An unknown one matches
  // nothing instead of being compared as plain text.
  if (hasPrefix(pattern, "?")) {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Unrecognized match operator %@", pattern);
    return false;
  }
  // The two-character operators are tested before their first character alone: "<=5" taken as "<"
  // would be compared with "=5". Greater-or-equal is written "=>".
  if (hasPrefix(pattern, "<>")) return compare(suffix(pattern, 2).get()) != kKRCompareEqualTo;
  if (hasPrefix(pattern, "<=")) return compare(suffix(pattern, 2).get()) != kKRCompareGreaterThan;
  if (hasPrefix(pattern, "=>")) return compare(suffix(pattern, 2).get()) != kKRCompareLessThan;
  if (hasPrefix(pattern, "=")) return compare(suffix(pattern, 1).get()) == kKRCompareEqualTo;
  if (hasPrefix(pattern, "<")) return compare(suffix(pattern, 1).get()) == kKRCompareLessThan;
  if (hasPrefix(pattern, ">")) return compare(suffix(pattern, 1).get()) == kKRCompareGreaterThan;
  return compare(pattern) == kKRCompareEqualTo;
}

// An array of patterns is a list of alternatives, so one match suffices. An empty array, or a
// pattern that is neither string nor array, matches nothing.
bool qb_matchesForPluginQuery(KRStringRef value, const kr::Object* pattern) {
  if (isString(pattern)) return qb_matchesStringForPluginQuery(value, asString(pattern));
  if (!isArray(pattern)) return false;
  auto patterns = static_cast<KRArrayRef>(static_cast<const void*>(pattern));
  for (KRIndex i = 0, n = KRArrayGetCount(patterns); i < n; ++i) {
    const auto* element = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(patterns, i));
    if (!isString(element)) {
      QB_LOG_DEBUG(_QBDefaultLog(), "Cannot match invalid query %@", pattern);
      continue;
    }
    if (qb_matchesStringForPluginQuery(value, asString(element))) return true;
  }
  return false;
}

// Collects the literal names under key from a string or an array. A null dictionary, a missing key
// or patterns without a literal name give an empty array, not null, because the enumeration counts
// the result without a null check.
kr::Ref<KRArrayRef> qb_parseQueryForIdentifiers(KRDictionaryRef dictionary, KRStringRef key) {
  kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  auto add = [&](const kr::Object* element) {
    if (!isString(element)) return;
    if (kr::Ref<KRStringRef> cleaned = qb_cleanForPluginQuery(asString(element))) KRArrayAppendValue(out.get(), cleaned.get());
  };
  const kr::Object* value = valueIn(dictionary, key);
  if (isString(value)) {
    add(value);
  } else if (isArray(value)) {
    auto array = static_cast<KRArrayRef>(static_cast<const void*>(value));
    for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i)
      add(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(array, i)));
  }
  return kr::adopt(KRArrayCreateCopy(nullptr, out.get()));
}

// Multiplies one term per pair. A product does not depend on the order of its factors, which
// matters because equal dictionaries may list their pairs in different orders: terms 3 and 5 give
// 15 either way. Overflow wraps, as is defined for unsigned numbers.
uint64_t qb_hashQuery(KRDictionaryRef dictionary) {
  uint64_t hash = 1;
  if (!dictionary) return hash;
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i) hash *= uint64_t(KRHash(keys[size_t(i)])) + uint64_t(KRHash(values[size_t(i)]));
  return hash;
}

// ---- The query ---------------------------------------------------------------------------------------------

kr::Ref<const QBPlugInQueryWithQueryDictionary> QBPlugInQueryWithQueryDictionary::_initWithQueryDictionary(
    KRDictionaryRef dictionary, QBPluginFilter filter) {
  auto query = kr::Ref<QBPlugInQueryWithQueryDictionary>::adopt(new QBPlugInQueryWithQueryDictionary);
  if (dictionary) query->queryDict_ = kr::adopt(KRDictionaryCreateCopy(nullptr, dictionary));
  // Both name lists are read from the argument, so they survive when queryDict_ is dropped below.
  query->extensionIdentifiers_ = qb_parseQueryForIdentifiers(dictionary, kIdentifierKey);
  query->extensionPointIdentifiers_ = qb_parseQueryForIdentifiers(dictionary, kPointNameKey);
  query->filterBlock_ = std::move(filter);
  // The presence of the key counts, not its value. Without queryDict_ matchesPlugin skips the walk
  // over the keys, so a candidate from either name list is accepted if it is valid, runnable and
  // for the active platform. With the walk, identifier and point name would both have to match.
  if (dictionary && KRDictionaryContainsKey(dictionary, kORKey)) query->queryDict_ = nullptr;
  return kr::Ref<const QBPlugInQueryWithQueryDictionary>(query.get());
}

kr::Ref<const QBPlugInQueryWithQueryDictionary> QBPlugInQueryWithQueryDictionary::initWithCoder(RZCoder& coder) {
  if (!decodeQueryBase(coder)) return nullptr;
  kr::Ref<const kr::Object> dictionary = qb_decodeObjectOfClasses(coder, ZRZGetPropertyListClasses(), KRSTR("query"));
  if (coder.error()) return nullptr;
  // A property list may have another type at its root; that is reported through the coder as
  // corrupt data. A null dictionary is let through.
  if (dictionary && !isDictionary(dictionary.get())) {
    coder.failWithError(Quaybell::makeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError, __PRETTY_FUNCTION__,
                                              __LINE__)
                            .get());
    return nullptr;
  }
  // The filter is not part of the encoded form, so a decoded query starts with an empty one.
  return _initWithQueryDictionary(static_cast<KRDictionaryRef>(static_cast<const void*>(dictionary.get())), {});
}

void QBPlugInQueryWithQueryDictionary::encodeWithCoder(RZCoder& coder) const {
  QBPlugInQuery::encodeWithCoder(coder);
  coder.encodeObject(rz::object(queryDict_.get()), KRSTR("query"));
}

bool QBPlugInQueryWithQueryDictionary::fieldsEqual(const _QBQuery& other) const noexcept {
  const auto& query = static_cast<const QBPlugInQueryWithQueryDictionary&>(other);
  if (!queryDict_ || !query.queryDict_) return !queryDict_ && !query.queryDict_;
  return KREqual(queryDict_.get(), query.queryDict_.get());
}

KRHashCode QBPlugInQueryWithQueryDictionary::fieldsHash() const noexcept {
  return queryDict_ ? KRHashCode(qb_hashQuery(queryDict_.get())) : 0;
}

kr::Ref<KRStringRef> QBPlugInQueryWithQueryDictionary::systemMode() const {
  std::lock_guard<std::mutex> lock(systemModeMutex_);
  // A null mode is cached too, so the source is asked once per query object. It runs with the lock
  // held and must not call systemMode on the same query, because std::mutex is not recursive.
  if (!cachedSystemMode_) {
    const Quaybell::Proxies::SystemModeSource source = gSystemModeSource.load();
    cachedSystemMode_ = source ? source() : nullptr;
  }
  return *cachedSystemMode_;
}

bool QBPlugInQueryWithQueryDictionary::matchesPlugin(QBPluginID unit, const QBPluginData* data, _QBDatabase* db,
                                                     kr::Ref<KRStringRef>* unevaluated) const {
  if (!data || !_QBPluginIsValid(db, unit, data, filterBlock_, 0, nullptr)) return false;
  const bool runnable = hasRunnableSlice(data);
  const uint32_t activePlatform = dyld_get_active_platform();
  if (!queryDict_) return runnable && data->base.platform == activePlatform;

  KRDictionaryRef query = queryDict_.get();
  const bool platformMatches = platformAccepted(query, data->base.platform, activePlatform);
  const bool includeUnsupported = booleanValue(query, kUnsupportedArchitecturesKey);
  const bool includeRestricted = booleanValue(query, kRestrictedKey);

  kr::Ref<KRDictionaryRef> info;
  bool infoMade = false;
  auto infoDictionary = [&]() -> KRDictionaryRef {
    if (!infoMade) {
      info = mergedInfo(db, unit, data);
      infoMade = true;
    }
    return info.get();
  };

  bool restricted = false;
  if (!includeRestricted) {
    if (kr::Ref<KRStringRef> mode = systemMode()) {
      const kr::Object* modes = valueIn(infoDictionary(), KRSTR("QBExtensionRestrictedSystemModes"));
      if (isArray(modes)) {
        auto array = static_cast<KRArrayRef>(static_cast<const void*>(modes));
        restricted = KRArrayContainsValue(array, KRRangeMake(0, KRArrayGetCount(array)), mode.get());
      }
    }
  }
  if (!platformMatches || (!runnable && !includeUnsupported) || restricted) return false;

  const KRIndex count = KRDictionaryGetCount(query);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(query, keys.data(), values.data());
  bool answer = false;
  for (KRIndex i = 0; i < count; ++i) {
    const auto* keyObject = static_cast<const kr::Object*>(keys[size_t(i)]);
    const auto* wanted = static_cast<const kr::Object*>(values[size_t(i)]);
    if (!isString(keyObject)) return false;
    KRStringRef key = asString(keyObject);
    if (hasPrefix(key, "ENTITLEMENT:") || hasPrefix(key, "RZUserElection") || isDictionary(wanted) ||
        (isString(wanted) && hasPrefix(asString(wanted), "?CODEREQUIREMENT"))) {
      // Nothing here evaluates such a requirement: it is taken as met, and
      // the enumeration says so.
      if (unevaluated && !*unevaluated) *unevaluated = kr::Ref<KRStringRef>(key);
      answer = true;
      continue;
    }
    if (KREqual(key, kPlatformsKey) || KREqual(key, kUnsupportedArchitecturesKey) || KREqual(key, kRestrictedKey)) {
      answer = true;
      continue;
    }
    const kr::Ref<const kr::Object> value = queriedValue(db, data, key, infoDictionary);
    answer = valueMeetsQuery(wanted, value.get());
    if (!answer) return false;
  }
  return answer;
}

void QBPlugInQueryWithQueryDictionary::_enumerateWithDWQConnection(RZDWQConnection* connection,
                                                                  const ResultBlock& block) const {
  if (connection)
    QB_LOG_ERROR(_QBDefaultLog(),
                 "QBPlugInQuery for plugin search called from a processs that cannot map the database");
  Quaybell::Proxies::OpenedContext context;
  if (!context) {
    block(nullptr, context.error().get());
    return;
  }
  _QBDatabase* db = context.db();
  std::vector<QBPluginID> accepted, tested;
  kr::Ref<KRStringRef> unevaluated;
  // tested records rejected units as well as accepted ones, so a unit bound under both an
  // identifier and a point name is matched once and yielded at most once.
  auto consider = [&](QBPluginID unit) {
    if (std::find(tested.begin(), tested.end(), unit) != tested.end()) return;
    tested.push_back(unit);
    if (matchesPlugin(unit, _QBGetPlugin(db, unit), db, &unevaluated)) accepted.push_back(unit);
  };
  const KRIndex identifiers = KRArrayGetCount(extensionIdentifiers_.get());
  const KRIndex points = KRArrayGetCount(extensionPointIdentifiers_.get());
  // Also taken when the dictionary has just patterns such as "<>com.example.a", which
  // qb_cleanForPluginQuery turns away; matchesPlugin applies them to each unit.
  if (identifiers == 0 && points == 0) {
    Quaybell::Proxies::forEachPlugin(db, [&](QBPluginID unit) {
      if (_QBGetPlugin(db, unit)) consider(unit);
      return true;
    });
  } else {
    auto fromMap = [&](KRArrayRef names, QBBindingMapID map) {
      for (KRIndex i = 0, n = KRArrayGetCount(names); i < n; ++i) {
        const VXStringID string =
            _QBDatabaseGetStringForKRString(db, static_cast<KRStringRef>(KRArrayGetValueAtIndex(names, i)), false);
        if (!string) continue;
        std::vector<QBPluginID> bound;
        // The units are gathered first, so matching, which reads further records, starts after the
        // walk of the map has ended.
        _QBDatabaseEnumeratingBindingMap(db, map, string, [&](uint32_t unit, bool*) { bound.push_back(unit); });
        for (QBPluginID unit : bound) consider(unit);
      }
    };
    // The candidates are the union of both maps. If queryDict_ is present, its walk in
    // matchesPlugin narrows them to units that meet both keys.
    fromMap(extensionIdentifiers_.get(), kQBBindingMapPluginBundleID);
    fromMap(extensionPointIdentifiers_.get(), kQBBindingMapPluginProtocol);
  }
  if (unevaluated)
    QB_LOG_FAULT(_QBDefaultLog(),
                 "Plug-in query key %{public}@ names a requirement that is not evaluated here; it was taken as met",
                 unevaluated.get());
  // The candidates come in map or walk order, so the sort is what puts the plug-in of highest
  // priority first.
  sortPluginIDsAndYield(true, std::move(accepted), block, context.get());
}
