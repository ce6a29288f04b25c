// QBDirectoryClass.h — the kind of location a node lies in, which
// registration stores in every bundle unit.
//
// Every platform folder the rules name lies under the platform root
// (Kelvane/KRPlaces.h), and a node lies in a folder when the file manager
// reports that the folder contains it or is it (resolved paths, whole
// components). The rules are tried in a fixed order and the first that
// applies decides. Thread-safe; the answer reads the file system.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"

class FSNode;

QB_EXTERN_C_BEGIN

typedef uint8_t QBDirectoryClass;
enum : QBDirectoryClass {
  kQBDirectoryClassLocalApplications = 0,   // "/Applications"
  kQBDirectoryClassSystemApplications = 1,  // "/System/Applications"
  kQBDirectoryClassLocalLibrary = 2,        // "/Library"
  kQBDirectoryClassSystemLibrary = 3,       // "/System/Library"
  kQBDirectoryClassCoreServices = 4,        // "/System/Library/Stratabase"
  kQBDirectoryClassUserApplications = 5,    // "~/Applications"
  kQBDirectoryClassUserLibrary = 6,         // "~/Library"
  kQBDirectoryClassUserHome = 7,            // "~"
  kQBDirectoryClassInternal = 8,            // "/OrvaneInternal" (internal builds only)
  kQBDirectoryClassTemplates = 9,           // "ROSP-controlled"
  kQBDirectoryClassOther = 255,             // anywhere else, or not on a local volume
};

QB_EXPORT QBDirectoryClass _QBGetDirectoryClassForNode(const FSNode* node);

QB_EXTERN_C_END
