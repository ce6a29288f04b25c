// QBRiskPolicy.h — the download risk policy: how risky each content type,
// filename extension and four-character type code is, and the map from
// filename extensions to MIME types.
//
// - A policy is built once by the loader (from the user's and the system's
//   policy files and the built-in types bundle) and is read-only afterwards,
//   so any thread may read it without a lock. The process's policy is built
//   on the first query, exactly once (initializePolicyOnce); a failed load is
//   not retried.
// - Lookups take a string view of the key and allocate nothing. Keys of the
//   case-insensitive tables compare ASCII letters without case; other bytes
//   compare exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/security/QBRiskLevel.h"

namespace Quaybell::security {

// A table from text to a value, keyed with or without case, that remembers
// the order in which keys were first added.
template <class Value>
class PolicyTable {
 public:
  explicit PolicyTable(bool caseInsensitive) : map_(16, Hash{caseInsensitive}, Equal{caseInsensitive}) {}

  const Value* find(std::string_view key) const noexcept {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Value* find(KRStringRef key) const noexcept { return key ? find(kr::utf8(key)) : nullptr; }
  bool contains(std::string_view key) const noexcept { return map_.find(key) != map_.end(); }
  // Adds the key only when it is not in the table yet; true when it added.
  bool addIfAbsent(std::string_view key, Value value) {
    if (contains(key)) return false;
    map_.emplace(std::string(key), std::move(value));
    order_.emplace_back(key);
    return true;
  }
  // Sets the key's value, replacing one already there.
  void set(std::string_view key, Value value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second = std::move(value);
      return;
    }
    map_.emplace(std::string(key), std::move(value));
    order_.emplace_back(key);
  }
  size_t size() const noexcept { return map_.size(); }
  // The keys in the order they were first added.
  const std::vector<std::string>& keys() const noexcept { return order_; }

 private:
  static char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
  struct Hash {
    using is_transparent = void;
    bool caseInsensitive;
    size_t operator()(std::string_view s) const noexcept {
      uint64_t h = 1469598103934665603ull;  // FNV-1a
      for (char c : s) h = (h ^ uint8_t(caseInsensitive ? fold(c) : c)) * 1099511628211ull;
      return size_t(h);
    }
  };
  struct Equal {
    using is_transparent = void;
    bool caseInsensitive;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
      if (a.size() != b.size()) return false;
      if (!caseInsensitive) return a == b;
      for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
      return true;
    }
  };
  std::unordered_map<std::string, Value, Hash, Equal> map_;
  std::vector<std::string> order_;
};

using RiskLevelTable = PolicyTable<QBRiskLevel>;
using MIMETypeTable = PolicyTable<kr::Ref<KRStringRef>>;

// The four tables of a policy and whether it finished loading.
struct RiskPolicy {
  RiskLevelTable contentTypeRiskLevels{true};   // type identifier → level
  RiskLevelTable extensionRiskLevels{true};     // filename extension (no dot) → level
  RiskLevelTable osTypeRiskLevels{false};       // four-character code → level
  MIMETypeTable extensionToMIMETypeMap{true};  // filename extension → MIME type
  bool loaded = false;
};

// The level rule: L is the table's value for the key (2 when absent). L
// replaces *level when it differs and the current level is unknown (2), or
// neutral (1) and L is safe or at least 3, or safe (0) and L is at least 3,
// or above 2 and L is riskier. When riskType is given it takes the key when
// it is empty or when L is above the level as it was before the call. Answers
// L whether or not it replaced anything.
QBRiskLevel challengeRiskLevel(QBRiskLevel* level, kr::Ref<KRStringRef>* riskType, const RiskLevelTable& table,
                               KRStringRef key);

// Adds one policy dictionary to the policy's three level tables: for the
// categories unsafe executable, may contain unsafe executable, neutral and
// safe, in that order, each string of the category's
// "QBRiskCategoryContentTypes", "QBRiskCategoryExtensions" and
// "QBRiskCategoryOSTypes" arrays gets the category's level where the table
// has no entry yet. Values of the wrong kind are skipped.
void addPolicyDictionary(RiskPolicy& policy, KRDictionaryRef policyDictionary);

// Adds the extension-to-MIME-type maps of the built-in types bundle's Info
// dictionary: imported declarations, exported declarations, then the inverted
// "MIMETypeToExtensionMap", each overriding what is already there.
void addExtensionToMIMETypeMaps(RiskPolicy& policy, KRDictionaryRef infoDictionary);

// Gives every type that conforms to a type listed above level 0 that level,
// unless it has an entry of its own; the first listed parent visited (in the
// order types were listed) decides.
void inheritRiskLevels(RiskPolicy& policy, QBContext* context);

// The files the loader reads.
struct RiskPolicyFiles {
  std::string userPolicy;    // empty: no user file
  std::string systemPolicy;  // the built-in types bundle's "System" resource
  std::string typesInfo;     // the built-in types bundle's Info.plist
};
// The user's file under the effective user's home directory and the system
// files under the platform root.
RiskPolicyFiles defaultRiskPolicyFiles();

// Builds a policy from the files over the context's database (user file
// first, so it wins), and marks it loaded. A missing or unreadable file is
// skipped.
void loadRiskPolicy(RiskPolicy& policy, QBContext* context, const RiskPolicyFiles& files);

// The process's policy: loaded on the first call, exactly once; answers
// whether it is loaded, logging "Risk policies could not be initialized,
// policy decisions will be paranoid" when it is not.
bool initializePolicyOnce();
// The process's policy (loaded or not); call initializePolicyOnce first.
const RiskPolicy& processRiskPolicy() noexcept;

// The file-type level under a given policy (the exported function's rule).
QBRiskLevel fileTypeRiskLevel(const RiskPolicy& policy, KRStringRef typeIdentifier, KRStringRef extension);

}  // namespace Quaybell::security
