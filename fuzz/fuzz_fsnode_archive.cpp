// File-system nodes from untrusted archives (nodes travel between processes):
// decoding must refuse or succeed without a crash, a decoded node must have a
// file URL and a directory fact of 0, 1 or 2, and it must archive and decode
// again to an equal node with the same fact.
#include "filesystem/FSNode.h"

#include "Kelvane/KRData.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClasses(_FSNodeGetClasses(), bytes, &error);
  const FSNode* node = rz::cast<FSNode>(decoded.get());
  if (!node) return 0;
  check(node->isInitialized());
  check(static_cast<uint8_t>(node->directoryFact()) <= 2);
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(node, true, &error);
  check(again);
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClasses(_FSNodeGetClasses(), again, &error);
  const FSNode* backNode = rz::cast<FSNode>(back.get());
  check(backNode && KREqual(backNode->URL(), node->URL()));
  check(backNode->directoryFact() == node->directoryFact());
  check(bool(backNode->referringAliasNode()) == bool(node->referringAliasNode()));
  return 0;
}
