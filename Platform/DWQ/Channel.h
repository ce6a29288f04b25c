// Channel.h — one connected stream socket carrying DWQ frames (internal).
//
// Reading happens on the loop thread only: bytes and descriptors go into a
// frame assembler and complete frames go to the channel's delegate, in
// order. Writing happens on the sending thread: a frame is written at once
// when nothing is queued before it, and whatever the socket does not take is
// queued and finished by the loop thread when the socket becomes writable.
// Frames are written whole and in the order send() was called; a frame's
// descriptors go with its first bytes.
//
// The delegate is held strongly from watch() until the channel closes, and
// hears of the close exactly once (channelClosed), after its last frame.
#pragma once

#include "DWQ/DWQWire.h"
#include "IOLoop.h"
#include "System/AuditToken.h"

#include <deque>
#include <memory>
#include <string>

namespace dwq {

// Who is at the other end, as the kernel tells it.
struct PeerIdentity {
  bool known = false;
  pid_t pid = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  audit_token_t token{};
};

// Reads SO_PEERCRED and the peer's audit token of a connected socket.
PeerIdentity socketPeerIdentity(int fd);

class Channel;

class ChannelDelegate {
 public:
  virtual void channelFrame(Channel& channel, wire::FrameAssembler::Frame& frame) = 0;
  // `malformed`: the peer broke the protocol (`reason` says how).
  virtual void channelClosed(Channel& channel, const std::string& reason, bool malformed) = 0;
  virtual void retainDelegate() noexcept = 0;
  virtual void releaseDelegate() noexcept = 0;

 protected:
  ~ChannelDelegate() = default;
};

class Channel final : public IOSource {
 public:
  // Takes ownership of a connected, non-blocking stream socket. With
  // `awaitHello`, the first frame must be a hello frame carrying the
  // sender's credentials, which become the peer identity.
  Channel(int fd, bool awaitHello);
  ~Channel() override;

  // Starts reading; frames and the close go to `delegate`.
  void start(ChannelDelegate* delegate);
  // Sends a frame; false when the channel is closed (or closing).
  bool send(wire::EncodedFrame&& frame);
  // Closes the channel (asynchronously unless on the loop thread).
  void close(std::string reason);

  PeerIdentity identity() const;
  void setIdentity(const PeerIdentity& identity);

  void readable() override;
  void writable() override;
  void closing() override;

 private:
  struct Pending {
    wire::EncodedFrame frame;
    size_t offset = 0;
  };
  // With writeMutex_ held: writes what it can of the queue; false on a
  // socket error (the reason in `error`).
  bool flushLocked(std::string& error);
  void fail(std::string reason, bool malformed);

  wire::FrameAssembler assembler_;  // loop thread
  bool awaitHello_;                 // loop thread
  std::deque<Pending> queue_;       // writeMutex_
  bool wantWritable_ = false;       // writeMutex_
  mutable std::mutex identityMutex_;
  PeerIdentity identity_;
  std::mutex closeMutex_;  // guards the fields below
  std::string closeReason_;
  bool closeMalformed_ = false;
  ChannelDelegate* delegate_ = nullptr;
};

}  // namespace dwq
