// StoppedSpawn.h — starting a process with an explicit argument vector and
// environment, optionally left stopped before the first instruction of its
// new image: the core of the process-lifecycle stand-in.
//
// Guarantees:
// - The executable is opened (close-on-exec) before fork, and the child
//   runs exactly that file through fexecve, so a path swapped after the
//   checks cannot run instead. A constraint of allowed code-directory hashes
//   is checked on that same descriptor. A "#!" script keeps that descriptor
//   open across the exec (in the child only), since its interpreter reads
//   the script through it.
// - The child has the three standard descriptors (the given paths, else
//   /dev/null), no other inherited descriptor, "/" as working directory and
//   exactly the given environment. When the launcher has a quarantine
//   record, the child starts with it (System/Quarantine.h): a sealed memfd
//   at descriptor 3 that System reads and closes as it loads in the child;
//   a record that cannot be handed over fails the spawn.
// - A failing exec is reported to the caller through a close-on-exec pipe,
//   never as a started process.
// - With `stopped`, the process is stopped when spawn returns: the child asks
//   to be traced, execs (the kernel stops it at the new image), and the
//   launcher detaches it with SIGSTOP and checks the stop on the pidfd. When
//   tracing is refused, the child stops itself just before exec instead
//   (`stoppedBeforeExec`; /proc/<pid>/exe then still names the launcher's
//   image until it is continued).
// - The child does not copy the launcher's page tables: it runs on the
//   launcher's memory (clone with CLONE_VM | CLONE_VFORK, on a stack of its
//   own, every signal blocked, the launcher's caught handlers reset to the
//   default and its mask restored before exec) while the calling thread
//   waits for the exec. Only a stopped start whose tracing is refused forks,
//   since that child must stop before its exec (and the sanitizer builds
//   always fork: their run-times do not follow a child on shared memory).
// - The caller owns the pidfd and must reap the process (or hand it on).
//   spawn is safe to call from any thread; the child runs only
//   async-signal-safe calls between its start and exec.
#pragma once

#include <sys/types.h>

#include "Kelvane/KRBase.h"

#include <optional>
#include <string>
#include <vector>

namespace sys {

// The request-error codes of the lifecycle service.
enum SpawnErrorCode : int {
  kSpawnErrorNone = 0,
  kSpawnErrorInvalidParameters = 1,
  kSpawnErrorAlreadyRunning = 2,
  kSpawnErrorDenied = 4,
  kSpawnErrorFailed = 5,
  kSpawnErrorLaunchPrevented = 7,
};

// Underlying codes of the POSIX domain (the platform's numbers, translated
// from Linux errno) that the launch engine reads by value: an interrupted
// spawn, and an image of a format this machine cannot run (the lifecycle
// service's own number, not the C library's).
enum SpawnPOSIXCode : int {
  kSpawnPOSIXInterrupted = 4,
  kSpawnPOSIXBadExecutable = 80,
};

struct SpawnRequest {
  std::string executablePath;
  std::vector<std::string> arguments;    // argv, the program name first
  std::vector<std::string> environment;  // NAME=value strings
  std::string standardInPath;            // empty: /dev/null
  std::string standardOutPath;
  std::string standardErrorPath;
  bool stopped = false;
  bool disableAddressRandomization = false;
  // The hex code-directory hashes the executable may have; none means no
  // constraint. An executable without a signature never matches.
  std::optional<std::vector<std::string>> allowedCodeHashes;
  // The bundle that holds the executable, for its signature; may be empty.
  std::string bundlePath;
  // A test's injected outcome: when set, nothing is started and the spawn
  // fails with this request code and underlying POSIX code (0 for none).
  std::optional<int> injectedCode;
  int injectedPOSIXCode = 0;
  // A test's refused tracing: a stopped start takes the path of a launcher
  // that may not trace its child (a stop before exec).
  bool tracingRefusedForTesting = false;
};

struct SpawnResult {
  pid_t pid = -1;
  int pidfd = -1;               // owned by the caller; -1 without a process
  int code = kSpawnErrorNone;   // SpawnErrorCode
  int posixCode = 0;            // the underlying POSIX-domain code, 0 for none
  bool stoppedBeforeExec = false;
  bool ok() const noexcept { return pid > 0 && code == kSpawnErrorNone; }
};

KR_EXPORT SpawnResult spawn(const SpawnRequest& request);

}  // namespace sys
