// QBPersonaDatabase.h — the daemon's cache of which bundle identifiers belong
// to which personas, fetched from the persona framework (System/Personarch.h)
// and dropped whenever the framework reports a new generation of its list.
//
// What it guarantees:
// - Any thread may ask. The ivar lock guards the cache and is never held
//   while the framework is asked; concurrent misses fetch one after another.
// - Nothing is cached while the generation is 0 (unknown), so every question
//   then asks the framework again; a generation change drops the cache.
// - A failing or absent framework gives an empty map and null persona
//   strings, after at most ten attempts with a pause after each.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Quaybell/records/QBPersona.h"
#include "System/Personarch.h"

class QB_EXPORT _QBPersonaDatabase {
 public:
  using PersonaMap = std::map<std::string, std::vector<kr::Ref<const _QBPersonaWithAttributes>>>;
  using ManagerSource = std::function<std::shared_ptr<PZUserManager>()>;
  using Sleeper = std::function<void(unsigned microseconds)>;

  // The process-wide database (made once; null in the lightweight system
  // server).
  static _QBPersonaDatabase* sharedInstance();

  // initPrivately: the shared manager of Personarch and a real sleep unless
  // others are given.
  explicit _QBPersonaDatabase(ManagerSource managers = nullptr, Sleeper sleeper = nullptr);

  void refreshFromPersonarchIfNecessary();
  // Every out-parameter may be null.
  void getCachedBundleIDToPersonasWithAttributesMap(std::shared_ptr<const PersonaMap>* map,
                                                    kr::Ref<KRStringRef>* systemPersonaUniqueString,
                                                    kr::Ref<KRStringRef>* personalPersonaUniqueString);
  std::shared_ptr<const PersonaMap> getBundleIDToPersonasWithAttributesMap();
  void getUncachedBundleIDToPersonasWithAttributesMap(std::shared_ptr<const PersonaMap>* map,
                                                      kr::Ref<KRStringRef>* systemPersonaUniqueString,
                                                      kr::Ref<KRStringRef>* personalPersonaUniqueString);
  std::shared_ptr<const std::vector<PZUserPersonaAttributes>> _getPersonaAttributesRetryingIfNecessary();

 private:
  std::shared_ptr<PZUserManager> manager() const;

  ManagerSource managers_;
  Sleeper sleeper_;
  // Guards the cached fields below; nothing nests inside (it is let go while the framework is
  // asked).
  std::mutex ivarLock_;
  std::mutex uncachedCalloutLock_;  // one uncached fetch at a time; ivarLock_ nests inside
  std::shared_ptr<const PersonaMap> cachedMap_;
  kr::Ref<KRStringRef> cachedSystemPersonaUniqueString_;
  kr::Ref<KRStringRef> cachedPersonalPersonaUniqueString_;
  std::atomic<uint64_t> generation_{0};
};

// QBPersonaTypeForPersonaAttributes: this platform answers unknown (0).
QB_EXPORT QBPersonaType QBPersonaTypeForPersonaAttributes(const PZUserPersonaAttributes& attributes);
