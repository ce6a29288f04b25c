// NotifyNameFile.h — a name that this process uses, and the pages its records
// are read from.
//
// Guarantees:
// - A NameFile and its two pages are never freed or unmapped while the
//   process runs: a name that is released goes back to the pool, which hands
//   it out again for another name. A reader without the center's lock
//   (notify_check, the states) therefore always reads mapped memory.
// - A page maps at most one file: `own` the name's file in the process's
//   folder, `system` the same name's file in the system folder. A page that
//   maps no file holds zeros. A page moves to another file, or back to zeros,
//   by one mmap with MAP_FIXED, which replaces the old mapping at once for
//   every reader: a reader sees the old record, the new one or zeros, never
//   a hole. No descriptor is kept for a mapping.
// - Everything except the pages' contents is guarded by the center's lock.
#pragma once

#include "NotifyFolder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace notify {

struct Slot;

struct NameFile {
  NotifyRecord* const own;
  const NotifyRecord* const system;
  std::string fileName;
  FileIdentity ownFile;      // {} while `own` maps no file
  FileIdentity systemFile;   // {} while `system` maps no file
  std::vector<Slot*> slots;  // every token of the name
  uint32_t posts = 0;        // posts in progress outside the lock; the name is kept for them
  bool stale = false;        // its file was removed or renamed: the next post looks first
  bool kept = false;         // never released (the folder's message counter)

  NameFile(NotifyRecord* ownPage, const NotifyRecord* systemPage) noexcept : own(ownPage), system(systemPage) {}

  // Changes whenever either record's generation does.
  uint64_t observed() const noexcept { return own->loadGeneration() + system->loadGeneration(); }

  // Map the file into its page in place of what the page held; on failure
  // the page holds zeros.
  [[nodiscard]] bool mapOwn(const RecordFile& file) noexcept;
  [[nodiscard]] bool mapSystem(const RecordFile& file) noexcept;
  // Back to zeros: the file is no longer mapped. A page that cannot be
  // cleared keeps its file (it is never left unmapped).
  void clearOwn() noexcept;
  void clearSystem() noexcept;
};

// Hands out NameFiles, each with its two pages; they are made in chunks and
// never freed, so the pool holds as many as were in use at once at most.
class NameFilePool {
 public:
  // Null when no memory is left for a new chunk.
  NameFile* take();
  // The NameFile's pages go back to zeros and its fields are reset.
  void give(NameFile* file);

 private:
  std::vector<NameFile*> free_;
};

}  // namespace notify
