// QBFrameworkObjects.h — the library's own bundle object and its private file
// manager.
//
// Each is made once per process (under a once-only guard) and never released;
// the answers are the same objects on every call and thread.
#pragma once

#include "Quaybell/base/QBBase.h"

class RZFileManager;

QB_EXTERN_C_BEGIN

// The library's bundle: a bundle object (not shared with other callers) of
// "/System/Library/Frameworks/Stratabase.framework/Frameworks/Quaybell.framework"
// under the platform root; NULL when none can be made (borrowed).
QB_EXPORT KRTypeRef _QBGetBundle(void);

// A file manager of the library's own (not the shared default manager).
QB_EXPORT RZFileManager* _QB_frameworkFileManager(void);

QB_EXTERN_C_END
