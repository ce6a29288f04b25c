// Fetching a session's page (command 110) from a stand-in daemon that answers
// each way the client must survive: no page, a region too short, a page of
// another version, and a good page.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQDescriptors.h"
#include "Log/Sink.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "SessionProcesses.h"
#include "Support/LogCapture.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSharedMemoryPage.h"

#include <atomic>
#include <cstring>
#include <vector>

using namespace Quaybell::SharedMemory;

namespace {

enum class Answer { NoPage, Short, OldVersion, Good };
// The test body sets this before a fetch and the listener's handler reads it when the request
// arrives. It is atomic because that handler runs from a dispatch queue, possibly on another
// thread.
std::atomic<Answer> gAnswer{Answer::Good};

// A page image of the given version, of the used length.
dwq_object_t pageImage(uint32_t version, size_t length) {
  std::vector<uint8_t> bytes(length, 0);
  // Four 32-bit words, 16 bytes: the version, the used length, the 9001 that the test also passes
  // as session ID, and 0. The length word is kUsedLength even when the region is shorter, so a
  // short region contradicts its own header.
  const uint32_t header[] = {version, static_cast<uint32_t>(kUsedLength), 9001, 0};
  // The smaller size wins, so a length under 16 would cut the header instead of writing past the
  // vector; 1000 takes all 16 bytes.
  std::memcpy(bytes.data(), header, std::min(sizeof header, length));
  return dwq_shmem_create(bytes.data(), bytes.size());
}

// Answers the handshake and command 110; another command gets a reply with nothing added. A
// message that yields no reply object is dropped.
void answer(dwq_object_t message) {
  dwq_object_t reply = dwq_dictionary_create_reply(message);
  if (!reply) return;
  const int64_t command = dwq_dictionary_get_int64(message, "command");
  if (command == kQBDWQInitializeConnection) {
    dwq_dictionary_set_uint64(reply, "serverversion", kQBSessionProtocolVersion);
  } else if (command == 110) {
    // Success is reported even when no page follows, so the client has to judge the page itself
    // and cannot rely on this flag.
    dwq_dictionary_set_bool(reply, "success", true);
    dwq_object_t memory = nullptr;
    switch (gAnswer.load()) {
      case Answer::NoPage: break;
      // Right version, wrong region size; the next case is the reverse, so each failure has a
      // single cause.
      case Answer::Short: memory = pageImage(260, 1000); break;
      case Answer::OldVersion: memory = pageImage(259, kUsedLength); break;
      case Answer::Good: memory = pageImage(260, kUsedLength); break;
    }
    if (memory) dwq_dictionary_set_value(reply, "qbinfopage", memory);
    dwq_release(memory);
  }
  dwq_connection_send_message(dwq_dictionary_get_remote_connection(message), reply);
  dwq_release(reply);
}

TEST(SessionPageFetch, WhatTheClientTakesFromTheDaemon) {
  sessiontest::SessionWorld world;  // its service name, served here by a stand-in
  Quaybell::Session::resetConnectionStateForTesting();
  dwq_connection_t listener = dwq_connection_create_mach_service(world.serviceName().c_str(), dispatch::Queue(),
                                                                 DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  // Two levels of handler: the listener's event brings a peer connection, and that peer's own
  // handler passes dictionaries to answer(). Other events are ignored at both levels. The peer is
  // resumed after its handler is set, so no message finds it without one.
  dwq_connection_set_event_handler(listener, [](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_set_event_handler(event, [](dwq_object_t message) {
      if (dwq_get_type(message) == DWQ_TYPE_DICTIONARY) answer(message);
    });
    dwq_connection_resume(event);
  });
  dwq_connection_activate(listener);

  struct Case {
    const char* name;
    Answer answer;
    bool page;
    const char* logged;  // null: nothing to look for
  } cases[] = {
      {"no page in the reply", Answer::NoPage, false,
       "Didn't get qbinfopage back from server, so unable to setup client-side shared memory page"},
      {"a region too short", Answer::Short, false, "Shared memory page length was incorrect, 1000 vs expected 58464"},
      {"another version", Answer::OldVersion, false,
       "Shared memory page version 259 didn't match expected one (260 or size was incorrect (58464,"},
      {"a good page", Answer::Good, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gAnswer = c.answer;
    // Starts the round with nothing cached; a page left by an earlier test would break the check
    // that a failed fetch caches nothing.
    _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);
    Log::CaptureSink capture;
    // With true the client may ask the daemon; the lookups with false below see the cache alone.
    QBSharedMemoryRef page = _QBSharedMemoryCopyForSessionID(9001, true);
    EXPECT_EQ(page != nullptr, c.page);
    if (c.logged) {
      EXPECT_TRUE(qbtest::logged(capture, c.logged));
    }
    if (page) {
      EXPECT_EQ(_QBSharedMemoryGetVersion(page), 260u);
      QBSharedMemoryRef cached = _QBSharedMemoryCopyForSessionID(9001, false);
      EXPECT_EQ(cached, page) << "a fetched page is kept";
      KRRelease(cached);
      KRRelease(page);
    } else {
      EXPECT_EQ(_QBSharedMemoryCopyForSessionID(9001, false), nullptr) << "a failed fetch leaves the cache alone";
    }
  }
  // A fetch sweeps the cache of other sessions' pages that have no
  // applications left; one with applications stays.
  _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);
  // The new page 9002 keeps its initial application count, while 9003 is given a count of 1, which
  // is what must save it from the sweep.
  QBSharedMemoryRef empty = _QBSharedMemoryPageCreate(9002), busy = _QBSharedMemoryPageCreate(9003);
  _QBSharedMemorySetApplicationListCount(busy, 1);
  setCachedPageForTesting(9002, empty);
  setCachedPageForTesting(9003, busy);
  gAnswer = Answer::Good;
  QBSharedMemoryRef fetched = _QBSharedMemoryCopyForSessionID(9001, true);
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(_QBSharedMemoryCopyForSessionID(9002, false), nullptr);
  QBSharedMemoryRef kept = _QBSharedMemoryCopyForSessionID(9003, false);
  EXPECT_EQ(kept, busy);
  // kept and busy are the same page but two references, one from the copy and one from the
  // creation, so both are released.
  for (QBSharedMemoryRef p : {fetched, kept, empty, busy})
    if (p) KRRelease(p);

  _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);
  Quaybell::Session::resetConnectionStateForTesting();
  dwq_connection_cancel(listener);
  dwq_release(listener);
}

}  // namespace
