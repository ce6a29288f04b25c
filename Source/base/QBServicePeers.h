// QBServicePeers.h — the peer connections a daemon service keeps, so that
// the service's end ends them too (their clients then reach the next
// daemon).
//
// - add() keeps a peer until its connection goes away (the set installs the
//   peer's invalidation handler, holding the set only weakly); once the set
//   has ended it keeps nothing and answers false.
// - end() ends the set once and hands out the peers it held, for the caller
//   to invalidate after it has stopped listening.
// - Every member may be called from any thread.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Quaybell {

class ServicePeers {
 public:
  ServicePeers() : state_(std::make_shared<State>()) {}
  ServicePeers(const ServicePeers&) = delete;
  ServicePeers& operator=(const ServicePeers&) = delete;

  bool add(RZDWQConnection& peer) {
    std::weak_ptr<State> weak = state_;
    RZDWQConnection* connection = &peer;
    peer.setInvalidationHandler([weak, connection] {
      if (std::shared_ptr<State> state = weak.lock()) {
        std::lock_guard<std::mutex> guard(state->lock);
        std::erase_if(state->peers, [connection](const kr::Ref<RZDWQConnection>& c) { return c.get() == connection; });
      }
    });
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->ended) return false;
    state_->peers.push_back(kr::Ref<RZDWQConnection>(&peer));
    return true;
  }

  // The peers held until now; empty when the set had ended before.
  std::vector<kr::Ref<RZDWQConnection>> end() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->ended = true;
    return std::move(state_->peers);
  }

 private:
  struct State {
    std::mutex lock;  // guards peers and ended; nothing nests inside
    std::vector<kr::Ref<RZDWQConnection>> peers;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace Quaybell
