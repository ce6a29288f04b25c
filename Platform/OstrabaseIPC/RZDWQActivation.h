// RZDWQActivation.h — the activation state that connections and listeners
// share (internal): activated once, resumed afterwards.
#pragma once
#include "DWQ/DWQConnection.h"

#include <mutex>

namespace rzdwq {

class Activation {
 public:
  // True for the first call only: the caller then installs its event
  // handler and activates the DWQ connection.
  bool begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (activated_) return false;
    activated_ = true;
    return true;
  }
  // resume(): the first one activates (through `activate`), later ones
  // balance a suspend of the DWQ connection.
  template <class F>
  void resume(dwq_connection_t connection, F&& activate) {
    bool activated;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      activated = activated_;
    }
    if (activated)
      dwq_connection_resume(connection);
    else
      activate();
  }

 private:
  std::mutex mutex_;  // guards activated_; nothing nests inside
  bool activated_ = false;
};

}  // namespace rzdwq
