// The fixture of the DWQ tests that run services: service folders of the
// test's own (QBD_SERVICE_BASE), the test's server process, clients and
// requests.
#pragma once

#include "DWQ/DWQ.h"

#include "DWQTestServer.h"
#include "DWQTestSupport.h"
#include "RawPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace dwqtest {

// Every test gets its own service folders (QBD_SERVICE_BASE), so servers of
// different tests never meet.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : base_("QBD_SERVICE_BASE", dir_.path().c_str()) {
    chmod(dir_.path().c_str(), 0755);  // other users reach the system folder inside
    service_ = std::string("com.orvane.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Starts the test's server; false when it did not come up.
  bool startServer(uint64_t flags = 0) {
    server_ = std::make_unique<ServerProcess>("server", service_, flags);
    return server_->ready();
  }

  // An activated client of the test's service, its events going to `events`.
  Obj client(const std::shared_ptr<EventLog>& events, uint64_t flags = 0) {
    Obj c = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(), flags));
    dwq_connection_set_event_handler(c, logTo(events));
    dwq_connection_activate(c);
    return c;
  }

  static Obj request(const char* op) {
    Obj m = own(dwq_dictionary_create(nullptr, nullptr, 0));
    dwq_dictionary_set_string(m, "op", op);
    return m;
  }

  static Obj call(dwq_connection_t c, dwq_object_t message) {
    return own(dwq_connection_send_message_with_reply_sync(c, message));
  }

  // Cancels and waits for the connection's last event.
  static void finish(dwq_connection_t c, const std::shared_ptr<EventLog>& events) {
    dwq_connection_cancel(c);
    for (Obj e = events->next(); e; e = events->next())
      if (e.get() == DWQ_ERROR_CONNECTION_INVALID) return;
    ADD_FAILURE() << "no final event";
  }

  // The data under `key` is exactly `expected`.
  static void expectData(dwq_object_t reply, const char* key, const std::vector<uint8_t>& expected) {
    size_t length = 0;
    const void* bytes = dwq_dictionary_get_data(reply, key, &length);
    ASSERT_EQ(length, expected.size()) << describe(reply).substr(0, 300);
    EXPECT_EQ(std::memcmp(bytes, expected.data(), length), 0);
  }

  std::string socketPath() const { return serviceSocketPath(service_, false); }

  TempDir dir_;
  ScopedEnv base_;
  std::string service_;
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<EventLog> events_ = EventLog::make();
};

}  // namespace dwqtest
