// QBNotificationReceiver.h — the receiver of session notifications, the
// process's registry of receivers and its listener (the exported functions
// are in Quaybell/session/QBNotifications.h).
//
// Each receiver's mutable fields and the registry are used on the serial
// queue "qb-notificationq"; messages arrive on "qb-notificationdwqq";
// callbacks run on each receiver's queue. A receiver is retained while a
// delivery is queued for it, and its terminated flag stops every callback
// queued after it was set.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/session/QBNotifications.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Quaybell::Session {

class QBNotificationReceiver final : public kr::Object {
 public:
  static KRTypeID staticTypeID();

  // A new receiver in the registry (session already checked: normalized or -4).
  static kr::Ref<QBNotificationReceiver> CreateNotification(QBSessionID session, dispatch::Queue queue,
                                                            QBNotificationBlock block);
  // The receiver of the identifier, retained, when the registry has it.
  static kr::Ref<QBNotificationReceiver> CopyNotificationInformationForID(const void* notification);
  // Removes it from the registry and marks it terminated; false when unknown.
  static bool DeleteNotification(const void* notification);
  static void ReleaseAllNotifications();
  static void ReEstablishListeners();
  // A message of the daemon on a peer of the listener.
  static void receiveNotificationFromServer(dwq_connection_t peer, dwq_object_t message);

  // Changes the codes, then (re)subscribes with command 410; the reply's
  // "success".
  bool modify(uint32_t addCount, const QBNotificationCode* addCodes, uint32_t removeCount,
              const QBNotificationCode* removeCodes, const void* addASNs, const void* removeASNs);

  QBSessionID session() const noexcept { return session_.load(std::memory_order_relaxed); }
  uint32_t serverID() const noexcept { return serverID_.load(std::memory_order_relaxed); }
  // The subscribed codes (-1 alone: all), in order.
  std::vector<QBNotificationCode> codes() const;
  std::vector<uint64_t> affectedASNs() const;
  uint64_t lastMessageID() const;
  bool terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

  // Runs the callback on the receiver's queue unless it is terminated by then.
  void deliver(QBNotificationCode code, double when, kr::Ref<const kr::Object> data, kr::Ref<const kr::Object> asn,
               QBSessionID session);

  // The run loop and mode of the function-based variant, kept with it.
  void keepRunLoop(KRRunLoopRef runLoop, KRStringRef mode);

 private:
  QBNotificationReceiver(QBSessionID session, dispatch::Queue queue, QBNotificationBlock block);
  ~QBNotificationReceiver() override;

  std::atomic<QBSessionID> session_;
  std::atomic<uint32_t> serverID_{0};
  dispatch::Queue queue_;
  QBNotificationBlock block_;
  kr::Ref<KRRunLoopRef> runLoop_;
  kr::Ref<KRStringRef> runLoopMode_;
  std::vector<QBNotificationCode> codes_;  // on "qb-notificationq" (or the modifying caller)
  std::vector<uint64_t> affectedASNs_;
  uint64_t lastMessageID_ = 0;
  uint64_t listenerGeneration_ = 0;  // of the listener its subscription names
  std::atomic<bool> terminated_{false};
};

}  // namespace Quaybell::Session
