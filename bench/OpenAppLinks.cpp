// Web-credentials app links: the links of a host with ten approved services
// bound to ten applications of a scratch database (target 50 µs), through the
// framework built into the build's root. Binding evaluation is replaced by a
// lookup of the scratch units (as in the tests), so the figure is the
// framework's answer, the filter, the records and the links.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/ScratchDatabase.h"
#include "open/QBTethercredAppLink.h"

namespace {

// Times how long a plug-in takes to answer one web URL with ten app links. makeWorld builds the
// shared gWorld once: ten application records in a scratch database, and a property list that
// approves each of them for the same domain. Each iteration then makes a new ScratchPlugIn over
// that context and asks it for links. The plug-in's bestBinding reads gWorld, so makeWorld has to
// succeed before the first question. gWorld lives until the program ends.
struct World {
  tablestest::ScratchDatabase db;
  QBContext context{};
  std::map<std::string, QBBundleID> units;
  std::string folder;
};

World* gWorld = nullptr;

class ScratchPlugIn final : public _QBTethercredAppLinkPlugIn {
 public:
  std::optional<QBBinding> bestBinding(QBContext* context, KRStringRef bundleIdentifier,
                                       const TKJServiceSpecifier& specifier) override {
    // An identifier that makeWorld did not register gives no binding, the same answer as a refusal
    // by the filter below.
    auto found = gWorld->units.find(std::string(kr::utf8(bundleIdentifier)));
    if (found == gWorld->units.end()) return std::nullopt;
    QBBinding binding;
    binding.bundle = found->second;
    binding.bundleData = _QBBundleGet(context->db.get(), found->second);
    if (!Quaybell::Tethercred::bundleMayTakeLinks(context, binding, specifier)) return std::nullopt;
    return binding;
  }
};

kr::Ref<KRMutableDictionaryRef> dictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

bool makeWorld() {
  // The benchmark library may enter the benchmark function several times while it settles the
  // iteration count, so later calls reuse the world.
  if (gWorld) return true;
  ::setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
  // mkdtemp writes the final name over the X's, so this must be a writable array, and it holds the
  // real path afterwards.
  char folder[] = "/tmp/qb-bench-applinks-XXXXXX";
  if (!::mkdtemp(folder)) return false;
  ::setenv("XDG_DATA_HOME", folder, 1);
  // Asked before the world is allocated, so a failure here leaves gWorld null and the benchmark
  // reports the error.
  if (!_QBIsTKJAvailable()) return false;
  gWorld = new World;
  gWorld->folder = folder;
  gWorld->context.db = kr::Ref<_QBDatabase>(gWorld->db.get());
  kr::Ref<KRMutableArrayRef> services = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (int i = 0; i < 10; ++i) {
    // For i = 3 the record gets com.example.app3 and TEAM3, and the entry below joins them as
    // TEAM3.com.example.app3.
    const std::string identifier = "com.example.app" + std::to_string(i), team = "TEAM" + std::to_string(i);
    QBBundleData data{};
    data._clas = kQBBundleClassApplication;
    data._itemFlags = kQBBundleItemIsContainer;
    data.base.exactIdentifier = gWorld->db.string(identifier);
    data.base.teamID = gWorld->db.string(team);
    data.base.platform = 1;
    recordstest::giveNode(gWorld->db, data.base, "/tmp");
    // The key is the bare identifier without the team, because that is what bestBinding looks up.
    gWorld->units[identifier] = gWorld->db.addUnit(gWorld->db.schema().bundleTable, data);
    kr::Ref<KRMutableDictionaryRef> entry = dictionary();
    // The ten entries share the host of the benchmark's URL, so one question has to find them all.
    KRDictionarySetValue(entry.get(), KRSTR("domain"), KRSTR("www.site.example"));
    KRDictionarySetValue(entry.get(), KRSTR("applicationIdentifier"), kr::makeString(team + "." + identifier).get());
    KRDictionarySetValue(entry.get(), KRSTR("approved"), kKRBooleanTrue);
    KRArrayAppendValue(services.get(), entry.get());
  }
  kr::Ref<KRMutableDictionaryRef> file = dictionary();
  KRDictionarySetValue(file.get(), KRSTR("services"), services.get());
  kr::Ref<KRDataRef> bytes =
      kr::adopt(KRPropertyListCreateData(nullptr, rz::object(file.get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  std::filesystem::create_directories(std::string(folder) + "/Tethercred");
  // bytes is tested first, so a failed serialization returns false before its pointer and length
  // are read.
  return bytes && kr::writeFileAtomically(std::string(folder) + "/Tethercred/Associations.plist",
                                          std::string_view(reinterpret_cast<const char*>(KRDataGetBytePtr(bytes.get())),
                                                           size_t(KRDataGetLength(bytes.get()))),
                                          0600) == 0;
}

void BM_LinksOfAHostWithTenServices(benchmark::State& state) {
  if (!makeWorld()) return state.SkipWithError("the web credentials framework is not in the build's root");
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://www.site.example/p"), nullptr));
  kr::Ref<_QBAppLinkOpenState> openState = _QBAppLinkOpenState::make();
  openState->setURL(url.get());
  size_t count = 0;
  for (auto _ : state) {
    // Made inside the loop, so the plug-in's construction and setup are part of the figure.
    ScratchPlugIn plugIn;
    plugIn.setURLComponents(QBAppLinkURLComponents::fromURL(url.get()));
    // The largest possible limit keeps it from cutting the list below ten.
    plugIn.limit = SIZE_MAX;
    plugIn.setState(openState.get());
    kr::Ref<KRArrayRef> links = plugIn.appLinksWithContext(&gWorld->context, static_cast<kr::Ref<const RZError>*>(nullptr));
    // A null answer counts as zero links and so fails the check after the loop, which sees the
    // last iteration's count.
    count = links ? size_t(KRArrayGetCount(links.get())) : 0;
    benchmark::DoNotOptimize(links);
  }
  if (count != 10) state.SkipWithError("not ten links");
}
BENCHMARK(BM_LinksOfAHostWithTenServices);

}  // namespace
