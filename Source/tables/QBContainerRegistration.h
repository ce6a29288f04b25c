// QBContainerRegistration.h — from a node to its container: the volume node,
// the disk image and the flags of the volume that holds a node, and the
// registration of that volume as a container unit.
//
// - What a node's container is comes from the node's volume alone: its
//   volume node, whether it is the root or preboot volume, a translocation
//   mount (security's answer), on a disk image, local, or a snapshot of the
//   backup feature. Any fact that cannot be read fails the whole answer with
//   its error; nothing is guessed.
// - Registration runs in the daemon or in a process without one; a client of
//   the daemon asks the modify service "modifydb", which registers in the
//   daemon. A container already recorded for the volume is found, never
//   recorded twice.
#pragma once

#include "Quaybell/tables/QBContainerData.h"
#include "filesystem/FSNode.h"

namespace Quaybell::Containers {

// The volume node of the node's volume, its disk image's node when asked for
// (none when the volume is on no disk image, or the image is not a file),
// and the container flags. False with the error when a fact cannot be read
// (a null node: -50 "inNode").
QB_NODISCARD bool createNodesAndFlagsForNode(const FSNode* node, kr::Ref<FSNode>* outVolumeNode, kr::Ref<FSNode>* outDiskImageNode,
                                QBContainerFlags* outFlags, kr::Ref<const RZError>* outError);

}  // namespace Quaybell::Containers
