// BindingAdmission.h — whether a candidate may be returned at all: the test
// without file I/O (applied when a candidate is collected), the test with
// I/O (applied in selection and final admission, and including the first),
// and the eligibility checker.
//
// What they guarantee: each test runs at most once per binding and state;
// its outcome is cached in the binding and never changes; the test with I/O
// stores its outcome in both caches, so a later test without I/O answers
// the same. They never fail: a lookup that cannot be answered counts as
// described (eligible when the predicates or the capability cannot be
// read). Each rejection writes "<why>: <binding> FILTERED" to the trace file.
#pragma once

#include "binding/BindingState.h"
#include "binding/QBDefaultAppCategory.h"

#include <vector>

namespace Quaybell::BindingEvaluation {

bool isBindingOK_NoIO(State& state, ExtendedBinding& binding);
bool isBindingOK(State& state, ExtendedBinding& binding);

class BindingEligibilityChecker {
 public:
  static const BindingEligibilityChecker& shared();
  bool checkBindingIsEligibile(State& state, const ExtendedBinding& binding) const;
  // Whether the user's weak binding may be added for the item's
  // default-application category: yes without a category or when its row
  // has no eligibility gate; else the eligibility cache's fail-closed answer
  // for the row's domain.
  bool eligibleToAddWeakBindingForDefaultAppClaims(State& state) const;
};

// The default-application category row of the item: by its type identifier
// (or a subordinate content type), else by its URL scheme; none otherwise.
const QBDefaultAppCategoryInfo* defaultAppCategoryBeingBound(State& state);

// The eligibility of a bundle (the checker's test once the evaluator asks
// for it): its install and feature-flag predicates and the system's hidden
// preference.
bool isBundleEligible(QBContext* context, QBBundleID unit, const QBBundleData* data);

// The parts of the test with I/O, as bits: the region, the node on disk,
// the eligibility. The answer of a test with I/O whose test without I/O
// passed is that of these parts alone.
enum : uint8_t { kAdmissionCheckRegion = 1, kAdmissionCheckNode = 2, kAdmissionCheckEligibility = 4 };
// Why the parts reject the bundle ("unsupported region", "not found", "not
// eligible"), or null when they admit it.
const char* ioRejection(QBContext* context, QBBundleID unit, const QBBundleData* data, uint8_t checks);

// What the runs of one thread read beyond their mapped store, recorded while
// an AdmissionRecording is in scope (nested evaluations included): the
// outcome of each test with I/O, one per bundle and parts. A run whose
// answer depends on more than that (the selected developer tool, the
// eligibility cache of a category) marks the record incomplete. While the
// store stays the same, a complete record whose tests still answer the same
// means a new run would give the same results.
struct IOAdmission {
  QBBundleID bundle = 0;
  const QBBundleData* data = nullptr;
  uint8_t checks = 0;
  bool admitted = false;
};
struct AdmissionRecord {
  std::vector<IOAdmission> admissions;
  bool complete = false;
  void add(const IOAdmission& admission);
  // Whether it is complete and every test answers as recorded.
  bool stillHolds(QBContext* context) const;
};
class AdmissionRecording {
 public:
  explicit AdmissionRecording(AdmissionRecord& record);
  ~AdmissionRecording();
  AdmissionRecording(const AdmissionRecording&) = delete;
  AdmissionRecording& operator=(const AdmissionRecording&) = delete;

 private:
  AdmissionRecord* previous_;
};
// Marks the record being made (if any) incomplete.
void noteInputBeyondTheStore() noexcept;

}  // namespace Quaybell::BindingEvaluation
