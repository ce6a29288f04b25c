// QBDefaultApplicationQueryBackend.h — the rate-limited answer to an
// application asking whether it is the user's default web browser or mail
// client. Per application and category the daemon keeps at most four
// one-hour windows within 365 days: inside an open window every question
// gets a fresh answer; once the four are used, the question gets the answer
// of the last refresh and the date after which a new window can open. The
// windows live in "DefaultAppQueryState.plist" (QBStatePlist.h), saved one
// second after a change on the registration I/O queue, coalesced.
//
// What it guarantees:
// - An entry of the state file that cannot be made (a wrong type, no date)
//   is dropped on its own and logged; the others are kept.
// - An application without a bundle identifier is refused (-50) and nothing
//   is stored for it.
// - The time of a query is taken once, from the backend's clock
//   (injectable), so a query is judged against one instant.
// - The request path reads the state from memory; only the first read of a
//   daemon's life and the delayed save touch the disk.
// - A result decodes only dates and Booleans from its archive.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "binding/QBDefaultAppCategory.h"
#include "binding/QBStatePlist.h"

class QBApplicationRecord;

// The rule's constants.
inline constexpr double kQBDefaultAppQueryWindowLength = 3600;
inline constexpr size_t kQBDefaultAppQueryWindowsPerGroup = 4;
inline constexpr double kQBDefaultAppQueryGroupSpan = 31536000;

// The windows of one application in one category. Immutable.
class QBDefaultApplicationQueryEntry {
 public:
  // initWithWindowOpenDate:refreshDate:defaultForCategory:
  QBDefaultApplicationQueryEntry(KRAbsoluteTime windowOpenDate, KRAbsoluteTime refreshDate, bool defaultForCategory);
  // initWithWindowOpenDates:refreshDate:defaultForCategory: (sorted ascending)
  QBDefaultApplicationQueryEntry(std::vector<KRAbsoluteTime> windowOpenDates, KRAbsoluteTime refreshDate,
                                 bool defaultForCategory);

  const std::vector<KRAbsoluteTime>& windowOpenDates() const noexcept { return windowOpenDates_; }
  KRAbsoluteTime refreshDate() const noexcept { return refreshDate_; }
  bool isDefaultForCategory() const noexcept { return defaultForCategory_; }
  bool isOpenWindowGroupFull() const noexcept { return windowOpenDates_.size() >= kQBDefaultAppQueryWindowsPerGroup; }
  // Without dates: the assertion failure "must have at least one known window".
  KRAbsoluteTime oldestWindowOpenDate() const;
  KRAbsoluteTime newestWindowOpenDate() const;

  // The dates less the oldest while there are four or more, plus the new one.
  QBDefaultApplicationQueryEntry updatedEntryRotatingInWindowOpenDate(KRAbsoluteTime windowOpenDate,
                                                                      KRAbsoluteTime refreshDate,
                                                                      bool defaultForCategory) const;
  QBDefaultApplicationQueryEntry updatedEntryWithRefreshDate(KRAbsoluteTime refreshDate, bool defaultForCategory) const;

  // {"Open": [dates], "Refresh": date, "IsDefault": Boolean} (owned).
  kr::Ref<KRDictionaryRef> plistRepresentation() const;
  // The entry of a valid entry dictionary ("Open" a date or an array of
  // dates, at least one; "Refresh" a date; "IsDefault" a number or a
  // Boolean), else false.
  static bool createFromPlistRepresentation(KRTypeRef plist, QBDefaultApplicationQueryEntry* out);

  bool operator==(const QBDefaultApplicationQueryEntry&) const = default;

 private:
  std::vector<KRAbsoluteTime> windowOpenDates_;
  KRAbsoluteTime refreshDate_;
  bool defaultForCategory_;
};

// Bundle identifier → category name → entry.
using QBDefaultApplicationQueryState = std::map<std::string, std::map<std::string, QBDefaultApplicationQueryEntry>>;

// The answer a client gets. Secure-codable under "referenceDate",
// "didRefresh", "refreshAfter" and "defaultForCategory".
class QBDefaultApplicationQueryResult final : public RZObject {
  RZ_DECLARE_CLASS(QBDefaultApplicationQueryResult);

  // initWithReferenceDate:didRefresh:refreshAfter:defaultForCategory:
  static kr::Ref<const QBDefaultApplicationQueryResult> initWithReferenceDate(KRDateRef referenceDate, bool didRefresh,
                                                                               KRDateRef refreshAfter,
                                                                               bool defaultForCategory);
  // The client's question: not implemented on this platform (null, POSIX 78).
  static kr::Ref<const QBDefaultApplicationQueryResult> queryResultForCategory(QBDefaultAppCategory category,
                                                                               kr::Ref<const RZError>* outError);
  static bool supportsSecureCoding() noexcept { return true; }

  KRDateRef referenceDate() const noexcept { return referenceDate_.get(); }
  bool didRefresh() const noexcept { return didRefresh_; }
  KRDateRef refreshAfter() const noexcept { return refreshAfter_.get(); }
  bool isDefaultForCategory() const noexcept { return defaultForCategory_; }

  void encodeWithCoder(RZCoder& coder) const override;
  // Without "referenceDate": every field empty.
  static kr::Ref<const QBDefaultApplicationQueryResult> initWithCoder(RZCoder& coder);
  KRStringRef copyDescription() const override;

 private:
  QBDefaultApplicationQueryResult() = default;
  kr::Ref<KRDateRef> referenceDate_;
  bool didRefresh_ = false;
  kr::Ref<KRDateRef> refreshAfter_;
  bool defaultForCategory_ = false;
};

// What the query knows of the asking application.
struct QBDefaultApplicationQueryApplication {
  kr::Ref<KRStringRef> bundleIdentifier;
  kr::Ref<KRURLRef> URL;
  static QBDefaultApplicationQueryApplication of(const QBApplicationRecord& record);
};

class QBDefaultApplicationQueryDatastore {
 public:
  virtual ~QBDefaultApplicationQueryDatastore() = default;
  // entryForApplication:category:
  virtual bool entryForApplication(const QBDefaultApplicationQueryApplication& application,
                                   QBDefaultAppCategory category, QBDefaultApplicationQueryEntry* out) = 0;
  // setEntry:forApplication:category:
  virtual void setEntry(const QBDefaultApplicationQueryEntry& entry,
                        const QBDefaultApplicationQueryApplication& application, QBDefaultAppCategory category) = 0;
  virtual void removeEntriesForBundleIdentifier(KRStringRef bundleIdentifier) = 0;
};

class QBDefaultApplicationQueryDefaultAppEvaluator {
 public:
  virtual ~QBDefaultApplicationQueryDefaultAppEvaluator() = default;
  // The file URL of the category's current default application, or null.
  virtual kr::Ref<KRURLRef> URLOfDefaultAppForCategory(QBDefaultAppCategory category) = 0;
};

// The evaluator over the database: the claim binding of the category type.
class QBDefaultApplicationQueryDatabaseDefaultAppEvaluator final : public QBDefaultApplicationQueryDefaultAppEvaluator {
 public:
  kr::Ref<KRURLRef> URLOfDefaultAppForCategory(QBDefaultAppCategory category) override;
};

// No rate limit: stores nothing and asks the database every time.
class QBDefaultApplicationQueryUnrestrictedBehavior final : public QBDefaultApplicationQueryDatastore,
                                                            public QBDefaultApplicationQueryDefaultAppEvaluator {
 public:
  bool entryForApplication(const QBDefaultApplicationQueryApplication&, QBDefaultAppCategory,
                           QBDefaultApplicationQueryEntry*) override {
    return false;
  }
  void setEntry(const QBDefaultApplicationQueryEntry&, const QBDefaultApplicationQueryApplication&,
                QBDefaultAppCategory) override {}
  void removeEntriesForBundleIdentifier(KRStringRef) override {}
  kr::Ref<KRURLRef> URLOfDefaultAppForCategory(QBDefaultAppCategory category) override;
};

// The daemon's one state file: its entries made from and written back to
// the property list, each change followed by a save one second later on the
// registration I/O queue (coalesced).
class QBDefaultApplicationQueryServerStateManager {
 public:
  using StateTransform = std::function<QBDefaultApplicationQueryState(QBDefaultApplicationQueryState)>;

  // The process-wide manager over defaultAppQueryStateURL, made on first use.
  static QBDefaultApplicationQueryServerStateManager& shared();
  // A manager over the file (tests); `saveDelay` seconds before the save.
  explicit QBDefaultApplicationQueryServerStateManager(KRURLRef fileURL, double saveDelay = 1.0);

  // The state as stored; a read error counts as an empty state.
  QBDefaultApplicationQueryState read();
  // One entry as stored, looked up in the loaded list without making the
  // whole state (what every query reads); false when there is none or it
  // cannot be made.
  bool entry(KRStringRef bundleIdentifier, KRStringRef categoryName, QBDefaultApplicationQueryEntry* out);
  // Runs the transform on a copy of the state and stores its result; then
  // schedules the save. The error of the change (null when deferred).
  kr::Ref<const RZError> modify(const StateTransform& transform);
  // Stores one entry, then schedules the save. The first change of the
  // manager's life rewrites the whole state (entries that cannot be made go);
  // later ones edit the loaded state where it lies, at the cost of one entry.
  kr::Ref<const RZError> setEntry(KRStringRef bundleIdentifier, KRStringRef categoryName,
                                  const QBDefaultApplicationQueryEntry& entry);
  // Writes now what is dirty (what the scheduled save runs).
  kr::Ref<const RZError> saveNow();

  // Whether a property list is a state file: a dictionary at the top.
  static bool validate(KRPropertyListRef plist);
  // The state of a property list (entries that cannot be made are dropped
  // and logged), and back.
  static QBDefaultApplicationQueryState stateFromPlist(KRPropertyListRef plist);
  static kr::Ref<KRDictionaryRef> plistFromState(const QBDefaultApplicationQueryState& state);

 private:
  void scheduleSave();

  // What a scheduled save uses: it holds them, so a manager that goes first
  // leaves the save nothing dangling.
  struct Saved {
    explicit Saved(KRURLRef fileURL);
    Quaybell::QBStatePlist file;
    int32_t saveFlag = 0;
  };
  std::shared_ptr<Saved> saved_;
  Quaybell::QBStatePlist& file_;
  double saveDelay_;
  std::atomic<bool> rewritten_{false};
};

// The datastore of the daemon: the shared manager, or the given one.
class QBDefaultApplicationQueryServerDatastore final : public QBDefaultApplicationQueryDatastore {
 public:
  QBDefaultApplicationQueryServerDatastore();
  explicit QBDefaultApplicationQueryServerDatastore(QBDefaultApplicationQueryServerStateManager& manager)
      : manager_(manager) {}
  bool entryForApplication(const QBDefaultApplicationQueryApplication& application, QBDefaultAppCategory category,
                           QBDefaultApplicationQueryEntry* out) override;
  void setEntry(const QBDefaultApplicationQueryEntry& entry, const QBDefaultApplicationQueryApplication& application,
                QBDefaultAppCategory category) override;
  void removeEntriesForBundleIdentifier(KRStringRef bundleIdentifier) override;

 private:
  QBDefaultApplicationQueryServerStateManager& manager_;
};

class QBDefaultApplicationQueryBackend {
 public:
  using Clock = std::function<KRAbsoluteTime()>;

  // initWithDatastore:defaultAppEvaluator: (the clock: the system's unless given)
  QBDefaultApplicationQueryBackend(std::shared_ptr<QBDefaultApplicationQueryDatastore> datastore,
                                   std::shared_ptr<QBDefaultApplicationQueryDefaultAppEvaluator> evaluator,
                                   Clock clock = nullptr);

  bool _isApp(const QBDefaultApplicationQueryApplication& application, QBDefaultAppCategory category);
  // The answer; null with -50 (nothing stored) for an application without a
  // bundle identifier.
  kr::Ref<const QBDefaultApplicationQueryResult> refreshQueryResultForApplication(
      const QBDefaultApplicationQueryApplication& application, QBDefaultAppCategory category,
      kr::Ref<const RZError>* outError = nullptr);

 private:
  std::shared_ptr<QBDefaultApplicationQueryDatastore> datastore_;
  std::shared_ptr<QBDefaultApplicationQueryDefaultAppEvaluator> evaluator_;
  Clock clock_;
};

namespace Quaybell::DefaultAppQuery {
// The clock the daemon's request gives its backends (tests set one; null:
// the system's).
void setClock(QBDefaultApplicationQueryBackend::Clock clock);
QBDefaultApplicationQueryBackend::Clock clock();
}  // namespace Quaybell::DefaultAppQuery
