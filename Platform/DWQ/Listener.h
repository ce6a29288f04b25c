// Listener.h — the socket a listening connection reads (internal): the
// listening socket of a named listener, or the rendezvous socket of an
// anonymous one.
//
// Only the loop thread reads it. Each connected socket that arrives — one
// accepted from the listening socket, or one that a client sent through the
// rendezvous — goes to the owning connection as a new peer; anything else
// that comes through the rendezvous is closed. The owner is held from
// watch() until the source closes.
#pragma once

#include "IOLoop.h"
#include "Values.h"

namespace dwq {

class Connection;

class ListenerSource final : public IOSource {
 public:
  ListenerSource(int fd, bool rendezvous, Connection* owner);

  void readable() override { rendezvous_ ? receivePeers() : acceptPeers(); }
  void closing() override { owner_.reset(); }

 private:
  Connection* owner();
  void acceptPeers();
  void receivePeers();

  bool rendezvous_;
  ValueRef owner_;  // until closed
};

}  // namespace dwq
