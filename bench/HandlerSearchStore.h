// HandlerSearchStore.h — a scratch store of N registered applications for
// the open benchmarks: N - 1 that each claim an extension of their own and
// the handler "Viewer.app", whose folder exists, claiming ".view", recorded as
// registration records it so that no lookup finds it out of date; and the
// document "a.view". Made once per N and kept for the program's life. And
// the fake session in which the handler runs (or nothing does), and the
// request path that finds it running.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Platform/TestSupport.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBASN.h"
#include "filesystem/FSNode.h"
#include "open/QBHandlerSearch.h"
#include "open/QBOpenRoutingCalls.h"

namespace {

struct HandlerSearchStore {
  testsupport::TempDir dir;
  tablestest::ScratchDatabase db;
  QBBundleID handler = 0;
  std::string document;

  explicit HandlerSearchStore(int count) {
    const tablestest::BundleFactory factory(db);
    const QBContainerID container = factory.mountedRootContainer();
    for (int i = 1; i < count; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.app" + std::to_string(i);
      spec.path = "/Applications/App" + std::to_string(i) + ".app";
      spec.name = "App" + std::to_string(i);
      spec.alternateNames = {};
      spec.extensions = {"e" + std::to_string(i)};
      spec.schemes = {};
      spec.withService = false;
      spec.withStrings = false;
      spec.container = container;
      (void)factory.add(spec);
    }
    tablestest::BundleSpec spec;
    spec.path = (dir.path() / "Viewer.app").string();
    spec.extensions = {"view"};
    spec.container = container;
    std::filesystem::create_directory(spec.path);
    handler = factory.add(spec);
    // Recorded as registration records it: the folder's bookmark, file
    // identifier and modification time (seconds since 2001), so that no
    // lookup finds it out of date.
    const kr::Ref<KRURLRef> folder = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(spec.path).get(), kKRURLPOSIXPathStyle, true));
    const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(folder.get(), 0, nullptr);
    uint64_t volume = 0, inode = 0;
    struct stat st {};
    if (!handler || !node || !node->getVolumeIdentifier(&volume, nullptr) || !node->getFileIdentifier(&inode, nullptr) ||
        stat(spec.path.c_str(), &st) != 0) {
      handler = 0;
      return;
    }
    QBBundleData data = *_QBBundleGet(db, handler);
    _QBContainerSetMounted(db, container, volume);
    (void)_QBAliasRemove(db, data.base.bookmark);
    data.base.bookmark = _QBAliasAddURL(db, folder.get(), nullptr);
    data._inoBundle = inode;
    data._mtime = int32_t(st.st_mtime - 978307200);
    if (_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, handler, 0, sizeof data, &data) != 0) handler = 0;
    document = (dir.path() / "a.view").string();
    if (FILE* f = std::fopen(document.c_str(), "w")) {
      std::fputs("x", f);
      std::fclose(f);
    }
  }
};

HandlerSearchStore& handlerSearchStore(int count) {
  static std::map<int, std::unique_ptr<HandlerSearchStore>> stores;
  auto& s = stores[count];
  if (!s) s = std::make_unique<HandlerSearchStore>(count);
  return *s;
}

// The fake session: the handler runs (or nothing does), as serial number
// (0, 9), at the handler's folder.
struct BenchSession {
  static inline bool handlerRuns = false;
  static inline std::string handlerPath;
  static KRArrayRef copyMatching(uint32_t, const void**, const void**) {
    if (!handlerRuns) return nullptr;
    const kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, 0, 9));
    const void* one[1] = {asn.get()};
    return KRArrayCreate(nullptr, one, 1, &kKRTypeArrayCallBacks);
  }
  static KRTypeRef copyInformationItem(QBASNRef, KRStringRef) { return nullptr; }
  static OSStatus copyNode(QBASNRef, kr::Ref<FSNode>* out) {
    *out = FSNode::alloc()->initWithURL(
        kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(handlerPath).get(), kKRURLPOSIXPathStyle, true))
            .get(),
        0, nullptr);
    return *out ? 0 : -43;
  }
};
constexpr Quaybell::Open::RunningApplicationLookups kBenchSession{
    &BenchSession::copyMatching, &BenchSession::copyInformationItem, &BenchSession::copyNode};

// The handler runs as (0, 9) while this lives: the session finds it, the
// request path is the real one but for the launch, which answers that the
// application runs, and the send, a fake that counts events.
struct RunningHandler {
  const Quaybell::Open::RunningApplicationLookups previous;
  int64_t sent = 0;
  explicit RunningHandler(HandlerSearchStore& store)
      : previous((BenchSession::handlerRuns = true,
                  BenchSession::handlerPath = (store.dir.path() / "Viewer.app").string(),
                  Quaybell::Open::setRunningApplicationLookups(&kBenchSession))) {
    Quaybell::Open::RoutingCalls calls;
    Quaybell::Open::installRequestPathCalls(calls);
    calls.launch = [](QBContext*, QBBundleID, const FSNode*, QBLaunchFlags, const _QBOpen2Options*, int64_t,
                      KRArrayRef, const void*, const void*, KRArrayRef, KRDictionaryRef, const audit_token_t*,
                      QBLaunchPSN* outPSN, kr::Ref<const RZError>*) {
      if (outPSN) *outPSN = QBLaunchPSN{0, 9};
      return OSStatus(-10652);  // already running
    };
    calls.annotateAndSendWithOptions = [this](OrvaneEvent*, const OVDesc*, const audit_token_t*, uint32_t, KRTypeRef,
                                              kr::Ref<const RZError>*) {
      ++sent;
      return true;
    };
    Quaybell::Open::setRoutingCalls(std::move(calls));
  }
  ~RunningHandler() {
    Quaybell::Open::setRoutingCalls({});
    Quaybell::Open::setRunningApplicationLookups(&previous);
  }
  RunningHandler(const RunningHandler&) = delete;
  RunningHandler& operator=(const RunningHandler&) = delete;
};

}  // namespace
