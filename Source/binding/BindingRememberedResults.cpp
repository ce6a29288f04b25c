// The thread's remembered handler queries (BindingRememberedResults.h).
#include "binding/BindingRememberedResults.h"

#include <array>

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDatabase.h"
#include "binding/BindingAdmission.h"
#include "binding/BindingEvaluator.h"
#include "binding/QBBindingDebugLog.h"

namespace Quaybell::BindingEvaluation {

namespace {

kr::Ref<KRArrayRef> evaluate(QBContext* context, KRStringRef contentType, KRStringRef scheme, uint32_t roles,
                             uint64_t limit) {
  // A content type wins when both are given and the scheme is then ignored; the remembered key
  // below follows the same precedence, so it need not hold the scheme.
  BindingEvaluator evaluator = contentType ? BindingEvaluator::CreateWithJWX(contentType, nullptr)
                                           : BindingEvaluator::CreateWithURLScheme(scheme);
  evaluator.setRoles(roles);
  evaluator.setLimit(limit);
  return evaluator.getBoundBundleIdentifiers(context, nullptr);
}

// Whether the database is a client's mapped store that no one changes.
bool unchanging(const _QBDatabase* db) {
  const _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  return db && defaults->hasServer() && !defaults->isServer() && !_QBDatabaseGetNoServerLock() &&
         !db->isForcedForVettriging() && !db->isForcedForRemoteUpdates();
}

// One remembered query and its answer. A null key marks an empty slot, while null identifiers
// beside a key are a remembered answer too.
struct Remembered {
  kr::Ref<KRStringRef> key;  // the type or scheme asked
  bool isScheme = false;
  uint32_t roles = 0;
  uint64_t limit = 0;
  kr::Ref<KRArrayRef> identifiers;
  AdmissionRecord record;

  bool answers(KRStringRef text, bool scheme, uint32_t r, uint64_t l) const {
    // Roles and limit must match exactly: an answer made with limit 5 does not serve a query with
    // limit 3, though it may hold enough entries. The pointer test spares KREqual for the same
    // string object.
    return key && isScheme == scheme && roles == r && limit == l && (key.get() == text || KREqual(key.get(), text));
  }
};

class Memory {
 public:
  Remembered* find(_QBDatabase* db, KRStringRef text, bool scheme, uint32_t roles, uint64_t limit) {
    // Entries carry no database of their own, so a change of database has to empty all slots
    // before the search.
    if (db != db_.get()) {
      for (Remembered& entry : entries_) entry = Remembered();
      db_ = kr::Ref<_QBDatabase>(db);
    }
    for (Remembered& entry : entries_)
      if (entry.answers(text, scheme, roles, limit)) return &entry;
    return nullptr;
  }
  Remembered& slotFor(KRStringRef text, bool scheme, uint32_t roles, uint64_t limit) {
    // Slots are reused in turn, whatever their last use: the 17th stored query overwrites the
    // first. The counter may wrap, as 2^32 is a multiple of 16.
    Remembered& entry = entries_[next_++ % entries_.size()];
    entry = Remembered();
    // A copy keeps the key fixed even if the caller's string is mutable and changes later.
    entry.key = kr::adopt(KRStringCreateCopy(nullptr, text));
    entry.isScheme = scheme;
    entry.roles = roles;
    entry.limit = limit;
    return entry;
  }

 private:
  kr::Ref<_QBDatabase> db_;
  std::array<Remembered, 16> entries_;
  uint32_t next_ = 0;
};

Memory& memory() {
  // One instance per thread, so lookups and slot changes need no lock.
  static thread_local Memory made;
  return made;
}

}  // namespace

kr::Ref<KRArrayRef> boundBundleIdentifiers(QBContext* context, KRStringRef contentType, KRStringRef scheme,
                                           uint32_t roles, uint64_t limit) {
  if (!context || !context->db || (!contentType && !scheme)) return nullptr;
  _QBDatabase* db = context->db.get();
  if (!unchanging(db) || logFile() || isReasonTrackingEnabled(0))
    return evaluate(context, contentType, scheme, roles, limit);
  KRStringRef text = contentType ? contentType : scheme;
  const bool isScheme = !contentType;
  Memory& remembered = memory();
  if (Remembered* entry = remembered.find(db, text, isScheme, roles, limit))
    if (entry->record.stillHolds(context)) return entry->identifiers;
  Remembered& entry = remembered.slotFor(text, isScheme, roles, limit);
  {
    // The inner block limits the recording to this one evaluation and ends it before the answer is
    // returned.
    AdmissionRecording recording(entry.record);
    entry.identifiers = evaluate(context, contentType, scheme, roles, limit);
  }
  return entry.identifiers;
}

}  // namespace Quaybell::BindingEvaluation
