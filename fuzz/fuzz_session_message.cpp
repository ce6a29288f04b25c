// Session messages from other processes: a DWQ value decoded from arbitrary
// bytes is converted to a property-list object and back (no crash; what
// converts once converts again to an equal value), and handed as a request
// to quaybelld's command decoder and handlers with a stand-in peer (no
// crash, and every reply is a dictionary that can travel).
//
// Input: byte 0's low two bits give how many stand-in descriptors (ends of a
// socket pair) arrive with the value, and its next two bits the peer: this
// process's user, another user of a user's own instance, or another user of
// the instance other users reach (whose session is the kernel's); the rest
// is one encoded value (a frame body).
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "DWQ/DWQWire.h"
#include "FuzzCheck.h"
#include "Kelvane/KRBase.h"
#include "Log/Log.h"
#include "QBSDaemon.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "session/QBClientToServerConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkConversions(dwq_object_t value) {
  KRTypeRef first = _MyKRDWQCreateKRObjectFromDWQObject(value, 0);
  (void)dwqAsString(value);
  if (!first) return;
  dwq_object_t again = _MyKRDWQCreateDWQObjectFromKRObject(first, nullptr);
  check(again != nullptr);
  KRTypeRef second = _MyKRDWQCreateKRObjectFromDWQObject(again, 0);
  check(second != nullptr);
  dwq_object_t third = _MyKRDWQCreateDWQObjectFromKRObject(second, nullptr);
  // NaN is not equal to itself: then the two must at least read the same.
  check(third && (dwq_equal(again, third) || dwqAsString(again) == dwqAsString(third)));
  dwq_release(third);
  KRRelease(second);
  dwq_release(again);
  KRRelease(first);
}

void checkDispatch(dwq_object_t message, unsigned peerKind) {
  qbsd::Peer peer;
  peer.pid = ::getpid();
  peer.uid = peerKind == 0 ? ::geteuid() : 65534;
  peer.gid = peerKind == 0 ? ::getegid() : 65534;
  peer.kernelSession = 454545;
  qbsd::setServesOtherUsers(peerKind == 2);
  dwq_object_t reply = dwq_dictionary_create(nullptr, nullptr, 0);
  qbsd::dispatchMessage(peer, message, reply);
  dwq::wire::EncodedFrame frame;
  std::string error;
  check(dwq::wire::encodeFrame(reply, dwq::wire::kFrameIsReply, 1, frame, &error));
  dwq_release(reply);
  qbsd::State::shared().resetForTesting();
  qbsd::setServesOtherUsers(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Log::setThreshold(std::nullopt);
    // Requests that reach back to a daemon find none.
    setenv(kQBSessionServiceNameVariable, "com.orvane.stratabase.quaybelld.fuzz-nobody", 1);
    setenv("QB_SECURITY_SESSION", "454545", 1);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const unsigned descriptors = data[0] & 3;
  int fds[3];
  for (unsigned i = 0; i < descriptors; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    fds[i] = pair[0];
    ::close(pair[1]);  // the holder is gone: a death port that has hung up
  }
  const char* error = nullptr;
  dwq_object_t value = dwq::wire::decodeValue(data + 1, size - 1, fds, descriptors, &error);
  if (!value) return 0;
  checkConversions(value);
  if (dwq_get_type(value) == DWQ_TYPE_DICTIONARY) checkDispatch(value, (data[0] >> 2) % 3);
  dwq_release(value);
  return 0;
}
