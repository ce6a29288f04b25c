// QBPackageExtensions.h — the engine's side of the package-extension list:
// the entry block the file system is handed, the hand-over itself, and the
// read-service request through which clients ask the daemon.
//
// - The entry block holds the extensions as NUL-terminated UTF-8 strings,
//   each in a slot of entrySize bytes (the longest UTF-8 length plus one),
//   one after another.
// - This platform has no file-system call that takes the list: the hand-over
//   writes the block and the list, replacing the file atomically, to the
//   state file kStateFileName in the effective user's runtime folder, and
//   logs the count. The file is a property list dictionary: "EntryCount",
//   "EntrySize", "Entries" (the block as data) and "Extensions" (the list).
// - The last list handed over is kept process-wide under a read-write lock;
//   the writer holds it only to swap the list, and the daemon's answer never
//   waits for it (it computes a fresh list instead).
#pragma once

#include "Quaybell/base/QBBase.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class _QBDatabase;

namespace Quaybell::PackageExtensions {

inline constexpr const char* kStateFileName = "com.orvane.Quaybell.packageExtensions.plist";
inline constexpr const char* kGetKernelPackageExtensions = "getKernelPackageExtensionsWithCompletionHandler:";

struct EntryBlock {
  std::string bytes;  // count × entrySize
  uint32_t count = 0;
  uint32_t entrySize = 0;
};

// The block of an array of strings; none when an element is no string or
// cannot be written in UTF-8, or the array is empty.
std::optional<EntryBlock> makeEntryBlock(KRArrayRef extensions);

// The state file's path (the effective user's runtime folder); none without
// a runtime folder.
std::optional<std::string> stateFilePath();

// What the hand-over and the daemon's answer compute the list with (a
// context opened in this process), and what takes the block (the state
// file). Tests replace them; an empty function restores the default.
struct Hooks {
  std::function<kr::Ref<KRArrayRef>()> computeList;
  std::function<void(const EntryBlock& block, KRArrayRef extensions)> handOver;
};
void setHooks(Hooks hooks);

// The last list handed over (null before the first); waits for a writer.
kr::Ref<KRArrayRef> lastHandedOver();
// Forgets the last list (tests).
void resetLastHandedOver();
// Runs block while holding the lock for writing (tests: a writer that holds
// the lock).
void whileWriting(const std::function<void()>& block);

// The save's step for its flag 0x4: hands the list over when the console's
// owner is db's user, or when no console owner can be had and db's user is 0.
void saveDidChangePackageExtensions(_QBDatabase* db);
// The console's owner: the active user of the first seat; none when it
// cannot be had.
std::optional<uint32_t> consoleOwner();

}  // namespace Quaybell::PackageExtensions
