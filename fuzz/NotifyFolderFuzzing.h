// NotifyFolderFuzzing.h — a notification folder of the fuzzer's own, for
// targets whose code posts named notifications (a database commit does), so
// that a fuzzer never posts into the machine's folder. A folder already set
// in the environment is kept.
//
//   QB_FUZZ_PRIVATE_NOTIFY_FOLDER("tables");
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>
#include "Support/ScratchFolder.h"

struct FuzzNotifyFolder {
  explicit FuzzNotifyFolder(const char* target) {
    if (std::getenv("QB_NOTIFY_DIR")) return;
    std::string path = qbtest::scratchPattern(std::string("qb-fuzz-") + target + "-XXXXXX");
    if (mkdtemp(path.data())) setenv("QB_NOTIFY_DIR", (path + "/notify").c_str(), 1);
  }
};

#define QB_FUZZ_PRIVATE_NOTIFY_FOLDER(target) \
  [[maybe_unused]] static const FuzzNotifyFolder gFuzzNotifyFolder(target)
