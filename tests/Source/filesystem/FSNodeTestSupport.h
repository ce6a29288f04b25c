// FSNodeTestSupport.h — helpers of the node tests: nodes for paths of a
// temporary tree, error codes, and a clock the tests move by hand.
#pragma once

#include "filesystem/FSNode.h"

#include "Platform/FileTestTree.h"

#include "Kelvane/KRString.h"

#include <atomic>
#include <string>

namespace nodetest {

inline kr::Ref<FSNode> node(const std::string& path, FSNodeFlags flags = 0, kr::Ref<const RZError>* error = nullptr) {
  return FSNode::nodeWithFileSystemRepresentation(path.c_str(), flags, error);
}

inline int64_t code(const kr::Ref<const RZError>& error) { return error ? error->code() : 0; }

inline std::string str(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(null)"); }

inline std::string pathOf(const FSNode& n) {
  kr::Ref<KRStringRef> p = n.pathWithError(nullptr);
  return str(p.get());
}

// A clock for the nodes' cache life that only moves when told to. While one
// exists, every node of the process measures its cache life by it.
class ManualClock {
 public:
  ManualClock() {
    now().store(1'000'000'000'000, std::memory_order_relaxed);
    Quaybell::setFSNodeAbsoluteTimeSource(&read);
  }
  ~ManualClock() { Quaybell::setFSNodeAbsoluteTimeSource(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  void advance(uint64_t units) { now().fetch_add(units, std::memory_order_relaxed); }

 private:
  static std::atomic<uint64_t>& now() {
    static std::atomic<uint64_t> value{0};
    return value;
  }
  static uint64_t read() noexcept { return now().load(std::memory_order_relaxed); }
};

}  // namespace nodetest
