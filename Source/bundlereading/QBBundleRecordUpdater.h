// QBBundleRecordUpdater.h — changing an application's existing bundle unit
// in place, without registering the bundle again: the store's metadata, the
// install machinery's placeholder metadata or a new list of personas change
// a private copy of the unit, and updateBundleRecord writes the copy over
// the unit, raising the database's sequence number so that clients remap.
//
// What the updater guarantees:
// - Nothing the stored unit names is released before the unit no longer
//   names it. The parses only make new strings, property lists and arrays
//   for the copy; what the copy replaced is given back after the bundle unit
//   was written, and the plug-ins' old UUIDs leave the UUID binding map only
//   then.
// - A failed write changes nothing: the unit, its plug-ins, their bindings
//   and the sequence number stay as they were, and everything made for the
//   copy is given back. So does releasing an updater whose copy was never
//   written.
// - A value of the wrong class counts as an absent key.
// One thread uses an updater at a time (in the daemon, inside its writes);
// it holds no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "bundlereading/QBRecordBuilder.h"

namespace Quaybell {

class QBBundleRecordUpdater : public QBRecordBuilder {
 public:
  // initWithDatabase:bundleUnit:bundleData: — the copy is of data (the
  // unit's bytes); unit 0 makes an updater whose metadata parses do nothing.
  QBBundleRecordUpdater(_QBDatabase* db, QBBundleID unit, const QBBundleData& data);
  // Gives back what an unwritten copy holds, then closes the context the
  // updater opened.
  ~QBBundleRecordUpdater() override;
  QBBundleRecordUpdater(const QBBundleRecordUpdater&) = delete;
  QBBundleRecordUpdater& operator=(const QBBundleRecordUpdater&) = delete;

  // Opens a context on the default service domain and finds the
  // bundle-containerized application with the identifier (an application
  // unit whose application container alias is not 0; with preferPlaceholder
  // a placeholder is preferred), without file access. None: the context's
  // error, or -10814 ("initContextAndLookupBundle") when nothing is found,
  // each logged.
  static std::unique_ptr<QBBundleRecordUpdater> initWithBundleIdentifier(KRStringRef identifier,
                                                                         bool preferPlaceholder,
                                                                         kr::Ref<const RZError>* outError);
  static std::unique_ptr<QBBundleRecordUpdater> initWithBundleIdentifier(KRStringRef identifier,
                                                                         kr::Ref<const RZError>* outError) {
    return initWithBundleIdentifier(identifier, false, outError);
  }
  // The same look-up over a context the caller opened and keeps open for the
  // updater's life (the updater does not close it).
  static std::unique_ptr<QBBundleRecordUpdater> initWithContext(QBContext* context, KRStringRef identifier,
                                                                bool preferPlaceholder,
                                                                kr::Ref<const RZError>* outError);

  // Whether the metadata asks for an update: any store metadata does;
  // placeholder metadata whose "QBInstallType" or "PlaceholderFailureReason"
  // is not 0 and differs from the copy's.
  bool checkNeedsUpdateForMelodeckMetadata(KRDictionaryRef storeMetadata, KRDictionaryRef placeholderMetadata) const;
  // The store's metadata (a dictionary; anything else, or unit 0, does
  // nothing): flags only added, the store's strings and numbers replaced
  // (an absent key gives 0), the cohort and protected metadata entered in a
  // new copy of the Info dictionary, the rating kept unless given, the
  // distributor information replaced.
  void parseMelodeckMetadata(KRTypeRef metadata) override;
  // The install type and failure reason, each when it is not 0.
  void parsePlaceholderMetadata(KRDictionaryRef metadata);
  // Replaces the persona list and types with the persona values of the array
  // (other elements are skipped), sets or clears the system-persona flag,
  // clears redactible and rolls the UUID of every plug-in of the bundle. NO
  // with -41 when a persona array cannot be stored; both persona fields are
  // then 0 and no plug-in changes.
  QB_NODISCARD bool parsePersonas(KRArrayRef personas, kr::Ref<const RZError>* outError);
  // Writes the copy over the unit with the next sequence number and the
  // current time, then the changed plug-ins, rebinding each under its new
  // UUID, and commits. NO with the store's error when the bundle unit cannot
  // be written.
  [[nodiscard]] bool updateBundleRecord(kr::Ref<const RZError>* outError);

  QBBundleID bundleID() const noexcept { return bundleID_; }
  const QBBundleData& bundleData() const noexcept { return copy_; }
  bool hasContext() const noexcept { return hasContext_; }
  // The copy of a plug-in parsePersonas changed, or none.
  const QBPluginData* modifiedPlugin(QBPluginID unit) const;

 private:
  struct PluginChange {
    QBPluginData original;
    QBPluginData copy;
  };

  void replaceField(uint32_t offset, uint32_t value);
  void replacePluginUUID(PluginChange& change, VXStringID uuid);
  void rollPluginUUIDs();
  void releaseReplaced();
  void abandonCopy();

  QBContext context_{};
  bool hasContext_ = false;
  QBBundleID bundleID_ = 0;
  QBBundleData original_{};  // the unit as it is stored: what the copy's changes are measured against
  QBBundleData copy_{};
  std::unordered_map<QBPluginID, PluginChange> modifiedPlugins_;
};

}  // namespace Quaybell
