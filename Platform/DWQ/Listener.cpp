// Listening connections: the sockets they read and how they start; each
// arriving socket becomes a peer connection.
#include "Listener.h"

#include "Connection.h"
#include "DWQ/DWQLimits.h"
#include "DWQ/DWQServiceFolder.h"
#include "DWQ/DWQSocketActivation.h"
#include "Logging.h"
#include "UnixSocket.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwq {

ListenerSource::ListenerSource(int fd, bool rendezvous, Connection* owner)
    : IOSource(fd), rendezvous_(rendezvous), owner_(owner) {}

Connection* ListenerSource::owner() { return static_cast<Connection*>(owner_.get()); }

void ListenerSource::acceptPeers() {
  for (;;) {
    int fd = ::accept4(this->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      owner()->peerArrived(fd, false);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EMFILE || errno == ENFILE) {
      // Out of descriptors: turn the client away rather than spin on it.
      static int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::close(spare);
      int turnedAway = ::accept4(this->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (turnedAway >= 0) ::close(turnedAway);
      spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      QB_LOG_ERROR(log(), "out of descriptors: turned a client of %{public}s away", owner()->name().c_str());
      return;
    }
    owner()->listenerFailed(std::string("accept failed: ") + std::strerror(errno));
    return;
  }
}

void ListenerSource::receivePeers() {
  ReceivedMessage received;
  for (;;) {
    char byte;
    iovec iov{&byte, 1};
    ssize_t n = receiveWithDescriptors(fd(), std::span(&iov, 1), MSG_DONTWAIT | MSG_CMSG_CLOEXEC, received);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more; anything else cannot happen on a socket pair we hold both ends of
    }
    for (size_t i = 0; i < received.descriptorCount; ++i) {
      int fd = received.descriptors[i];
      // Only a connected stream socket can become a peer.
      if (isUnixSocketOfType(fd, SOCK_STREAM) && setNonBlocking(fd))
        owner()->peerArrived(fd, true);
      else
        ::close(fd);
    }
  }
}

bool Connection::startNamedListenerLocked(std::string& why) {
  std::string file = serviceFileName(name_);
  if (file.empty()) {
    why = "\"" + name_ + "\" cannot be a service name";
    return false;
  }
  ServiceLocation location =
      (flags_ & DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED) ? systemServiceLocation() : userServiceLocation(::geteuid());
  int folder = openServiceFolder(location, true, &why);
  if (folder < 0) return false;
  const int lock = lockServiceFile(folder, file, name_, &why);
  if (lock < 0) {
    ::close(folder);
    return false;
  }
  // A socket that the service manager bound at this very path is served as
  // it is; its file stays the manager's (it is not removed when we end).
  if (adoptHandedListenerLocked(folder, lock, file)) return true;
  // We hold the name. The socket is bound under a short name of this
  // listener's own and put in place once it listens: a client never meets a
  // file that refuses connections, or no file where a socket file left
  // behind by an earlier listener is replaced.
  static std::atomic<unsigned> bound{0};
  const std::string binding =
      "." + std::to_string(::getpid()) + "-" + std::to_string(bound.fetch_add(1, std::memory_order_relaxed)) + ".bind";
  ::unlinkat(folder, binding.c_str(), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  socklen_t length;
  // Accepted sockets pass credentials from the start (the kernel copies the
  // option to them), so that every byte a client writes names its writer.
  // Clients reach the socket by the service's own file name, which must fit
  // an address as well.
  bool ok = fd >= 0 && setPassCredentials(fd) && serviceAddress(folder, file, address, length) &&
            serviceAddress(folder, binding, address, length) &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, SOMAXCONN) == 0;
  // Every user may connect to the system's services; who may do what is
  // the service's to decide from the peer's identity.
  if (ok && location.system) ok = ::fchmodat(folder, binding.c_str(), 0666, 0) == 0;
  if (ok) ok = ::renameat(folder, binding.c_str(), folder, file.c_str()) == 0;
  if (!ok) {
    why = "cannot listen on " + name_ + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder, binding.c_str(), 0);
    ::close(lock);
    ::close(folder);
    return false;
  }
  folderFD_ = folder;
  lockFD_ = lock;
  socketFile_ = file;
  listener_ = std::make_shared<ListenerSource>(fd, false, this);
  IOLoop::shared().watch(listener_);
  return true;
}

bool Connection::adoptHandedListenerLocked(int folder, int lock, const std::string& file) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  char folderPath[PATH_MAX];
  const ssize_t n = ::readlink(link, folderPath, sizeof folderPath - 1);
  if (n <= 0) return false;
  const int fd = takeHandedListener(std::string(folderPath, size_t(n)) + "/" + file);
  if (fd < 0) return false;
  // Listening again makes this process the one that clients connecting from
  // now on see as their peer (the kernel copies the listener's credentials
  // at listen()), not the service manager that made the socket.
  if (!setPassCredentials(fd) || !setNonBlocking(fd) || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  folderFD_ = folder;
  lockFD_ = lock;
  socketFile_.clear();
  listener_ = std::make_shared<ListenerSource>(fd, false, this);
  IOLoop::shared().watch(listener_);
  return true;
}

bool Connection::startAnonymousListenerLocked(std::string& why) {
  if (rendezvousFD_ < 0) {
    why = "no rendezvous socket";
    return false;
  }
  listener_ = std::make_shared<ListenerSource>(std::exchange(rendezvousFD_, -1), true, this);
  IOLoop::shared().watch(listener_);
  return true;
}

void Connection::peerArrived(int fd, bool fromEndpoint) {
  dispatch::Queue target;
  bool invalid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = target_;
    invalid = invalid_;
  }
  // The listener was cancelled while this socket was on its way (the loop
  // closes the listening socket after the cancel): closing it tells the
  // client, which would otherwise wait for an answer for ever.
  if (invalid) {
    ::close(fd);
    return;
  }
  if (fromEndpoint) {
    // A socket pair names only its maker, who may have handed the other end
    // on: the peer is whoever writes its first bytes, a hello. The channel
    // reads at once, and the peer is handed on when the hello has come.
    auto channel = std::make_shared<Channel>(fd, Channel::Options{.awaitHello = true, .serving = true});
    ucred maker{};
    socklen_t length = sizeof maker;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &maker, &length) == 0) channel->chargeTo(maker.uid);
    auto* peer = new Connection(Role::ListenerPeer, name_, 0, target);
    ValueRef reference = adoptValue(peer);
    {
      std::lock_guard<std::mutex> lock(peer->mutex_);
      peer->channel_ = channel;
      peer->channelStarted_ = true;
      peer->pendingListener_ = ValueRef(this);
    }
    channel->sayHello();
    channel->start(peer);
    return;
  }
  auto channel = std::make_shared<Channel>(fd, Channel::Options{.serving = true});
  channel->setIdentity(socketPeerIdentity(fd));
  // The first bytes the client reads: they name this process as the
  // service, whoever made the listening socket (Connection.cpp).
  channel->sayHello();
  if (!channel->countAmongUsersConnections()) {
    QB_LOG_ERROR(log(), "turned away a client of %{public}s: user %u has %zu connections already", name_.c_str(),
                 unsigned(channel->identity().euid), limits::kConnectionsPerUser);
    channel->close("too many connections of the peer's user");
    return;
  }
  auto* peer = new Connection(Role::ListenerPeer, name_, 0, target);
  ValueRef reference = adoptValue(peer);
  peer->adoptPeerChannel(std::move(channel));
  deliverPeer(std::move(reference));
}

void Connection::deliverPeer(ValueRef peer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!invalid_) {
      inbound_.push_back(Event{std::move(peer), false});
      scheduleDrainLocked();
      return;
    }
  }
  // A peer that reads already (one from an endpoint) holds itself alive
  // through its channel: letting it go would leave its client waiting.
  static_cast<Connection*>(peer.get())->cancelFor(kListenerGone);
}
}  // namespace dwq
