// The table of per-URL cache blocks and the blocks' entries.
//
// The table keeps one reference to every URL it serves, so that a block's
// address can never be reused by a new URL while the block exists. A URL whose
// only remaining reference is the table's is gone for everyone else; the sweep
// lets such URLs and their blocks go. A shard is swept when it has doubled
// since its last sweep, which keeps the work per new URL constant.
#include "KRURLFileCache.h"

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

#include <climits>
#include <cstring>
#include <unordered_map>

__KRURLFileCache::__KRURLFileCache(KRURLRef u) : url(u) {
  char buf[PATH_MAX + 1];
  isFile = KRURLGetFileSystemRepresentation(u, TRUE, reinterpret_cast<uint8_t*>(buf), sizeof buf);
  if (isFile) {
    path = buf;
    pathString = kr::makeString(path);
  }
  name = kr::adopt(KRURLCopyLastPathComponent(u));
}

__KRURLFileCache::~__KRURLFileCache() = default;

const __KRURLFileCache::Entry* __KRURLFileCache::find(KRStringRef key) const noexcept {
  for (const Entry& e : entries)
    if (e.key.get() == key) return &e;
  // Keys made at run time are equal by text to the interned constants.
  KRHashCode h = key->hash();
  for (const Entry& e : entries)
    if (e.hash == h && e.key->equals(*key)) return &e;
  return nullptr;
}

void __KRURLFileCache::store(KRStringRef key, KRTypeRef value) {
  for (Entry& e : entries) {
    if (e.key.get() == key || (e.hash == key->hash() && e.key->equals(*key))) {
      if (e.value.get() != value) {
        e.value = kr::Ref<KRTypeRef>(value);
        advance();
      }
      return;
    }
  }
  // Keys are immutable strings; a mutable one is copied so it cannot change.
  kr::Ref<KRStringRef> k = key->isMutable() ? kr::adopt(KRStringCreateCopy(nullptr, key)) : kr::Ref<KRStringRef>(key);
  entries.push_back(Entry{std::move(k), key->hash(), kr::Ref<KRTypeRef>(value)});
}

bool __KRURLFileCache::erase(KRStringRef key) {
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.key.get() == key || (e.hash == key->hash() && e.key->equals(*key))) {
      entries.erase(entries.begin() + long(i));
      advance();
      return true;
    }
  }
  return false;
}

void __KRURLFileCache::clearAll() noexcept {
  entries.clear();
  facts = kr::urlres::Facts{};
  advance();
}

namespace kr::urlres {
namespace {

constexpr size_t kShards = 128;
constexpr size_t kFirstSweep = 256;

struct Shard {
  std::mutex lock;  // guards map and sweepAt; nothing nests inside (dead blocks are freed outside it)
  std::unordered_map<KRURLRef, __KRURLFileCache*> map;
  size_t sweepAt = kFirstSweep;
};

Shard* shards() {
  static Shard* s = new Shard[kShards];  // lives for the process
  return s;
}

size_t shardIndex(KRURLRef url) noexcept {
  uintptr_t p = reinterpret_cast<uintptr_t>(url);
  return size_t((p >> 4) ^ (p >> 9)) % kShards;
}

struct Dead {
  KRURLRef url;
  __KRURLFileCache* cache;
};

// Moves the blocks of URLs that only the table still references into `dead`.
void collect(Shard& shard, std::vector<Dead>& dead) {
  for (auto it = shard.map.begin(); it != shard.map.end();) {
    if (it->first->retainCount() == 1) {
      dead.push_back({it->first, it->second});
      it = shard.map.erase(it);
    } else {
      ++it;
    }
  }
  shard.sweepAt = std::max(kFirstSweep, shard.map.size() * 2);
}

// Frees outside every lock: values may be anything, including URLs.
void bury(std::vector<Dead>& dead) {
  for (Dead& d : dead) {
    delete d.cache;
    d.url->release();
  }
  dead.clear();
}

}  // namespace

__KRURLFileCache* cacheFor(KRURLRef url, bool create) {
  if (!url) return nullptr;
  Shard& shard = shards()[shardIndex(url)];
  {
    std::lock_guard<std::mutex> guard(shard.lock);
    auto it = shard.map.find(url);
    if (it != shard.map.end()) return it->second;
    if (!create) return nullptr;
  }
  // A new block is made outside the lock (it reads the URL's path and
  // name), so that threads making blocks of other URLs of the shard do not
  // wait for it; a block another thread added meanwhile wins.
  auto* made = new (std::nothrow) __KRURLFileCache(url);
  if (!made) return nullptr;
  std::vector<Dead> dead;
  __KRURLFileCache* result = nullptr;
  {
    std::lock_guard<std::mutex> guard(shard.lock);
    auto [it, added] = shard.map.try_emplace(url, made);
    if (added) {
      url->retain();
      if (shard.map.size() > shard.sweepAt) collect(shard, dead);
    }
    result = it->second;
  }
  if (result != made) delete made;
  bury(dead);
  return result;
}

}  // namespace kr::urlres

KRIndex _KRURLCollectUnusedResourceCaches(void) {
  using namespace kr::urlres;
  KRIndex freed = 0;
  // A freed value may hold the last reference to another served URL; go on
  // until a pass frees nothing.
  for (;;) {
    std::vector<Dead> dead;
    for (size_t i = 0; i < kShards; ++i) {
      std::lock_guard<std::mutex> guard(shards()[i].lock);
      collect(shards()[i], dead);
    }
    if (dead.empty()) return freed;
    freed += KRIndex(dead.size());
    bury(dead);
  }
}

_KRURLFileCacheRef __KRURLResourceInfoPtr(KRURLRef url) { return kr::urlres::cacheFor(url, false); }

namespace kr::urlres::pathwick {

uint16_t flags(const std::array<uint8_t, 32>& record) noexcept {
  uint16_t v;
  std::memcpy(&v, record.data() + kFlagsOffset, 2);
  return v;
}
uint16_t extendedFlags(const std::array<uint8_t, 32>& record) noexcept {
  uint16_t v;
  std::memcpy(&v, record.data() + kExtendedFlagsOffset, 2);
  return v;
}
void setFlags(std::array<uint8_t, 32>& record, uint16_t value) noexcept {
  std::memcpy(record.data() + kFlagsOffset, &value, 2);
}
void setExtendedFlags(std::array<uint8_t, 32>& record, uint16_t value) noexcept {
  std::memcpy(record.data() + kExtendedFlagsOffset, &value, 2);
}

}  // namespace kr::urlres::pathwick
