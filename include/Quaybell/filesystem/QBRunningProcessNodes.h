// QBRunningProcessNodes.h — the file-system node of a running application,
// found from its application serial number through the session's
// information about it.
//
// The information items are asked of the caller's session (-2) in a fixed
// order of keys; the first key that has a value decides. A path value gives
// a node made with no flags; a value of another kind, or no value for any
// key, is -43. Thread-safe.
#pragma once

#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"

class FSNode;

QB_EXTERN_C_BEGIN

// Information keys whose values are paths.
QB_EXPORT extern const KRStringRef _kQBBundlePathKey;      // "QBBundlePath"
QB_EXPORT extern const KRStringRef _kQBExecutablePathKey;  // "KRBundleExecutablePath"
QB_EXPORT extern const KRStringRef _kQBLaunchBeforeTranslocationLaunchBundlePathKey;  // "QBLaunchBeforeTranslocationLaunchBundlePathKey"

// The node of the application's bundle, else of its executable.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyNodeForProcessASN(QBASNRef asn, kr::Ref<FSNode>* outNode);
// The same, but a bundle that was translocated before launch is given by the
// place it was launched from.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyNodeForProcessASNPreferringNonTranslocatedBundleNode(QBASNRef asn, kr::Ref<FSNode>* outNode);
// The worker over an ordered array of information keys. A null asn or outNode
// is an assertion failure. On a path value, stores the node (or null when it
// could not be made) and answers 0 or the status of the node's error.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyNodeForProcessASNWithPathInfoItemKeys(QBASNRef asn, KRArrayRef keys, kr::Ref<FSNode>* outNode);

QB_EXTERN_C_END
