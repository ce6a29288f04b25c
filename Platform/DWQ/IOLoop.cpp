// The loop thread that reads every DWQ socket.
#include "IOLoop.h"

#include "Dispatch/MachineLoad.h"
#include "Logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <ctime>
#include <unistd.h>

namespace dwq {

namespace {
// Asked on every synchronous call (whether it may read its reply itself):
// the system call once per thread.
unsigned long currentThread() noexcept {
  thread_local const unsigned long self = static_cast<unsigned long>(::syscall(SYS_gettid));
  return self;
}

// How long the loop keeps looking for work after its last event: a few
// microseconds catch a reply or request already under way; longer, and on a
// busy machine the loop's polling takes the CPU from the threads that would
// answer.
constexpr uint64_t kSpinMicroseconds = 3;

uint64_t monotonicMicroseconds() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "dwq: %s: %s\n", what, std::strerror(errno));
  std::abort();
}
}  // namespace

IOSource::~IOSource() {
  if (!closed_.load(std::memory_order_relaxed) && fd_ >= 0) ::close(fd_);
}

IOLoop& IOLoop::shared() {
  static IOLoop* const loop = new IOLoop();  // lives as long as the process
  return *loop;
}

IOLoop::IOLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) fatal("cannot make the I/O loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) fatal("cannot watch the wake-up descriptor");
  std::thread([this] { run(); }).detach();
}

bool IOLoop::onLoopThread() const noexcept { return thread_.load(std::memory_order_relaxed) == currentThread(); }

void IOLoop::watch(const std::shared_ptr<IOSource>& source) {
  int failure = 0;
  {
    // Under the lock closeNow closes the descriptor with: a source closed
    // before it is watched (a connection cancelled from another thread
    // before it started) no longer owns its number, which another file may
    // already have; it is not watched, nor kept.
    std::lock_guard<std::mutex> writers(source->writeMutex_);
    if (source->closed()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watched_[source.get()] = source;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = source.get();
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, source->fd(), &ev) != 0) failure = errno;
  }
  if (failure) {
    QB_LOG_ERROR(log(), "cannot watch descriptor %d: %{errno}d", source->fd(), failure);
    close(source);
  }
}

void IOLoop::setInterest(IOSource& source, bool read, bool write) {
  epoll_event ev{};
  // Hang-ups are always reported: edge-triggered while not reading, so that
  // one that cannot be acted on yet does not wake the loop for ever.
  ev.events = (read ? uint32_t(EPOLLIN | EPOLLRDHUP) : uint32_t(EPOLLET)) | (write ? uint32_t(EPOLLOUT) : 0u);
  ev.data.ptr = &source;
  // Fails only for a source that is being closed, which no longer matters.
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, source.fd(), &ev);
}

void IOLoop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_, &one, sizeof one);
  (void)ignored;
}

void IOLoop::close(const std::shared_ptr<IOSource>& source) {
  if (onLoopThread()) {
    closeNow(source);
  } else {
    post([source] { IOLoop::shared().closeNow(source); });
  }
}

void IOLoop::closeNow(const std::shared_ptr<IOSource>& source) {
  // closing() may close the source again (a delegate that drops its
  // channel): only the first close goes on, so the descriptor is closed
  // once and never after its number has been reused.
  if (source->closed() || source->closing_) return;
  source->closing_ = true;
  source->closing();
  {
    std::lock_guard<std::mutex> writers(source->writeMutex_);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, source->fd_, nullptr);
    ::close(source->fd_);
    source->closed_.store(true, std::memory_order_release);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watched_.find(source.get());
  if (it != watched_.end()) {
    // Freed after this round, so that an event already fetched for it finds
    // a closed source rather than freed memory.
    graveyard_.push_back(std::move(it->second));
    watched_.erase(it);
  }
}

void IOLoop::run() {
  thread_.store(currentThread(), std::memory_order_relaxed);
  epoll_event events[64];
  std::vector<std::function<void()>> tasks;
  uint64_t spinUntil = 0;
  for (;;) {
    // After activity, look again without sleeping for a short while: a
    // reply or the next request usually follows within microseconds, and
    // waking a sleeping thread costs far more than that.
    bool spinning = spinUntil && monotonicMicroseconds() < spinUntil;
    int n = ::epoll_wait(epoll_, events, 64, spinning ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("epoll_wait");
    }
    if (n > 0) {
      // Not when every processor has a thread to run: the spin would take
      // one from the thread that answers.
      spinUntil = dispatch::machineOversubscribed() ? 0 : monotonicMicroseconds() + kSpinMicroseconds;
    } else if (!spinning) {
      spinUntil = 0;
    }
    for (int i = 0; i < n; ++i) {
      auto* source = static_cast<IOSource*>(events[i].data.ptr);
      if (!source) {
        uint64_t count;
        ssize_t ignored = ::read(wake_, &count, sizeof count);
        (void)ignored;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        tasks.clear();
        continue;
      }
      if (source->closed()) continue;
      if (events[i].events & EPOLLOUT) source->writable();
      if (!source->closed() && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) source->readable();
    }
    std::vector<std::shared_ptr<IOSource>> dead;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dead.swap(graveyard_);
    }
  }
}

}  // namespace dwq
