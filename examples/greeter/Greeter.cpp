// The Greeter sample application: it checks in with the session daemon as
// a running application, installs a handler for the "odoc" event (open
// documents) and writes the path of each document it is asked to open, one
// line each as "Greeter opened <path>", to the file $QB_EXAMPLE_OUT. It runs
// until SIGTERM or SIGINT, then tells the session daemon it quits. Exit
// status: 2 when the check-in fails, 3 when $QB_EXAMPLE_OUT is unset or
// unwritable or the handler cannot be installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "../../tests/fixtures/launch/FixtureApplication.h"
#include "../../tests/fixtures/open/EventLibrary.h"

namespace {

fixture::EventLibrary gOV;
int gOut = -1;

OSErr openDocuments(const OrvaneEvent* event, OrvaneEvent*, void*) {
  std::string lines;
  if (!gOV.forEachDirectItem(event, [&](const OVDesc& item) { lines += "Greeter opened " + gOV.pathOf(item) + "\n"; }))
    return -1701;
  // One append, so a reader never sees half of what one event brought.
  return ::write(gOut, lines.data(), lines.size()) == ssize_t(lines.size()) ? 0 : -36;
}

bool installHandler(int, char**) {
  const char* out = std::getenv("QB_EXAMPLE_OUT");
  if (!out || !*out) return false;
  gOut = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return gOut >= 0 && gOV.load() &&
         gOV.installEventHandler(OV_FOURCC('a', 'e', 'v', 't'), OV_FOURCC('o', 'd', 'o', 'c'), &openDocuments,
                                 nullptr, false) == 0;
}

}  // namespace

int main(int argc, char** argv) { return fixture::runApplication(argc, argv, &installHandler); }
