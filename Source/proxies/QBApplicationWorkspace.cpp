// The workspace's shared instance and its callback queue.
#include "Quaybell/proxies/QBApplicationWorkspace.h"

RZ_REGISTER_CLASS(QBApplicationWorkspace, RZObject);

QBApplicationWorkspace* QBApplicationWorkspace::defaultWorkspace() {
  // Never released: the shared workspace is also the observer object of the
  // process's distributed-notification subscriptions.
  static QBApplicationWorkspace* const shared = new QBApplicationWorkspace();
  return shared;
}

const dispatch::Queue& QBApplicationWorkspace::callbackQueue() {
  static const dispatch::Queue* const queue =
      new dispatch::Queue(dispatch::Queue::serial("com.orvane.quaybell.clientcallbacks"));
  return *queue;
}
