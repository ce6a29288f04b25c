// QBOVRouting.h — what the event library needs of this library to carry
// events between processes: the session daemon's registration of a process's
// event listener and its look-up of a target's listener
// (session/QBEventRouting.h). The resolver hands the router to the event
// library each time it opens it.
#pragma once

namespace Quaybell::Open {

// Installs the session router into the event library just opened (its
// dynamic-loader handle); nothing when it has no router entry point.
void eventLibraryOpened(void* handle) noexcept;

}  // namespace Quaybell::Open
