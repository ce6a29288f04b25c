// Policy dictionaries from arbitrary property lists into the risk tables, as
// the loader reads the user's (user-writable) and the system's policy files
// and the types bundle's Info dictionary: values of the wrong kind are
// skipped, every level in the tables is one a policy file may give, the level
// rule answers each table's own value, and the file-type level is never below
// unknown.
#include <algorithm>
#include <cstdint>

#include "FuzzCheck.h"
#include "PropertyListFuzzing.h"
#include "security/QBRiskPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quaybell::security;
  kr::Ref<KRPropertyListRef> root = qbfuzz::rootDictionaryOf(data, size);
  if (!root) return 0;
  const auto dictionary = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(root.get()));
  RiskPolicy policy;
  addPolicyDictionary(policy, dictionary);
  addPolicyDictionary(policy, dictionary);  // a second file adds nothing new
  addExtensionToMIMETypeMaps(policy, dictionary);
  policy.loaded = true;
  for (const RiskLevelTable* table :
       {&policy.contentTypeRiskLevels, &policy.extensionRiskLevels, &policy.osTypeRiskLevels}) {
    check(table->keys().size() == table->size());
    for (const std::string& key : table->keys()) {
      const QBRiskLevel level = *table->find(key);
      check(level == 0 || level == 1 || level == 3 || level == 6);
      kr::Ref<KRStringRef> text = kr::makeString(key);
      QBRiskLevel running = kQBRiskLevelUnknown;
      check(challengeRiskLevel(&running, nullptr, *table, text.get()) == level);
      check(running == level);
      // With a type identifier the level is the tables' alone (no type
      // database is asked for the extension's types).
      if (table == &policy.contentTypeRiskLevels)
        check(fileTypeRiskLevel(policy, text.get(), nullptr) == std::max<QBRiskLevel>(level, kQBRiskLevelUnknown));
      if (table == &policy.extensionRiskLevels)
        check(fileTypeRiskLevel(policy, KRSTR("org.sample.unlisted"), text.get()) >=
              std::max<QBRiskLevel>(level, kQBRiskLevelUnknown));
    }
  }
  for (const std::string& extension : policy.extensionToMIMETypeMap.keys()) {
    const kr::Ref<KRStringRef>* mime = policy.extensionToMIMETypeMap.find(extension);
    check(mime && *mime && KRGetTypeID(mime->get()) == KRStringGetTypeID());
  }
  return 0;
}
