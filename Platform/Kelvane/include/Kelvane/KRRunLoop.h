// KRRunLoop.h — per-thread run loops with timers, descriptor sources, port
// sources and performed blocks.
//
// Every thread has at most one run loop, made on first request
// (KRRunLoopGetCurrent) and released when the thread ends; the main thread's
// is KRRunLoopGetMain() and lives for the whole process. A run loop runs only
// on its own thread (KRRunLoopRun, KRRunLoopRunInMode act on the calling
// thread's loop); adding and removing sources and timers, performing blocks,
// stopping and waking may be done from any thread. Callbacks run on the loop's
// thread, one at a time, without any lock held, so they may add, remove or
// invalidate anything (themselves included) and run the loop again in another
// mode (nested).
//
// Modes. A mode is named by a string, compared by value (KREqual). Sources,
// timers and blocks belong to modes; running in a mode serves only what
// belongs to it. kKRRunLoopCommonModes stands for the loop's set of common
// modes, which holds kKRRunLoopDefaultMode.
//
// The main queue of the Dispatch library. Kelvane does not link Dispatch;
// instead Dispatch, when it is loaded, hands Kelvane the main queue's eventfd
// and drain function through _KRRunLoopSetMainQueueHook. The main run loop
// then drains the main queue whenever it runs in a common mode (never in a
// private mode), and such a mode of the main loop is never "finished".
//
// Descriptor and port sources are level-triggered: while the descriptor is
// ready and the source is in the running mode, its callback is called once per
// pass of the loop, until it has read (or written) what is ready. Timers keep
// the monotonic clock; their fire dates are given and answered as absolute
// times (seconds since 1 January 2001) and converted when set.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRString.h"

#include <functional>

namespace kr {
class RunLoop;
class RunLoopTimer;
class RunLoopSource;
}  // namespace kr

KR_EXTERN_C_BEGIN

typedef kr::RunLoop* KRRunLoopRef;
typedef kr::RunLoopTimer* KRRunLoopTimerRef;
typedef kr::RunLoopSource* KRRunLoopSourceRef;
typedef KRStringRef KRRunLoopMode;

typedef enum : int32_t {
  kKRRunLoopRunFinished = 1,       // the mode has nothing to serve
  kKRRunLoopRunStopped = 2,        // KRRunLoopStop was called
  kKRRunLoopRunTimedOut = 3,       // the time given has passed
  kKRRunLoopRunHandledSource = 4,  // a source was handled (when asked to return then)
} KRRunLoopRunResult;

KR_EXPORT extern const KRRunLoopMode kKRRunLoopDefaultMode;  // "kKRRunLoopDefaultMode"
KR_EXPORT extern const KRRunLoopMode kKRRunLoopCommonModes;  // "kKRRunLoopCommonModes"

KR_EXPORT KRTypeID KRRunLoopGetTypeID(void);
KR_EXPORT KRRunLoopRef KRRunLoopGetCurrent(void);  // borrowed
KR_EXPORT KRRunLoopRef KRRunLoopGetMain(void);     // borrowed
// The mode the loop is running in (innermost when nested), or NULL.
KR_EXPORT KRRunLoopMode KRRunLoopCopyCurrentMode(KRRunLoopRef rl);

// Runs the current thread's loop in the default mode until it is stopped or
// the mode has nothing left to serve.
KR_EXPORT void KRRunLoopRun(void);
// Runs the current thread's loop in `mode` for at most `seconds` (0: one pass
// without waiting). With returnAfterSourceHandled, it returns after handling
// one descriptor or port source.
KR_EXPORT KRRunLoopRunResult KRRunLoopRunInMode(KRRunLoopMode mode, KRTimeInterval seconds,
                                                Boolean returnAfterSourceHandled);
// Makes the innermost run of the loop return kKRRunLoopRunStopped; when the
// loop is not running, its next run returns so at once.
KR_EXPORT void KRRunLoopStop(KRRunLoopRef rl);
// Wakes the loop from its wait, so that it looks at its blocks, timers and
// stop flag again.
KR_EXPORT void KRRunLoopWakeUp(KRRunLoopRef rl);
KR_EXPORT Boolean KRRunLoopIsWaiting(KRRunLoopRef rl);

// Queues `block` to run once, on the loop's thread, the next time the loop
// runs in `mode` (a mode name or kKRRunLoopCommonModes). The loop is not
// woken: call KRRunLoopWakeUp when it may be waiting.
KR_EXPORT void KRRunLoopPerformBlock(KRRunLoopRef rl, KRTypeRef mode, std::function<void()> block);

KR_EXPORT void KRRunLoopAddSource(KRRunLoopRef rl, KRRunLoopSourceRef source, KRRunLoopMode mode);
KR_EXPORT void KRRunLoopRemoveSource(KRRunLoopRef rl, KRRunLoopSourceRef source, KRRunLoopMode mode);
KR_EXPORT Boolean KRRunLoopContainsSource(KRRunLoopRef rl, KRRunLoopSourceRef source, KRRunLoopMode mode);
// A timer belongs to at most one run loop (in any number of its modes).
KR_EXPORT void KRRunLoopAddTimer(KRRunLoopRef rl, KRRunLoopTimerRef timer, KRRunLoopMode mode);
KR_EXPORT void KRRunLoopRemoveTimer(KRRunLoopRef rl, KRRunLoopTimerRef timer, KRRunLoopMode mode);
KR_EXPORT Boolean KRRunLoopContainsTimer(KRRunLoopRef rl, KRRunLoopTimerRef timer, KRRunLoopMode mode);

// ---- Timers -----------------------------------------------------------------

// info is retained (when retain is given) for the life of the object that
// keeps it and released when that object is destroyed.
typedef struct {
  KRIndex version;  // 0
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  KRStringRef (*copyDescription)(const void* info);
} KRRunLoopTimerContext;

typedef void (*KRRunLoopTimerCallBack)(KRRunLoopTimerRef timer, void* info);

KR_EXPORT KRTypeID KRRunLoopTimerGetTypeID(void);
// A timer that fires first at `fireDate` and then every `interval` seconds
// (0 or less: once; it is invalidated after firing). Missed firings are not
// made up: a late timer fires once and moves to its next fire date after
// now. `flags` must be 0; timers with a lower `order` fire first when
// several are due at once.
KR_EXPORT KRRunLoopTimerRef KRRunLoopTimerCreate(KRAllocatorRef allocator, KRAbsoluteTime fireDate,
                                                 KRTimeInterval interval, KROptionFlags flags, KRIndex order,
                                                 KRRunLoopTimerCallBack callout, const KRRunLoopTimerContext* context);
KR_EXPORT KRRunLoopTimerRef KRRunLoopTimerCreateWithHandler(KRAllocatorRef allocator, KRAbsoluteTime fireDate,
                                                            KRTimeInterval interval, KROptionFlags flags,
                                                            KRIndex order,
                                                            std::function<void(KRRunLoopTimerRef timer)> handler);
KR_EXPORT KRAbsoluteTime KRRunLoopTimerGetNextFireDate(KRRunLoopTimerRef timer);
KR_EXPORT void KRRunLoopTimerSetNextFireDate(KRRunLoopTimerRef timer, KRAbsoluteTime fireDate);
KR_EXPORT KRTimeInterval KRRunLoopTimerGetInterval(KRRunLoopTimerRef timer);
KR_EXPORT Boolean KRRunLoopTimerDoesRepeat(KRRunLoopTimerRef timer);
KR_EXPORT KRIndex KRRunLoopTimerGetOrder(KRRunLoopTimerRef timer);
// Stops the timer for good and removes it from its run loop.
KR_EXPORT void KRRunLoopTimerInvalidate(KRRunLoopTimerRef timer);
KR_EXPORT Boolean KRRunLoopTimerIsValid(KRRunLoopTimerRef timer);

// ---- Descriptor and port sources ----------------------------------------------

// Sources take the same context as timers.
typedef KRRunLoopTimerContext KRRunLoopSourceContext;

enum : KROptionFlags {
  kKRRunLoopFDReadable = 1u << 0,
  kKRRunLoopFDWritable = 1u << 1,
};

// `events`: what is ready (a subset of what the source watches). An error
// or hang-up on the descriptor is reported as readable and writable.
typedef void (*KRRunLoopFDCallBack)(KRRunLoopSourceRef source, int fd, KROptionFlags events, void* info);
// A message can be read from the port.
typedef void (*KRRunLoopPortCallBack)(KRRunLoopSourceRef source, int port, void* info);
// The port's peer has gone and nothing is left to read.
typedef void (*KRRunLoopPortInvalidationCallBack)(KRRunLoopSourceRef source, int port, void* info);

KR_EXPORT KRTypeID KRRunLoopSourceGetTypeID(void);
// Watches `fd` (which stays the caller's: invalidate or remove the source
// before closing it) for `events`. Returns NULL when fd is negative or
// callout is NULL.
KR_EXPORT KRRunLoopSourceRef KRRunLoopSourceCreateWithFileDescriptor(KRAllocatorRef allocator, int fd,
                                                                     KROptionFlags events, KRIndex order,
                                                                     KRRunLoopFDCallBack callout,
                                                                     const KRRunLoopSourceContext* context);
// Changes what a descriptor source watches (0: nothing, for now).
KR_EXPORT void KRRunLoopSourceSetFileDescriptorEvents(KRRunLoopSourceRef source, KROptionFlags events);
KR_EXPORT KROptionFlags KRRunLoopSourceGetFileDescriptorEvents(KRRunLoopSourceRef source);
// A source for a port of the IPC layer: a descriptor whose messages the
// callout reads. When the peer has gone and nothing is left to read, the
// invalidation callout (if any) is called once and the source is
// invalidated. Returns NULL when port is negative or callout is NULL.
KR_EXPORT KRRunLoopSourceRef KRRunLoopSourceCreateWithPort(KRAllocatorRef allocator, int port, KRIndex order,
                                                           KRRunLoopPortCallBack callout,
                                                           KRRunLoopPortInvalidationCallBack invalidated,
                                                           const KRRunLoopSourceContext* context);
KR_EXPORT int KRRunLoopSourceGetFileDescriptor(KRRunLoopSourceRef source);
KR_EXPORT KRIndex KRRunLoopSourceGetOrder(KRRunLoopSourceRef source);
// Stops the source for good and removes it from its run loop; after this
// returns its descriptor is no longer watched and may be closed.
KR_EXPORT void KRRunLoopSourceInvalidate(KRRunLoopSourceRef source);
KR_EXPORT Boolean KRRunLoopSourceIsValid(KRRunLoopSourceRef source);

// ---- Private interface ----------------------------------------------------------

// Installs the drain of the main work queue (see above); called by Dispatch
// at load time. wakeFD is readable while the queue wants draining; drain()
// must be called on the main thread.
KR_EXPORT void _KRRunLoopSetMainQueueHook(int wakeFD, void (*drain)(void));
// Private run-loop options of the process. They are recorded; no option
// changes how run loops behave on this platform.
KR_EXPORT void __KRRunLoopSetOptions(uint32_t options);
KR_EXPORT uint32_t __KRRunLoopGetOptions(void);

KR_EXTERN_C_END
