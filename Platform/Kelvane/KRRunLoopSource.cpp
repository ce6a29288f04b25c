// Run-loop sources: how a loop serves a ready descriptor or port, and the
// source functions.
#include "KRRunLoopPrivate.h"

#include <sys/ioctl.h>

namespace kr {

// Turns one ready epoll event into a callout. The source is looked up by serial under
// gRunLoopLock, held by a reference and called after unlocking, so a callout may change or
// invalidate sources. RunLoop::run calls this for each ready source and counts a true result as
// handled. The functions below create the two kinds, descriptor and port, and change what is
// watched.
bool RunLoop::serve(uint64_t tag, uint32_t events) {
  Ref<RunLoopSource> s;
  KROptionFlags watched = 0;
  {
    std::lock_guard<std::mutex> g(gRunLoopLock);
    for (auto& r : sources_)
      if (r->serial_ == tag) {
        // Still watched in this mode? (a callout before may have changed it)
        if (r->registered_) s = r;
        watched = r->events_;
        break;
      }
  }
  if (!s || !s->valid_.load()) return false;
  if (s->kind_ == RunLoopSource::kFD) {
    KROptionFlags ready = 0;
    // Hangup and error set both flags, so a source watching only writability still hears of a
    // hangup once the mask is applied.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ready |= kKRRunLoopFDReadable;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= kKRRunLoopFDWritable;
    ready &= watched;
    if (!ready) return false;
    s->fdCallout_(s.get(), s->fd_, ready, s->context_.info);
    return true;
  }
  // A port: messages first; the peer's departure once nothing is left.
  bool gone = events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP);
  if (gone) {
    int available = 0;
    // With 40 bytes unread the message callout runs instead, and the lasting hangup brings the
    // source back here until the count is 0.
    if (ioctl(s->fd_, FIONREAD, &available) == 0 && available == 0) {
      KRRunLoopPortInvalidationCallBack cb = s->invalidated_;
      // Done before the callback, which therefore sees an invalid source already out of its loop;
      // s keeps it and its context alive.
      KRRunLoopSourceInvalidate(s.get());
      if (cb) cb(s.get(), s->fd_, s->context_.info);
      return true;
    }
  }
  s->portCallout_(s.get(), s->fd_, s->context_.info);
  return true;
}

}  // namespace kr

using kr::RunLoopSource;

KRTypeID KRRunLoopSourceGetTypeID(void) { return RunLoopSource::staticTypeID(); }

KRRunLoopSourceRef KRRunLoopSourceCreateWithFileDescriptor(KRAllocatorRef, int fd, KROptionFlags events,
                                                           KRIndex order, KRRunLoopFDCallBack callout,
                                                           const KRRunLoopSourceContext* context) {
  // Refused before the context is adopted, so a null result leaves no retained info behind.
  if (fd < 0 || !callout) return nullptr;
  auto* s = new RunLoopSource(RunLoopSource::kFD, fd, events & (kKRRunLoopFDReadable | kKRRunLoopFDWritable), order);
  s->fdCallout_ = callout;
  s->context_.adopt(context);
  return s;
}

void KRRunLoopSourceSetFileDescriptorEvents(KRRunLoopSourceRef source, KROptionFlags events) {
  if (source->kind_ != RunLoopSource::kFD) return;
  std::lock_guard<std::mutex> g(kr::gRunLoopLock);
  source->events_ = events & (kKRRunLoopFDReadable | kKRRunLoopFDWritable);
  // Takes effect even while the loop waits. Events of 0 take the descriptor out of the epoll set,
  // but the source stays in its loop.
  if (source->loop_) source->loop_->applyLocked(source);
}

KROptionFlags KRRunLoopSourceGetFileDescriptorEvents(KRRunLoopSourceRef source) {
  std::lock_guard<std::mutex> g(kr::gRunLoopLock);
  return source->events_;
}

KRRunLoopSourceRef KRRunLoopSourceCreateWithPort(KRAllocatorRef, int port, KRIndex order,
                                                 KRRunLoopPortCallBack callout,
                                                 KRRunLoopPortInvalidationCallBack invalidated,
                                                 const KRRunLoopSourceContext* context) {
  if (port < 0 || !callout) return nullptr;
  auto* s = new RunLoopSource(RunLoopSource::kPort, port, kKRRunLoopFDReadable, order);
  s->portCallout_ = callout;
  s->invalidated_ = invalidated;
  s->context_.adopt(context);
  return s;
}

int KRRunLoopSourceGetFileDescriptor(KRRunLoopSourceRef source) { return source->fd_; }
KRIndex KRRunLoopSourceGetOrder(KRRunLoopSourceRef source) { return source->order_; }
Boolean KRRunLoopSourceIsValid(KRRunLoopSourceRef source) { return source->valid_.load(); }

// Only the first call acts; later ones find valid_ already false.
void KRRunLoopSourceInvalidate(KRRunLoopSourceRef source) { kr::invalidate(source); }
