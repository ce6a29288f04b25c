/*
 * Keeps the roles that static initialisers register and, when QB_TEST_ROLE names one, runs its
 * body and ends the process with the body's result.
 */
#include "Support/RunSelf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace qbtest {

namespace {

std::vector<std::pair<const char*, RoleBody>>& roles() {
  // Made on first use, so a static initialiser in another source file can register whatever the
  // initialisation order.
  static auto* all = new std::vector<std::pair<const char*, RoleBody>>;
  return *all;
}

}  // namespace

bool registerTestRole(const char* name, RoleBody body) {
  roles().emplace_back(name, body);
  return true;
}

void runChosenTestRole() {
  const char* chosen = std::getenv("QB_TEST_ROLE");
  if (!chosen) return;
  for (const auto& [name, body] : roles()) {
    if (std::strcmp(chosen, name) != 0) continue;
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
}

}  // namespace qbtest
