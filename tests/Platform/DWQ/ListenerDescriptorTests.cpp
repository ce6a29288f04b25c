#include "DWQ/DWQ.h"

#include <gtest/gtest.h>

// A peer whose channel is closed by its own close handler used to have its
// descriptor closed twice; the second close then hit whatever descriptor had
// taken the number meanwhile (here the next listener's rendezvous), and the
// next client of an endpoint found its rendezvous gone.
TEST(DWQAnonymousListener, ListenersMadeOneAfterAnotherKeepTheirDescriptors) {
  for (int i = 0; i < 30; ++i) {
    dwq_connection_t l = dwq_connection_create(nullptr, dispatch::Queue());
    dwq_connection_set_event_handler(l, [](dwq_object_t event) {
      if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
      dwq_connection_t peer = event;
      dwq_connection_set_event_handler(peer, [peer](dwq_object_t m) {
        dwq_object_t r = dwq_dictionary_create_reply(m);
        if (!r) return;
        dwq_connection_send_message(peer, r);
        dwq_release(r);
      });
      dwq_connection_resume(peer);
    });
    dwq_connection_activate(l);
    dwq_endpoint_t e = dwq_endpoint_create(l);
    dwq_connection_t c = dwq_connection_create_from_endpoint(e);
    dwq_release(e);
    dwq_connection_set_event_handler(c, [](dwq_object_t) {});
    dwq_connection_activate(c);
    dwq_object_t m = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_object_t r = dwq_connection_send_message_with_reply_sync(c, m);
    EXPECT_EQ(dwq_get_type(r), DWQ_TYPE_DICTIONARY) << "round " << i;
    dwq_release(r);
    dwq_release(m);
    dwq_connection_cancel(c);
    dwq_release(c);
    dwq_connection_cancel(l);
    dwq_release(l);
  }
}
