// The persona database: a generation-checked cache over the persona
// framework's list, fetched with retries.
#include "Quaybell/records/QBPersonaDatabase.h"

#include <unistd.h>

#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBErrors.h"

namespace {

// Answers which personas each bundle ID belongs to, and which unique strings name the system and
// personal personas. A request first compares the framework's generation number with the stored
// one and drops the cached map if they differ. It then serves the cache, or fetches the list with
// retries and builds a new map. One lock guards the cached fields and another serialises the slow
// fetch, so the two are not held together. Generation 0 means that no usable number was obtained,
// and results are then not cached.
constexpr int kMaxAttempts = 10;
constexpr unsigned kRetryPauseMicroseconds = 100000;

kr::Ref<KRStringRef> stringOf(const std::string& text) { return kr::makeString(text); }

}  // namespace

QBPersonaType QBPersonaTypeForPersonaAttributes(const PZUserPersonaAttributes&) { return QBPersonaTypeUnknown; }

_QBPersonaDatabase* _QBPersonaDatabase::sharedInstance() {
  // The initialiser runs once, and a null result is kept as well. In a lightweight system server
  // each call returns null, so callers must check.
  static _QBPersonaDatabase* const shared = []() -> _QBPersonaDatabase* {
    if (_QBDefaults::sharedInstance()->isLightweightSystemServer()) {
      QB_LOG_DEBUG(_QBDefaultLog(), "lightweight system server does not support cofferd; bailing");
      return nullptr;
    }
    return new _QBPersonaDatabase();
  }();
  return shared;
}

// An empty source or sleeper is replaced by the real manager and usleep, so a caller can supply
// its own for either one.
_QBPersonaDatabase::_QBPersonaDatabase(ManagerSource managers, Sleeper sleeper)
    : managers_(managers ? std::move(managers) : ManagerSource([] { return PZUserManager::sharedManager(); })),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper([](unsigned us) { ::usleep(us); })) {}

std::shared_ptr<PZUserManager> _QBPersonaDatabase::manager() const { return managers_(); }

void _QBPersonaDatabase::refreshFromPersonarchIfNecessary() {
  std::shared_ptr<PZUserManager> pz = manager();
  kr::Ref<const RZError> error;
  // Without a manager the generation reads as 0, the value that turns caching off in the getter
  // below.
  const uint64_t generation = pz ? pz->personaGenerationIdentifierWithError(&error) : 0;
  if (generation == generation_.load()) return;
  generation_.store(generation);
  QB_LOG_DEFAULT(_QBDefaultLog(), "Persona list did update.");
  std::lock_guard<std::mutex> guard(ivarLock_);
  cachedMap_.reset();
  cachedSystemPersonaUniqueString_ = nullptr;
}

void _QBPersonaDatabase::getCachedBundleIDToPersonasWithAttributesMap(std::shared_ptr<const PersonaMap>* map,
                                                                      kr::Ref<KRStringRef>* systemPersonaUniqueString,
                                                                      kr::Ref<KRStringRef>* personalPersonaUniqueString) {
  refreshFromPersonarchIfNecessary();
  std::unique_lock<std::mutex> ivar(ivarLock_);
  std::shared_ptr<const PersonaMap> fetchedMap;
  kr::Ref<KRStringRef> system, personal;
  // A map left in the cache is not used while the generation is 0.
  if (generation_.load() != 0 && cachedMap_) {
    fetchedMap = cachedMap_;
    system = cachedSystemPersonaUniqueString_;
    personal = cachedPersonalPersonaUniqueString_;
  } else {
    // The fetch can sleep for about a second, so ivarLock_ is released first. Holding it would
    // block callers that the cache could answer. The callout lock then lets one fetch run at a
    // time.
    ivar.unlock();
    std::lock_guard<std::mutex> callout(uncachedCalloutLock_);
    getUncachedBundleIDToPersonasWithAttributesMap(&fetchedMap, &system, &personal);
    ivar.lock();
    // With generation 0 the result is handed out but not stored, so the next call fetches again.
    if (generation_.load() != 0) {
      cachedMap_ = fetchedMap;
      cachedSystemPersonaUniqueString_ = system;
      cachedPersonalPersonaUniqueString_ = personal;
    }
  }
  ivar.unlock();
  // Each output is optional, and the results are local by now, so they are written without the
  // lock.
  if (map) *map = std::move(fetchedMap);
  if (systemPersonaUniqueString) *systemPersonaUniqueString = std::move(system);
  if (personalPersonaUniqueString) *personalPersonaUniqueString = std::move(personal);
}

std::shared_ptr<const _QBPersonaDatabase::PersonaMap> _QBPersonaDatabase::getBundleIDToPersonasWithAttributesMap() {
  std::shared_ptr<const PersonaMap> map;
  getCachedBundleIDToPersonasWithAttributesMap(&map, nullptr, nullptr);
  return map;
}

std::shared_ptr<const std::vector<PZUserPersonaAttributes>> _QBPersonaDatabase::_getPersonaAttributesRetryingIfNecessary() {
  std::shared_ptr<const std::vector<PZUserPersonaAttributes>> list;
  kr::Ref<const RZError> error;
  // A null list and an empty one both count as failure. Ten failed attempts with 100,000
  // microseconds each add up to about one second of sleep.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::shared_ptr<PZUserManager> pz = manager();
    // Cleared on each pass so that an earlier attempt's error is not reported for this one.
    error = nullptr;
    list = pz ? pz->listAllPersonaAttributesWithError(&error) : nullptr;
    if (list && !list->empty()) return list;
    if (error) {
      QB_LOG_ERROR(_QBDefaultLog(), "error getting persona attributes list: %@", error.get());
    } else {
      kr::Ref<KRStringRef> shown = kr::adopt(KRStringCreateWithFormat(
          nullptr, nullptr, KRSTR("%s"), list ? "()" : "(null)"));
      QB_LOG_ERROR(_QBDefaultLog(), "PZ returned empty array or nil (%@) but not an error!?", shown.get());
      // Stands in for the missing error, so that the final fault message has something to show.
      error = Quaybell::makeRZErrorWithDebugDescription(RZPOSIXErrorDomain, kRZPOSIXErrorEIO, __PRETTY_FUNCTION__, 273,
                                                        "placeholder for missing error; file a bug");
    }
    sleeper_(kRetryPauseMicroseconds);
  }
  if (list) {
    QB_LOG_FAULT(_QBDefaultLog(), "list of persona attributes was of length zero, last error: %@", error.get());
  } else {
    QB_LOG_FAULT(_QBDefaultLog(), "list of persona attributes was nil, last error: %@", error.get());
  }
  // After the last attempt this may be null or empty, and the caller must cope with both.
  return list;
}

void _QBPersonaDatabase::getUncachedBundleIDToPersonasWithAttributesMap(
    std::shared_ptr<const PersonaMap>* map, kr::Ref<KRStringRef>* systemPersonaUniqueString,
    kr::Ref<KRStringRef>* personalPersonaUniqueString) {
  QB_LOG_DEFAULT(_QBDefaultLog(), "Fetching persona data from the user-management framework");
  std::shared_ptr<const std::vector<PZUserPersonaAttributes>> list = _getPersonaAttributesRetryingIfNecessary();
  auto built = std::make_shared<PersonaMap>();
  kr::Ref<KRStringRef> system, personal;
  if (list) {
    for (const PZUserPersonaAttributes& attributes : *list) {
      if (attributes.userPersonaUniqueString.empty()) continue;
      kr::Ref<KRStringRef> unique = stringOf(attributes.userPersonaUniqueString);
      if (!unique) continue;
      QBPersonaType type = QBPersonaTypeUnknown;
      // The first matching flag decides. A persona marked both system and personal becomes a
      // system persona and leaves the personal string unset. If several entries match the same
      // flag, the last one supplies the string.
      if (attributes.isSystemPersona) {
        type = QBPersonaTypeSystem;
        system = unique;
      } else if (attributes.isPersonalPersona) {
        type = QBPersonaTypePersonal;
        personal = unique;
      } else if (attributes.isEnterprisePersona) {
        type = QBPersonaTypeEnterprise;
      }
      kr::Ref<const _QBPersonaWithAttributes> persona = _QBPersonaWithAttributes::initWithPersonaType(type, unique.get());
      // One persona object is shared by all its bundle IDs. If personas P and Q both list bundle
      // X, X maps to P then Q, in list order.
      for (const std::string& bundleID : attributes.userPersonaBundleIDList) (*built)[bundleID].push_back(persona);
    }
  }
  // The map is non-null even when the fetch failed; it is then empty.
  if (map) *map = std::move(built);
  if (systemPersonaUniqueString) *systemPersonaUniqueString = std::move(system);
  if (personalPersonaUniqueString) *personalPersonaUniqueString = std::move(personal);
}
