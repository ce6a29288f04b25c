// QBTemplateApplicationCall.h — where the UI agent's command dispatcher
// sends the template-application endpoint request (a message of "cmd" 3
// alone).
//
// The template-application subsystem sits above launch and installs its
// answer when the library installs its bodies. Until then (a program without it) the
// request is answered "success" false, so that the peer fails at once.
#pragma once

#include "DWQ/DWQBase.h"

namespace Quaybell::Launch {
using TemplateApplicationCall = void (*)(dwq_connection_t connection, dwq_object_t message);

// Answers the request on the connection.
void answerTemplateApplicationCall(dwq_connection_t connection, dwq_object_t message);
// The answer of the subsystem that provides it (installed once, at load).
void installTemplateApplicationCall(TemplateApplicationCall call);
bool templateApplicationCallInstalled() noexcept;
}  // namespace Quaybell::Launch
