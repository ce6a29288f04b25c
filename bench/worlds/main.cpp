// qb_world_gen: makes a synthetic world of applications from a seed, as
// Quaybell's bundles and as the equivalent freedesktop data (see WorldWriter.h).
#include "WorldWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The stream decides the exit status: 0 for requested help on stdout, 2 for bad arguments on
// stderr. Status 1 is left for a failed write.
int usage(FILE* to) {
  std::fprintf(to,
               "usage: qb_world_gen --apps <N> [--seed <S>] --out <folder>\n"
               "  writes a world of N applications (seed S, 1 when not given) below the folder:\n"
               "  root/Applications/*.app, xdg/data/applications/*.desktop, xdg/data/mime/packages/qbworld.xml,\n"
               "  xdg/config/mimeapps.list and world.conf\n");
  return to == stdout ? 0 : 2;
}

// Accepts text only if strtoll consumes it to the end, so "" and "12x" fail. An overflowing number
// is clamped to the long long limits, outside both ranges used below. value is overwritten even on
// failure.
bool number(const char* text, long long low, long long high, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return end && *end == 0 && end != text && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  long long apps = -1, seed = 1;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value matches no branch below and ends in the usage text.
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0) return usage(stdout);
    if (std::strcmp(argv[i], "--apps") == 0 && hasValue) {
      if (!number(argv[++i], 1, 1000000, apps)) return usage(stderr);
    } else if (std::strcmp(argv[i], "--seed") == 0 && hasValue) {
      // The bound stays within long long, the type readWorld parses the seed into.
      if (!number(argv[++i], 0, 1LL << 62, seed)) return usage(stderr);
    } else if (std::strcmp(argv[i], "--out") == 0 && hasValue) {
      out = argv[++i];
    } else {
      return usage(stderr);
    }
  }
  // apps is still -1 only when --apps was not given, since accepted counts start at 1.
  if (apps < 0 || out.empty()) return usage(stderr);
  const qbworld::World world = qbworld::makeWorld(uint64_t(seed), int(apps));
  std::string error;
  if (!qbworld::writeWorld(world, out, error)) {
    std::fprintf(stderr, "qb_world_gen: %s\n", error.c_str());
    return 1;
  }
  const int top = world.mostClaimed.front();
  std::printf("world of %lld applications (seed %lld) in %s; the most claimed type %s has %d handlers\n", apps, seed,
              out.c_str(), qbworld::typeIdentifier(top).c_str(), world.handlerCount[size_t(top)]);
  return 0;
}
