// The registry of file-property providers: which provider answers a key,
// with which entry and options, and which keys depend on which.
//
// Registrations live for the process (the URL layer hands their entries back
// to the providers at any time). Reads take a shared lock, registration an
// exclusive one.
#include "KRURLFileCache.h"

#include "Kelvane/KRString.h"

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <string_view>

namespace kr::urlres {
namespace {

struct Registry {
  std::shared_mutex lock;  // guards the fields below: shared to look up, alone to register; nothing nests inside
  std::vector<std::unique_ptr<Provider>> providers;
  std::unordered_map<std::string, ProviderKey> keys;
  // Key text -> the keys registered as depending on it.
  std::unordered_map<std::string, std::vector<Ref<KRStringRef>>> dependents;
  // Key text -> the keys it depends on (to replace them on re-registration).
  std::unordered_map<std::string, std::vector<std::string>> dependencies;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the process
  return *r;
}

Ref<KRStringRef> immutableKey(KRStringRef key) {
  return key->isMutable() ? adopt(KRStringCreateCopy(nullptr, key)) : Ref<KRStringRef>(key);
}

}  // namespace

std::optional<ProviderKey> providerForKey(KRStringRef key) {
  if (!key) return std::nullopt;
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> guard(r.lock);
  if (r.keys.empty()) return std::nullopt;
  auto it = r.keys.find(std::string(key->utf8()));
  if (it == r.keys.end() || !it->second.provider) return std::nullopt;
  return it->second;
}

std::vector<Ref<KRStringRef>> dependentsOf(KRStringRef key) {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> guard(r.lock);
  if (r.dependents.empty() || !key) return {};
  auto it = r.dependents.find(std::string(key->utf8()));
  return it == r.dependents.end() ? std::vector<Ref<KRStringRef>>{} : it->second;
}

}  // namespace kr::urlres

void _KRURLRegisterFilePropertyProvider(const _KRURLFilePropertyProviderCallbacks* callbacks, void* context,
                                        const KRStringRef* keys, KRIndex count) {
  using namespace kr::urlres;
  if (!callbacks || !callbacks->prepareValues || (!keys && count > 0)) return;
  Registry& r = registry();
  std::unique_lock<std::shared_mutex> guard(r.lock);
  const Provider* provider = nullptr;
  for (auto& p : r.providers)
    if (p->callbacks == callbacks && p->context == context) provider = p.get();
  if (!provider) {
    r.providers.push_back(std::make_unique<Provider>(Provider{callbacks, context}));
    provider = r.providers.back().get();
  }
  for (KRIndex i = 0; i < count; ++i) {
    if (!keys[i]) continue;
    r.keys[std::string(keys[i]->utf8())].provider = provider;
  }
}

void _KRURLRegisterFilePropertyWithOptions(KRStringRef key, KROptionFlags options, const KRStringRef* dependencyKeys,
                                           KRIndex dependencyCount, const void* entry) {
  using namespace kr::urlres;
  if (!key || (!dependencyKeys && dependencyCount > 0)) return;
  Registry& r = registry();
  std::unique_lock<std::shared_mutex> guard(r.lock);
  std::string text(key->utf8());
  ProviderKey& pk = r.keys[text];
  pk.entry = entry;
  pk.options = options;
  // Forget the dependencies of an earlier registration of this key.
  auto& old = r.dependencies[text];
  for (const std::string& d : old) {
    auto& list = r.dependents[d];
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->utf8() == text) {
        list.erase(list.begin() + long(i));
        break;
      }
  }
  old.clear();
  old.reserve(size_t(dependencyCount));
  // A key lists a handful of dependencies: the ones kept so far are the set
  // a repeated one is looked for in (the programs register some fifty keys
  // before main, and a set of copies cost more than the registration).
  for (KRIndex i = 0; i < dependencyCount; ++i) {
    if (!dependencyKeys[i]) continue;
    const std::string_view d = dependencyKeys[i]->utf8();
    if (d == text || std::find(old.begin(), old.end(), d) != old.end()) continue;
    old.emplace_back(d);
    r.dependents[old.back()].push_back(immutableKey(key));
  }
}
