// QBTranslocation.h — the system's side of application translocation over
// the platform's facility (Security/WyrTranslocate.h): the daemon's
// listener, whether nodes are translocated or translocation mount points,
// the translocated node of an application to launch (standard, or generic
// for a wrapper bundle: its "Wrapper" folder mounted at a stable target),
// original nodes, and the home-path bucket of a translocated launch.
//
// Errors: the facility's; -50 ("invalid input parameters") for missing
// arguments or a node that is no volume, -37 for a mount path that makes no
// URL, -10814 for a wrapped bundle that is no translocatable one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;

using QBTranslocationErrorOut = kr::Ref<const RZError>*;

QB_EXPORT void _QBStartTranslocationServer();
QB_EXPORT void _QBTranslocateAppLaunchCheckIn(pid_t pid);
QB_EXPORT Boolean _QBIsNodeTranslocated(const FSNode* node, Boolean* outTranslocated, QBTranslocationErrorOut error);
QB_EXPORT Boolean _QBIsNodeTranslocatedMountPoint(const FSNode* volumeNode, Boolean* outTranslocated,
                                                  QBTranslocationErrorOut error);
// The per-user runtime folder (links resolved) plus the uppercase name-based
// UUID of the node's path, inode and the effective user; +1, or null.
QB_EXPORT KRURLRef _QBTargetGenericTranslocationURLForNode(const FSNode* node, QBTranslocationErrorOut error);
QB_EXPORT Boolean _QBGetTranslocatedAppNodeAndSecureDirectory(QBContext* context, QBBundleID bundle,
                                                             const FSNode* appNode, kr::Ref<FSNode>* outEffective,
                                                             kr::Ref<FSNode>* outSecureDirectory,
                                                             kr::Ref<FSNode>* outRelativeRoot,
                                                             Boolean* outTranslocated, QBTranslocationErrorOut error);
QB_EXPORT kr::Ref<const FSNode> _QBGetUntranslocatedNodeForNode(const FSNode* node, QBTranslocationErrorOut error);

// Sends the analytics events of a translocated launch (path bucket, volume,
// bundle, quarantine); never fails its caller.
QB_EXPORT void _QBTranslocateStatwellAppLaunch(const FSNode* node);

namespace Quaybell::security {
// The analytics library's send function; none (the default here): events are
// dropped.
using AnalyticsSender = std::function<void(const char* eventName, KRDictionaryRef event)>;
QB_EXPORT void setAnalyticsSender(AnalyticsSender sender);
// The analytics bucket of a translocated application's path: 1–4 for the
// first of "Applications", "Desktop", "Downloads", "Library" among its
// components below the home folder, 5 for another place in the home folder,
// 0 inside "/Applications/", 6 elsewhere.
QB_EXPORT int translocationPathBucket(const std::string& path, const std::string& home);
}  // namespace Quaybell::security
