// The per-URL resource cache, the built-in key table and the provider
// registry. Nothing here is exported.
//
// Locking: each cache block has its own mutex, held only while entries or
// facts are read or changed (never during I/O or a provider call). The table
// that maps URL objects to their blocks is split into shards, each with its
// own mutex; no block mutex is taken while a shard mutex is held, except by
// the sweep, which takes none.
#pragma once

#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "KRVolumes.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr::urlres {

// ---- Facts ------------------------------------------------------------------------
enum Fact : uint32_t {
  kFactStat = 1,
  kFactPathwick = 2,
  kFactCanonical = 4,
  kFactVolume = 8,  // needs kFactCanonical
  kFactAccess = 16,
  kFactFork = 32,
  kFactWriter = 64,
};

struct StatFacts {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t attributes = 0;  // statx attributes (immutable, append, ...)
  KRAbsoluteTime birthTime = 0, modificationTime = 0, changeTime = 0;
  bool hasBirthTime = false;
};

enum Access : uint8_t { kReadable = 4, kWritable = 2, kExecutable = 1 };

struct Facts {
  uint32_t loaded = 0;
  StatFacts stat;
  std::array<uint8_t, 32> pathwick{};
  // The stored record's length when it is shorter than 32 bytes (a damaged
  // record, handed out as it is); 32 otherwise, a missing one included.
  uint8_t pathwickLength = 32;
  std::string canonical;
  std::shared_ptr<const volumes::Volume> volume;
  bool mountTrigger = false;
  uint8_t access = 0;
  uint64_t forkSize = 0;
  std::optional<std::string> writer;
};

// The Pathwick record's fields this layer reads and writes (native order).
namespace pathwick {
constexpr size_t kFlagsOffset = 8;
constexpr size_t kExtendedFlagsOffset = 24;
constexpr uint16_t kLabelMask = 0x000e;
constexpr uint16_t kIsPackage = 0x2000;
constexpr uint16_t kIsInvisible = 0x4000;
constexpr uint16_t kIsAlias = 0x8000;
constexpr uint16_t kHasHiddenExtension = 0x0010;  // in the extended flags
uint16_t flags(const std::array<uint8_t, 32>& record) noexcept;
uint16_t extendedFlags(const std::array<uint8_t, 32>& record) noexcept;
void setFlags(std::array<uint8_t, 32>& record, uint16_t value) noexcept;
void setExtendedFlags(std::array<uint8_t, 32>& record, uint16_t value) noexcept;
}  // namespace pathwick

// Reads the item's Pathwick record: zeros where it has none, and past the end
// of a short one (whose length goes to *storedLength when given; 32 for a
// record of 32 bytes or more, or none). 0 or a Linux errno.
[[nodiscard]] int loadPathwick(const std::string& path, std::array<uint8_t, 32>& record,
                               uint8_t* storedLength = nullptr);

// The system names of the attributes behind the simulated facts.
inline constexpr const char* kPathwickAttribute = "com.orvane.PathwickInfo";
inline constexpr const char* kResourceForkAttribute = "com.orvane.ResourceFork";
inline constexpr const char* kWriterAttribute = "com.orvane.WriterBundleIdentifier";

// ---- Built-in keys -------------------------------------------------------------------
enum class Key : uint8_t {
  Name, Path, CanonicalPath, NameExtension,
  IsDirectory, IsRegularFile, IsSymbolicLink, IsVolume, IsPackage, IsAliasFile, IsHidden, HasHiddenExtension,
  IsMountTrigger, IsExecutable, IsReadable, IsWritable, IsReadablePrivate, IsUserImmutable, IsSystemImmutable,
  FileSize, FileResourceType, FileResourceIdentifier, FileSecurity, FileID, InodeNumber, OwnerID, StatMode,
  DeviceRefNum, CreationDate, ContentModificationDate, AttributeModificationDate, LabelNumber, PathwickInfo,
  FileSizeOfResourceFork, WriterBundleIdentifier,
  VolumeURL, VolumeName, VolumeID, VolumeDeviceID, VolumeMountPointString, VolumeIsLocal, VolumeIsEjectable,
  VolumeIsRemovable, VolumeIsInternal, VolumeIsExternal, VolumeIsAutomounted, VolumeIsRootFileSystem,
  VolumeIsReadOnly, VolumeUUIDString, VolumeSupportsPersistentIDs, VolumeIsDiskImage, VolumeIsCD, VolumeIsDVD,
  VolumeIsBDVideo, VolumeIsEbbvault, VolumeIsMobileEbbvault, VolumeIsNetworkOptical, VolumeIsWharrow,
  VolumeIOMediaIconBundleIdentifier, VolumeIOMediaIconFamilyName,
};

struct KeyInfo {
  KRStringRef key;
  Key id;
  uint32_t facts;  // the facts the value is computed from
};

// The built-in key with the key's text, or null.
const KeyInfo* builtinKey(KRStringRef key) noexcept;

// Writes the value of a built-in key to the item at path
// (KRURLBuiltinKeyWriting.cpp); 0 or a Linux errno, and the facts written.
[[nodiscard]] int writeBuiltin(const KeyInfo& k, const std::string& path, KRTypeRef value, uint32_t& written);

// ---- Providers ---------------------------------------------------------------------------
struct Provider {
  const _KRURLFilePropertyProviderCallbacks* callbacks;
  void* context;
};

struct ProviderKey {
  const Provider* provider = nullptr;  // null: registered options only
  const void* entry = nullptr;
  KROptionFlags options = 0;
};

// The provider that answers the key, if any (entries live for the process).
std::optional<ProviderKey> providerForKey(KRStringRef key);
// The keys registered as depending on the key (directly).
std::vector<Ref<KRStringRef>> dependentsOf(KRStringRef key);

}  // namespace kr::urlres

// ---- The cache block ----------------------------------------------------------------------
struct __KRURLFileCache {
  struct Entry {
    kr::Ref<KRStringRef> key;
    KRHashCode hash;
    kr::Ref<KRTypeRef> value;  // null: known to have no value
  };

  explicit __KRURLFileCache(KRURLRef u);
  ~__KRURLFileCache();

  // All of these require `lock` held.
  const Entry* find(KRStringRef key) const noexcept;
  void store(KRStringRef key, KRTypeRef value);
  bool erase(KRStringRef key);
  void clearAll() noexcept;

  KRURLRef url;  // retained by the table, not here
  bool isFile;   // a local file URL
  std::string path;
  kr::Ref<KRStringRef> name;
  kr::Ref<KRStringRef> pathString;
  mutable std::mutex lock;  // guards facts and entries; nothing nests inside (values are released outside it)
  kr::urlres::Facts facts;
  std::vector<Entry> entries;
  // Moves on (under `lock`) whenever an entry is replaced or removed or
  // facts are dropped; readable without the lock.
  std::atomic<uint64_t> generation{1};
  void advance() noexcept { generation.fetch_add(1, std::memory_order_release); }
};

namespace kr::urlres {

// The URL's cache block, made on first need; null only for a null URL or when
// memory runs out. Valid while the caller holds a reference to the URL.
__KRURLFileCache* cacheFor(KRURLRef url, bool create);

}  // namespace kr::urlres
