// A caller's plug-in query dictionary (outside input, a property list)
// through the query that matches it: every plug-in of a small database is
// matched without a crash, the candidates are strings, and the query
// survives an archive as an equal query with the same hash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/tables/ScratchDatabase.h"
#include "base/QBSecureCoding.h"
#include "FuzzCheck.h"

namespace {

// Builds a small plug-in database once, then turns each input into a query dictionary and runs the
// resulting query against it. An input that is not a property list with a dictionary at its root
// ends early. Otherwise the candidate lists are checked, each stored unit is matched, and the
// query makes a round trip through an archive. The database and the process-wide settings made on
// the first call are shared by all later inputs, so an input should leave them as it found them.
struct Plugins {
  tablestest::ScratchDatabase db;
  std::vector<QBPluginID> units;
  Plugins() {
    QBExtensionPointData point{};
    point.identifier = db.string("com.example.share");
    point.platform = 1;
    point.sdkDictionary = _QBPlistAdd(db, plisttest::dictionary("{ RZExtension = { Shared = (a); }; Mode = sdk; }").get());
    (void)_QBExtensionPointAdd(db, point);
    const char* infos[] = {"{ Flavor = (sweet, sour); Version = 10.2; }",
                           "{ RZExtension = { RZExtensionAttributes = { Kind = photo; }; }; "
                           "QBExtensionRestrictedSystemModes = (lockdown); }",
                           nullptr};
    for (int i = 0; i < 3; ++i) {
      QBPluginData data{};
      const std::string identifier = "com.example.share." + std::to_string(i);
      data.base.exactIdentifier = data.identifier = db.string(identifier);
      data.base.platform = i == 2 ? 2 : 1;
      // The three units differ on purpose: 0 is platform 1 with both modern slices, 1 is platform
      // 1 with PPC alone, 2 is platform 2 with both modern slices.
      data.base._sliceMask = i == 1 ? kQBSliceMaskPPC : kQBSliceMaskX86_64 | kQBSliceMaskARM64;
      data.rawExtensionPointIdentifier = data.extensionPointName = db.string("com.example.share");
      // Eleven zeros and one digit fill the twelve-digit last group, so this holds only while i
      // stays below ten.
      data.uuid = db.string("8A3C2B7E-0F61-4C9B-9D27-00000000000" + std::to_string(i));
      if (i == 2) {
        data.pluginFlags = kQBPluginFlagIsOverride;
        // Unit 2 keeps its own exact identifier, ending in .2, but takes unit 0's as its effective
        // one.
        data.effectiveIdentifier = db.string("com.example.share.0");
      }
      // The null third entry leaves unit 2 with a zero infoDictionary, so matching also meets a
      // plug-in that has none.
      if (infos[i]) data.base.infoDictionary = _QBPlistAdd(db, plisttest::dictionary(infos[i]).get());
      recordstest::giveNode(db, data.base, "/tmp");
      units.push_back(_QBPluginAdd(db, data));
    }
  }
};

// The same word as in the second plug-in's restricted modes, so that list names the current mode.
kr::Ref<KRStringRef> systemMode() { return kr::makeString("lockdown"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);
  // The initializer runs once, and the settings are in place before the database is built.
  static Plugins* plugins = [] {
    // Type conformance asks no daemon here.
    __QBDefaultsGetSharedInstance()->setHasServer(false);
    Quaybell::Proxies::setSystemModeSource(&systemMode);
    return new Plugins;
  }();
  quiet->clear();
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(size)));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // The cast below relies on this check, as a property list's root may also be an array or a
  // string.
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return 0;
  auto dictionary = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get()));

  kr::Ref<const QBPlugInQueryWithQueryDictionary> query = QBPlugInQueryWithQueryDictionary::_initWithQueryDictionary(
      dictionary, [](KRStringRef identifier, KRDictionaryRef) { return identifier != nullptr; });
  // An empty list passes, a null one does not.
  for (KRArrayRef candidates : {query->extensionIdentifiers(), query->extensionPointIdentifiers()}) {
    check(candidates != nullptr);
    for (KRIndex i = 0; i < KRArrayGetCount(candidates); ++i) {
      // A candidate is a string: what followed "=", or a pattern that
      // began with a letter or digit, unchanged.
      auto candidate = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(candidates, i));
      check(candidate && candidate->typeID() == KRStringGetTypeID());
    }
  }
  for (QBPluginID unit : plugins->units) {
    kr::Ref<KRStringRef> unevaluated;
    (void)query->matchesPlugin(unit, _QBGetPlugin(plugins->db, unit), plugins->db, &unevaluated);
  }

  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(query.get(), true, nullptr);
  check(archive != nullptr);
  kr::Ref<const kr::Object> back = qb_unarchivedObjectOfClass(QBPlugInQuery::staticClass(), archive.get(), nullptr);
  // Decoding asked only for the base class; this cast demands the concrete one.
  const auto* decoded = rz::cast<QBPlugInQueryWithQueryDictionary>(back.get());
  check(decoded != nullptr);
  check(KREqual(decoded, query.get()));
  check(KRHash(decoded) == KRHash(query.get()));
  return 0;
}
