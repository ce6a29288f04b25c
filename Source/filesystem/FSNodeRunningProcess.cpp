// The file-system node of a running application.
#include "filesystem/FSNodeRunningProcess.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"
#include "base/QBInvalidParameter.h"
#include "filesystem/FSNode.h"

namespace {

constexpr int32_t kCallerSession = -2;

// Stands in for a missing reader, so gReader is never null: copyApplicationInformationItem calls
// it untested, and its address marks that none is installed.
KRTypeRef noInformation(int32_t, KRTypeRef, KRStringRef) { return nullptr; }

Quaybell::ApplicationInformationItemReader gReader = noInformation;

// The order of keys is the order of preference. The values array has room for three, so a longer
// list would write past its end.
QB_NODISCARD OSStatus copyNodeForKeys(QBASNRef asn, std::initializer_list<KRStringRef> keys, kr::Ref<FSNode>* outNode) {
  const void* values[3];
  KRIndex count = 0;
  for (KRStringRef key : keys) values[count++] = key;
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, values, count, &kKRTypeArrayCallBacks));
  return _QBCopyNodeForProcessASNWithPathInfoItemKeys(asn, list, outNode);
}

}  // namespace

namespace Quaybell {

bool applicationInformationItemReaderInstalled() noexcept { return gReader != noInformation; }

void setApplicationInformationItemReader(ApplicationInformationItemReader reader) noexcept {
  gReader = reader ? reader : noInformation;
}

KRTypeRef copyApplicationInformationItem(int32_t session, KRTypeRef asn, KRStringRef key) {
  return gReader(session, asn, key);
}

}  // namespace Quaybell

const KRStringRef _kQBBundlePathKey = KRSTR("QBBundlePath");
const KRStringRef _kQBExecutablePathKey = KRSTR("KRBundleExecutablePath");
const KRStringRef _kQBLaunchBeforeTranslocationLaunchBundlePathKey =
    KRSTR("QBLaunchBeforeTranslocationLaunchBundlePathKey");

// The first key that has a value decides. With two keys where only the second has one, pass 0
// continues and pass 1 makes the node. A value that is not a string, or a path that yields no
// node, ends the search with an error and later keys are not tried.
OSStatus _QBCopyNodeForProcessASNWithPathInfoItemKeys(QBASNRef asn, KRArrayRef keys, kr::Ref<FSNode>* outNode) {
  QB_REQUIRE_PARAMETER(asn != nullptr, "asnRef != NULL", "QBUtils");
  QB_REQUIRE_PARAMETER(outNode != nullptr, "outNode != NULL", "QBUtils");
  for (KRIndex i = 0, n = keys ? KRArrayGetCount(keys) : 0; i < n; ++i) {
    const KRTypeRef key = KRArrayGetValueAtIndex(keys, i);
    // Keys of another type are skipped, which also keeps the cast below valid.
    if (KRGetTypeID(key) != KRStringGetTypeID()) continue;
    // The reader hands over an owned copy; adopting it releases it on every way out of the pass.
    kr::Ref<KRTypeRef> value =
        kr::adopt(Quaybell::copyApplicationInformationItem(kCallerSession, asn, static_cast<KRStringRef>(key)));
    if (!value) continue;
    if (KRGetTypeID(value) != KRStringGetTypeID()) return kQBFileNotFoundErr;
    kr::Ref<const RZError> error;
    *outNode = FSNode::nodeWithPath(static_cast<KRStringRef>(value.get()), 0, &error);
    // By now *outNode has been overwritten, so on failure the caller's earlier node is gone and it
    // holds null.
    return *outNode ? 0 : _QBGetOSStatusFromRZError(error);
  }
  // Also the answer for a null or empty key array, as the loop then makes no pass.
  return kQBFileNotFoundErr;
}

OSStatus _QBCopyNodeForProcessASN(QBASNRef asn, kr::Ref<FSNode>* outNode) {
  return copyNodeForKeys(asn, {_kQBBundlePathKey, _kQBExecutablePathKey}, outNode);
}

// Falls back to the same two keys, in the same order, as _QBCopyNodeForProcessASN when the first
// has no value.
OSStatus _QBCopyNodeForProcessASNPreferringNonTranslocatedBundleNode(QBASNRef asn, kr::Ref<FSNode>* outNode) {
  return copyNodeForKeys(asn, {_kQBLaunchBeforeTranslocationLaunchBundlePathKey, _kQBBundlePathKey, _kQBExecutablePathKey},
                         outNode);
}
