// VXAccessContext.h — access contexts: how a store's users say which kind of
// access is in force, so that the store can check it.
//
// A shared reading context grants reading to any thread inside its
// _VXStoreAccessContextAccessForRead; it never grants writing. A lock context
// wraps a lock of the caller: reading through it takes the lock for the
// block, and a thread holding the lock (however it took it) may read and
// write. A store given an expected context checks, on every change, that the
// context grants the calling thread writing.
//
// The assertions print a message and abort: access outside the discipline is
// a programming error that leaves the store's state untrustworthy.
//
// Contexts are immutable once made and may be used from any thread.
#pragma once

#include "VXStore/VXStoreBase.h"

KR_EXTERN_C_BEGIN

// How a lock context takes, drops and tests the caller's lock.
// isLockedByCurrentThread may be NULL when the lock cannot tell; the context
// then grants writing to a thread inside its AccessForRead only.
typedef struct VXStoreLockCallbacks {
  KRIndex version;  // 0
  void (*lock)(void* lock);
  void (*unlock)(void* lock);
  Boolean (*isLockedByCurrentThread)(void* lock);
} VXStoreLockCallbacks;

KR_EXPORT KRTypeID VXStoreAccessContextGetTypeID(void);

KR_EXPORT VXStoreAccessContextRef _VXStoreAccessContextCreateSharedReadingContext(void);
// lock and callbacks must outlive the context; NULL when either is missing.
KR_EXPORT VXStoreAccessContextRef _VXStoreAccessContextCreateWithLock(void* lock, const VXStoreLockCallbacks* callbacks);

// Runs block with read access of the context on the calling thread. A lock
// context takes its lock for the block unless the thread holds it already.
KR_EXPORT void _VXStoreAccessContextAccessForRead(VXStoreAccessContextRef context, VXBlock<void()> block);
// Abort unless the context grants the calling thread reading (writing).
KR_EXPORT void _VXStoreAccessContextAssertReading(VXStoreAccessContextRef context);
KR_EXPORT void _VXStoreAccessContextAssertWriting(VXStoreAccessContextRef context);
// Whether the context grants the calling thread reading (writing).
KR_EXPORT Boolean _VXStoreAccessContextIsReading(VXStoreAccessContextRef context);
KR_EXPORT Boolean _VXStoreAccessContextIsWriting(VXStoreAccessContextRef context);

// The context that the store expects its changes under (retained), or NULL
// for none.
KR_EXPORT void _VXStoreSetExpectedAccessContext(VXStoreRef store, VXStoreAccessContextRef context);

KR_EXTERN_C_END
