// A daemon service's call that waits at most a given time.
#include "QBServiceCall.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace Quaybell {

namespace {

// The answer of one call, shared with the proxy's handlers, which may run
// after the caller has stopped waiting.
struct Answer {
  std::mutex lock;  // guards the fields below; nothing nests inside
  std::condition_variable arrived;
  bool done = false;
  RZDWQArguments arguments;
  kr::Ref<const RZError> error;
};

}  // namespace

bool callWithin(RZDWQConnection& connection, std::string_view selector, RZDWQArguments arguments,
                std::chrono::milliseconds limit, const RZDWQReplyBlock& reply, const RZDWQErrorHandler& error) {
  auto answer = std::make_shared<Answer>();
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection.remoteObjectProxyWithErrorHandler([answer](const RZError* e) {
    std::lock_guard<std::mutex> guard(answer->lock);
    if (answer->done) return;
    answer->error = kr::Ref<const RZError>(e);
    answer->done = true;
    answer->arrived.notify_all();
  });
  proxy->call(selector, std::move(arguments), [answer](RZDWQArguments replied) {
    std::lock_guard<std::mutex> guard(answer->lock);
    if (answer->done) return;
    answer->arguments = std::move(replied);
    answer->done = true;
    answer->arrived.notify_all();
  });
  {
    std::unique_lock<std::mutex> guard(answer->lock);
    if (!answer->arrived.wait_for(guard, limit, [&] { return answer->done; })) {
      answer->done = true;  // a later answer is dropped
      return false;
    }
  }
  if (answer->error) {
    if (error) error(answer->error.get());
  } else if (reply) {
    reply(std::move(answer->arguments));
  }
  return true;
}

}  // namespace Quaybell
