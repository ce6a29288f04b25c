// QBMimicPreparation.h — capturing into a mimic exactly the facts that the
// package test, the bundle-class test and the bundle lookups by node read
// (Source/filesystem/FSMimicPopulator.h), so that a process that cannot read
// the item (the daemon) can run them on the mimic.
//
// Each step captures one fact; the first that fails ends the preparation
// with NO and the node's error. A mimic asked for a fact its preparation did
// not capture answers as FSMimic.h says. Thread-safe as far as the populator
// is (one thread per populator).
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class FSMimicPopulator;

QB_EXTERN_C_BEGIN

// isDirectory, isVolume, hasPackageBit, extensionWithError:,
// isAVCHDCollection, then the type and creator codes.
QB_NODISCARD QB_EXPORT Boolean _QBPrepareMimicForIsPackage(FSMimicPopulator* populator, kr::Ref<const RZError>* error);
// The package facts, then isResolvable, pathWithError: and
// getInodeNumber:error:.
QB_NODISCARD QB_EXPORT Boolean _QBPrepareMimicForBundleClass(FSMimicPopulator* populator,
                                                            kr::Ref<const RZError>* error);
// The bundle-class facts, then the name, volume identifier, creation date,
// file identifier, canonical path and inode, and the volume's ejectable,
// local, automounted and UUID values.
QB_NODISCARD QB_EXPORT Boolean _QBPrepareMimicForBundleLookup(FSMimicPopulator* populator,
                                                             kr::Ref<const RZError>* error);

QB_EXTERN_C_END
