// QBNotifications.h — session notifications: a process schedules a receiver
// (a callback on a queue, or a function on a run loop) for codes of its
// session and, optionally, for some applications only; the session daemon
// delivers matching events to it, numbered in sequence. A process also
// posts notifications through the daemon.
//
// - A receiver is a core object whose reference is the notification's
//   identifier: callbacks receive it and every operation takes it.
// - Nothing is sent until the receiver has codes or applications: scheduling
//   with applications subscribes at once, otherwise _QBModifyNotification
//   does.
// - Deliveries arrive on one listener connection per process (made on the
//   first subscription, and again after the daemon dropped it) and run on
//   each receiver's queue; a message numbered below the last one delivered is
//   logged as out of sequence and delivered anyway; code 0x7ffffffd only
//   resets the numbering.
// - When the process disconnects every receiver is called once more with
//   0x7fffffff and then never again; after a daemon restart every
//   subscription is sent again.
// - Every function is thread-safe.
#pragma once

#include "Dispatch/Queue.h"
#include "Kelvane/KRRunLoop.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/session/QBNotificationCode.h"

#include <functional>

typedef std::function<void(QBNotificationCode code, double when, const void* data, QBASNRef asn, QBSessionID session,
                           const void* notification)>
    QBNotificationBlock;
typedef void (*QBNotificationFunction)(QBNotificationCode code, double when, const void* data, QBASNRef asn,
                                       void* context, QBSessionID session, const void* notification);

QB_EXTERN_C_BEGIN

// A receiver for the session (-4: every session) on the queue, or NULL for
// session 0, no block, `asns` that is neither NULL, an ASN nor an array, or a
// process that may not talk to the daemon.
QB_EXPORT const void* _QBScheduleNotificationOnQueueWithBlock(QBSessionID session, const void* asns,
                                                              dispatch::Queue queue, QBNotificationBlock block);
// The same with a function called on the run loop (the current thread's when
// NULL) in the mode (the default mode when NULL).
QB_EXPORT const void* _QBScheduleNotificationFunction(QBSessionID session, QBNotificationFunction function,
                                                      void* context, const void* asns, KRRunLoopRef runLoop,
                                                      KRStringRef mode);
// The same with a function called on the queue.
QB_EXPORT const void* _QBScheduleNotificationFunctionOnQueue_f(QBSessionID session, QBNotificationFunction function,
                                                               void* context, const void* asns,
                                                               dispatch::Queue queue);
// Adds and removes codes (-1: all) and applications; 0, or -50 for an
// unknown receiver, a process that may not connect or a refusal.
QB_NODISCARD QB_EXPORT OSStatus _QBModifyNotification(const void* notification, uint32_t addCount,
                                         const QBNotificationCode* addCodes, uint32_t removeCount,
                                         const QBNotificationCode* removeCodes, const void* addASNs,
                                         const void* removeASNs);
// 0, -13057 for an unknown receiver, -13056 without a connection (the
// receiver is gone in both of these cases too).
QB_NODISCARD QB_EXPORT OSStatus _QBUnscheduleNotificationFunction(const void* notification);
// Posts through the daemon: 0, or -50 (session 0, code 0, `asn` not an ASN,
// no connection).
QB_NODISCARD QB_EXPORT OSStatus _QBSendNotification(QBSessionID session, QBNotificationCode code, const void* data, QBASNRef asn,
                                       double when);
QB_EXPORT void _QBNotificationReleaseAllNotifications(void);
QB_EXPORT void _QBReRegisterNotifications(void);
// Always -4: not available.
QB_NODISCARD QB_EXPORT OSStatus _QBGetNotificationInformation(void);

QB_EXTERN_C_END
