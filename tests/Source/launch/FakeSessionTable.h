// FakeSessionTable.h — a table of running applications that the launch
// engine's session seam reads and writes in the launch tests.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/session/QBSessionASN.h"
#include "launch/QBLaunchSessionReads.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace launchtest {

// Adopts the reference that Create returns, so a temporary such as str("x") frees its string at
// the end of the statement; whoever keeps the value must retain it.
inline kr::Ref<KRStringRef> str(const char* text) {
  return kr::adopt(KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8));
}
// The high half stays 0, so the 64-bit form of asn(70) is 70, the same number that keys the table.
inline kr::Ref<QBASNRef> asn(uint32_t low) { return kr::adopt(_QBASNCreate(nullptr, 0, low)); }

struct FakeSessionTable {
  struct App {
    std::map<std::string, kr::Ref<KRTypeRef>> items;
    // A copy that is not running drops out of the lists but keeps its items, which copyItem still
    // returns.
    bool running = true;
  };
  // Held by put and by each installed function. copyWhere and itemEquals expect the caller to hold
  // it: the mutex is not recursive, so locking again there would deadlock.
  std::mutex lock;
  std::map<uint32_t, App> apps;  // by low half, in serial-number order
  std::map<std::string, kr::Ref<KRTypeRef>> meta;
  bool reachable = true;
  std::vector<std::pair<uint32_t, std::string>> writes;  // (asn, key) of every set
  std::map<std::string, int> pathQuestions;               // copyWithPath asks, by path

  // Creates the application, running, when the serial number is new, and replaces an earlier
  // value. A null value makes copyItem answer as if the key were absent. Nothing is added to
  // writes, which records only what the engine sets.
  void put(uint32_t low, const char* key, KRTypeRef value) {
    std::lock_guard<std::mutex> guard(lock);
    apps[low].items[key] = kr::Ref<KRTypeRef>(value);
  }

  static uint32_t lowOf(KRTypeRef a) {
    uint32_t high = 0, low = 0;
    _QBASNExtractHighAndLowParts(a, &high, &low);
    return low;
  }

  template <class Pred>
  KRArrayRef copyWhere(Pred pred) {
    // An unreachable session gives null, whereas a reachable one without a match gives an empty
    // array.
    if (!reachable) return nullptr;
    KRMutableArrayRef list = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
    // The map yields ascending serial numbers, so with 81 and 82 both matching, 81 comes first.
    // The array retains each number before the temporary is released; the caller owns the array.
    for (auto& [low, app] : apps)
      if (app.running && pred(app)) KRArrayAppendValue(list, asn(low));
    return list;
  }

  bool itemEquals(const App& app, const char* key, KRTypeRef value) {
    auto it = app.items.find(key);
    return it != app.items.end() && KREqual(it->second, value);
  }

  // Installs the table as the launch engine's session.
  void install() {
    // The functions below capture this, so the table must stay in place while they are installed.
    Quaybell::Launch::SessionReads reads;
    reads.copyItem = [this](QBSessionID, QBASNRef a, KRStringRef key) -> KRTypeRef {
      std::lock_guard<std::mutex> guard(lock);
      if (!reachable) return nullptr;
      auto app = apps.find(lowOf(a));
      if (app == apps.end()) return nullptr;
      auto item = app->second.items.find(std::string(kr::utf8(key)));
      return item == app->second.items.end() || !item->second ? nullptr : KRRetain(item->second.get());
    };
    reads.setItem = [this](QBSessionID, QBASNRef a, KRStringRef key, KRTypeRef value) -> OSStatus {
      std::lock_guard<std::mutex> guard(lock);
      if (!reachable) return -600;
      writes.emplace_back(lowOf(a), std::string(kr::utf8(key)));
      apps[lowOf(a)].items[std::string(kr::utf8(key))] = kr::Ref<KRTypeRef>(value);
      return 0;
    };
    reads.copyRunning = [this](QBSessionID) {
      std::lock_guard<std::mutex> guard(lock);
      return copyWhere([](const App&) { return true; });
    };
    reads.copyMatching = [this](QBSessionID, KRDictionaryRef criteria) {
      std::lock_guard<std::mutex> guard(lock);
      // A single unequal or absent item rules the application out; empty criteria match every
      // running one.
      return copyWhere([&](const App& app) {
        bool all = true;
        KRDictionaryApplyBlock(criteria, [&](const void* k, const void* v) {
          all = all && itemEquals(app, std::string(kr::utf8(static_cast<KRStringRef>(k))).c_str(), v);
          return true;
        });
        return all;
      });
    };
    reads.copyWithPath = [this](QBSessionID, KRStringRef path) {
      std::lock_guard<std::mutex> guard(lock);
      // Counted before the reachability check, so a question that gets null still counts.
      ++pathQuestions[std::string(kr::utf8(path))];
      return copyWhere([&](const App& app) {
        return itemEquals(app, "QBBundlePath", path) || itemEquals(app, "KRBundleExecutablePath", path);
      });
    };
    reads.isRunning = [this](QBSessionID, QBASNRef a) {
      std::lock_guard<std::mutex> guard(lock);
      auto app = apps.find(lowOf(a));
      return reachable && app != apps.end() && app->second.running;
    };
    reads.copyMetaItem = [this](QBSessionID, KRStringRef key) -> KRTypeRef {
      std::lock_guard<std::mutex> guard(lock);
      auto item = meta.find(std::string(kr::utf8(key)));
      return !reachable || item == meta.end() ? nullptr : KRRetain(item->second.get());
    };
    Quaybell::Launch::setSessionReadsForTesting(std::move(reads));
  }
  // Replaces the functions that point into this table before its members go away.
  ~FakeSessionTable() { Quaybell::Launch::setSessionReadsForTesting({}); }

  // Applications with serial numbers first … first+count-1, each at
  // "/Apps/App<n>.app" with identifier "com.example.app<n>": a busy session
  // in which none is the launched application.
  void putOtherApplications(uint32_t first, uint32_t count) {
    for (uint32_t low = first; low < first + count; ++low) {
      const std::string path = "/Apps/App" + std::to_string(low) + ".app";
      put(low, "QBBundlePath", str(path.c_str()));
      put(low, "KRBundleIdentifier", str(("com.example.app" + std::to_string(low)).c_str()));
    }
  }
};

}  // namespace launchtest
