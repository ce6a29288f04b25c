// QBPluginRegistration.h — plug-in units found by where they lie, and their
// removal.
//
// _QBCopyPluginsWithURL(context, directory, prefix match) → a new array of
// plug-in unit numbers (owned), or NULL when there is no context, no
// directory or no match. Walks the plug-in table in table order and keeps
// each unit whose bookmark records the directory's path (prefix match 0) or
// an item at or below it (nonzero); no file is touched.
//
// _QBUnregisterPlugin(context, unit) → _QBUnregisterBundle with
// kQBUnregisterPluginUnit.
//
// _QBUnregisterPluginsInDirectory(directory) → unregisters each plug-in unit
// at or below the directory in a context opened on the default service
// domain (its failure is the result); the status of the last unregistration,
// 0 when there is none or no directory. One failure stops none of the
// others.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"

QB_EXTERN_C_BEGIN

QB_EXPORT KRArrayRef _QBCopyPluginsWithURL(QBContext* context, KRURLRef directory, uint32_t prefixMatch);
[[nodiscard]] QB_EXPORT OSStatus _QBUnregisterPlugin(QBContext* context, uint32_t unit);
[[nodiscard]] QB_EXPORT OSStatus _QBUnregisterPluginsInDirectory(KRURLRef directory);

QB_EXTERN_C_END
