// QBDeveloperTools.h — developer tools among the registered bundles: the
// copy of a tool that lies in the selected developer directory
// (Quaybell/base/QBQuellSel.h), and the bundles' developer-tool flags.
//
// The look-up reads the store and the bundles' nodes and may be called from
// any thread with an open context; the flags are rewritten by the database's
// cleaning when the selection library's version changed.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;
struct QBContext;

QB_EXTERN_C_BEGIN

// The unit of the registered bundle with the bundle's identifier that lies
// in the selected developer directory, or 0 (no such unit, no identifier, no
// selected directory, or none lies there).
QB_EXPORT QBBundleID _QBGetEquivalentSelectedDeveloperTool(QBContext* context, QBBundleID unit);

QB_EXTERN_C_END
