// QBTemplateApplicationCall.cpp — the template-application endpoint request:
// the installed answer, else "success" false.
#include "launch/QBTemplateApplicationCall.h"

#include "DWQ/DWQ.h"

#include <atomic>

namespace Quaybell::Launch {
namespace {
// A plain pointer, set at load time whatever the order of static
// initialization.
std::atomic<TemplateApplicationCall> gInstalled{nullptr};
}  // namespace

void answerTemplateApplicationCall(dwq_connection_t connection, dwq_object_t message) {
  if (TemplateApplicationCall call = gInstalled.load(std::memory_order_acquire)) return call(connection, message);
  dwq_object_t reply = dwq_dictionary_create_reply(message);
  if (!reply) return;
  dwq_dictionary_set_bool(reply, "success", false);
  dwq_connection_send_message(connection, reply);
  dwq_release(reply);
}

bool templateApplicationCallInstalled() noexcept { return gInstalled.load(std::memory_order_acquire) != nullptr; }

void installTemplateApplicationCall(TemplateApplicationCall call) {
  gInstalled.store(call, std::memory_order_release);
}
}  // namespace Quaybell::Launch
