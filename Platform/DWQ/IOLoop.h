// IOLoop.h — the one thread per process that reads every DWQ socket
// (internal).
//
// Sources (connected sockets, listening sockets, rendezvous sockets of
// anonymous listeners) are watched with epoll, level-triggered. Only the loop
// thread reads a source (a channel may hand its reading to a caller that
// waits for a reply, for a while: the channel then keeps the loop from
// reading it and keeps the reader off the descriptor once closing() ran),
// and only the loop thread closes its descriptor, so a descriptor number is
// never reused under a read. A watched source is kept
// alive by the loop until it is closed; closing is asked for from any thread
// (close()) and done on the loop thread, and a closed source gets no further
// calls. Other threads may write to a source's descriptor as long as they
// hold the source's own lock and see it open (Channel does that).
//
// The loop runs no user code: handlers run on dispatch queues. It is started
// on first use and never stopped; it does not survive fork(), so a forked
// child must exec before it uses DWQ.
#pragma once

#include "Kelvane/KRBase.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace dwq {

class IOSource : public std::enable_shared_from_this<IOSource> {
 public:
  explicit IOSource(int fd) noexcept : fd_(fd) {}
  IOSource(const IOSource&) = delete;
  IOSource& operator=(const IOSource&) = delete;
  virtual ~IOSource();

  int fd() const noexcept { return fd_; }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Loop thread: the descriptor is readable (or hung up, or in error).
  virtual void readable() = 0;
  // Loop thread: the descriptor is writable (only while asked for).
  virtual void writable() {}
  // Loop thread, once, before the descriptor is closed: the last call.
  virtual void closing() {}

 protected:
  // The lock writers hold while they use the descriptor (see above).
  // Held while the descriptor is written or closed, and over a channel's send queue; the peer
  // accounts' or the loop's lock nests inside.
  std::mutex writeMutex_;

 private:
  friend class IOLoop;
  int fd_;
  std::atomic<bool> closed_{false};
  bool watched_ = false;  // loop thread
  bool closing_ = false;  // loop thread: closing() has been called
};

class IOLoop {
 public:
  // shared() and post() are exported for the layer's tests, which keep the
  // loop thread busy to show who reads a reply.
  KR_EXPORT static IOLoop& shared();

  // Starts watching `source` for reading.
  void watch(const std::shared_ptr<IOSource>& source);
  // What the source is to be told of (any thread): readable() calls while
  // `read`, writable() calls while `write`. A source not read is told of a
  // hang-up once, not again and again, and hears of what is waiting once it
  // reads again.
  void setInterest(IOSource& source, bool read, bool write);
  // Closes the source on the loop thread (at once when called there).
  void close(const std::shared_ptr<IOSource>& source);
  // Runs `task` on the loop thread.
  KR_EXPORT void post(std::function<void()> task);
  bool onLoopThread() const noexcept;

 private:
  IOLoop();
  void run();
  void closeNow(const std::shared_ptr<IOSource>& source);

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;  // guards tasks_ and watched_
  std::vector<std::function<void()>> tasks_;
  std::unordered_map<IOSource*, std::shared_ptr<IOSource>> watched_;  // kept alive while watched
  std::vector<std::shared_ptr<IOSource>> graveyard_;  // loop thread: freed after each round
  std::atomic<unsigned long> thread_{0};
};

}  // namespace dwq
