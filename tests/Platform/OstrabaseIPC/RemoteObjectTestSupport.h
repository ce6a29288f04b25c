// Helpers of the remote-object tests: the test interface shared by the
// server and its clients, the server process (the test program started
// again with RZDWQ_TEST_ROLE set) and a waiter for the outcome of a call.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "OstrabaseIPC/RZDWQListener.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace rzdwqtest {

// Arguments are objects: numbers and strings made as such.
inline kr::Ref<const kr::Object> num(int64_t value) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}
inline kr::Ref<const kr::Object> str(std::string_view text) {
  return kr::Ref<const kr::Object>::adopt(rz::object(kr::makeString(text).leak()));
}

// The test protocol "RZDWQTestProtocol":
//   echo:reply:              RZString → RZString (the argument), RZNumber (the server's pid)
//   countStrings:reply:      RZSet of RZString → RZNumber (its count)
//   callCount:               → RZNumber (how often countStrings:reply: reached its handler)
//   identity:                → RZNumber pid, RZNumber euid of the caller as the server sees it
//   makeEndpoint:            → RZDWQListenerEndpoint of the server's own anonymous listener
//                              (which serves echo:reply:)
//   wrongReply:              → the server answers an RZNumber where clients expect an RZString
//   exitMidCall:             the server ends without replying
//   note:                    one-way, RZString
//   lastNote:                → the RZString of the last note:
//   unknownToTheServer:      declared by clients only
//   openToken:               → a remote object of "RZDWQTestTokenProtocol"
//   plainToken:              → the server answers an RZNumber where a remote object is due
//   tokensReleased:          → RZNumber: how many token objects the server has released
//   endpointAsString:        → the server answers an endpoint where clients expect an RZString
// `forClient` widens countStrings:'s argument set so that a client can send
// what the server must refuse, and narrows wrongReply:'s reply to RZString.
kr::Ref<RZDWQInterface> makeTestInterface(bool forClient);
// "RZDWQTestTokenProtocol": ping:reply: RZString → "pong " + the argument.
kr::Ref<RZDWQInterface> makeTokenInterface();

// Runs a role (RemoteObjectServer.cpp): "server" serves the test protocol on
// `service`, "refusing-server" listens there and refuses every connection.
class ServerProcess {
 public:
  ServerProcess(const std::string& role, const std::string& service);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  void kill();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The outcome of one call: the reply's arguments or the error, and how
// often each side was called.
class Outcome {
 public:
  RZDWQReplyBlock replyBlock() {
    return [this](RZDWQArguments arguments) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++replies_;
      arguments_ = std::move(arguments);
      done_.notify_all();
    };
  }
  RZDWQErrorHandler errorHandler() {
    return [this](const RZError* error) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++errors_;
      error_ = kr::Ref<const RZError>(error);
      done_.notify_all();
    };
  }
  // Waits for the first answer; false after 10 s.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_ + errors_ > 0; });
  }
  int replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }
  int errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  RZDWQArguments arguments() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arguments_;
  }
  RZDWQArguments takeArguments() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(arguments_, {});
  }
  kr::Ref<const RZError> error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int replies_ = 0;
  int errors_ = 0;
  RZDWQArguments arguments_;
  kr::Ref<const RZError> error_;
};

}  // namespace rzdwqtest
