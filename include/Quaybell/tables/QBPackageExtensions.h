// QBPackageExtensions.h — the filename extensions that make a folder a
// package, as one list: computed from a database, handed to the file system
// by the daemon, and given to clients that ask the daemon for it.
//
// The list holds the extensions of the filename-extension binding map that
// are package extensions (_QBNodeIsPackage's rule, with type declarations),
// plus "app" and "service" whenever at least one such extension exists; a
// database without any gives no list (null), never the two alone. Every
// function is thread-safe; results are owned by the caller.
#pragma once

#include "Quaybell/base/QBBase.h"

struct QBContext;

QB_EXTERN_C_BEGIN

// The list of the context's database as a set of strings; null when it is
// empty or there is no database.
QB_EXPORT KRSetRef _QBCopyPackageExtensions(QBContext* context);
// The list as an array (the set's order) from a context opened here; null
// when no context can be opened or the list is empty.
QB_EXPORT KRArrayRef _QBCreatePackageExtensionsArray(KRAllocatorRef allocator);
// The daemon: computes the list, keeps it as the last one handed over and
// hands it to the file system. An empty list changes nothing.
QB_EXPORT void _QBSetKernelPackageExtensions(void);
// The daemon's answer: the last list handed over when it can be read without
// waiting, else a list computed afresh (not kept).
QB_EXPORT KRArrayRef _QBCopyKernelPackageExtensionsAsQBD(void);
// The client: the daemon's answer through the read service; when the daemon
// gives no list, the list computed here from a context of this process.
QB_EXPORT KRArrayRef _QBCopyKernelPackageExtensions(void);

QB_EXTERN_C_END
