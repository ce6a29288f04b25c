// SIGTERM and SIGINT read on the main queue (Dispatch/StopSignals.h).
#include "Dispatch/StopSignals.h"

#include "Dispatch/Queue.h"
#include "Dispatch/Source.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace dispatch {

int blockStopSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    errno = rc;
    return -1;
  }
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void onStopSignal(int fd, std::function<void(int signal)> handler) {
  if (fd < 0) return;
  // An active source lives until it is cancelled, which this one never is:
  // it is kept here for the process's life, reachable to the end.
  static std::mutex lock;  // guards kept; nothing nests inside
  static std::vector<Source>* const kept = new std::vector<Source>();
  Source source = Source::read(fd, mainQueue());
  source.setEventHandler([fd, handler = std::move(handler)] {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) handler(int(info.ssi_signo));
  });
  source.activate();
  std::lock_guard<std::mutex> guard(lock);
  kept->push_back(std::move(source));
}

}  // namespace dispatch
