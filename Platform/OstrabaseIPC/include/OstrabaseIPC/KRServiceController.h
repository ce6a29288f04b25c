// KRServiceController.h — the menu-service controller: delivers a service
// request (a message name, the pasteboard holding the selection, user data)
// to the application that provides the service, and the provider's side of
// it.
//
// What it guarantees:
// - A provider listens on a service of the calling user named after its
//   bundle identifier (DWQServiceFolder.h; "menu-services." + identifier), so
//   only the same user's processes reach it.
// - A perform is one message, answered by the provider's handler: YES only
//   when the provider answered that the service ran; NO with the
//   provider's error text, or with a text saying why no answer came (not
//   running, gone, or no answer within the timeout).
// - CanConnect answers whether a provider accepts messages now (one short
//   round trip; NO for a provider that is not running).
// - Any thread; a perform blocks its caller for at most its timeout.
#pragma once

#include <memory>

#include <functional>

#include "Dispatch/Queue.h"
#include "Kelvane/KRString.h"

KR_EXTERN_C_BEGIN

KR_EXPORT Boolean KRServiceControllerCanConnect(KRStringRef provider);
// The arguments in their fixed order: the provider's bundle identifier,
// flags (0), the message, the pasteboard's name, the user data (may be
// null), whether to wait for the answer (1), the send and reply timeouts in
// seconds, whether the provider may be launched (1; a stand-in launches
// nothing), and where the error text goes (owned; may be null).
KR_EXPORT Boolean KRServiceControllerPerformService(KRStringRef provider, uint32_t flags, KRStringRef message,
                                                    KRStringRef pasteboardName, KRStringRef userData,
                                                    Boolean waitForReply, double sendTimeout, double replyTimeout,
                                                    Boolean mayLaunch, KRStringRef* outErrorText);

KR_EXTERN_C_END

// The provider's handler: runs the service (message, pasteboard name, user
// data or null) and answers whether it ran, with an error text when not.
using KRServiceHandler =
    std::function<bool(KRStringRef message, KRStringRef pasteboardName, KRStringRef userData, kr::Ref<KRStringRef>* errorText)>;

// A provider listening for the bundle identifier's services until it is
// destroyed; handlers run one at a time on queue (a null Queue: a global one).
// Destroying it stops the service at once (its peers are cancelled, no
// handler starts afterwards) and waits for the handlers already running, so
// what a handler holds may go away with the provider.
class KR_EXPORT KRServiceProvider {
 public:
  KRServiceProvider(KRStringRef bundleIdentifier, dispatch::Queue queue, KRServiceHandler handler);
  ~KRServiceProvider();
  KRServiceProvider(const KRServiceProvider&) = delete;
  KRServiceProvider& operator=(const KRServiceProvider&) = delete;

 struct Listener;

 private:
  std::shared_ptr<Listener> listener_;
};
