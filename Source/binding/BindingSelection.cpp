// BindingSelection.cpp — the step of an evaluation and its selection heap.
#include "binding/BindingSelection.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <utility>

#include "Quaybell/base/QBLogging.h"
#include "Quaybell/tables/QBDeveloperTools.h"
#include "binding/BindingAdmission.h"
#include "binding/MallocZoneResource.h"
#include "binding/QBBindingDebugLog.h"
#include "binding/QBBindingForLog.h"

namespace Quaybell::BindingEvaluation {

namespace {

// Formats into a fixed stack buffer, where snprintf cuts a long message short, and hands the text
// to the crash report and the log before abort, since nothing after that call runs.
[[noreturn]] void invariantFailed(const char* what, unsigned long long a, unsigned long long b) {
  char message[160];
  std::snprintf(message, sizeof message, "binding evaluation: %s (%llu, %llu)", what, a, b);
  _QBSetFaultscribeMessage(kr::makeString(message).get());
  QB_LOG_FAULT(_QBBindingLog(), "%{public}s", message);
  std::abort();
}

// Runs before selection and again after it, because moveSelectedDeveloperTool reads bundleData
// without a null test. The position in the message is the index in the list as it stands at that
// moment.
void checkBundleData(const BindingList& list) {
  for (size_t i = 0; i < list.size(); ++i)
    if (!list[i].bundleData) invariantFailed("candidate without bundle data (bundle, position)", list[i].bundle, i);
}

struct Ordering {
  State& state;
  ComparisonScope scope;
  // An admitted binding stays admitted and costs no call; any other answer
  // (and its trace line) comes from the admission test.
  bool admitted(ExtendedBinding& b) const {
    return (b.admissionWithIO.computed && b.admissionWithIO.result) || isBindingOK(state, b);
  }
  bool before(ExtendedBinding& a, ExtendedBinding& b) const {
    // Testing a first means that a refused binding never goes before another, so two refused ones
    // are unordered, and the comparison runs only on two admitted ones. An undecided comparison
    // (0) also counts as not before.
    if (!admitted(a)) return false;
    return !admitted(b) || compareBindings(scope, a, b) == 1;
  }
};

// The heap orders positions of the list, not the candidates themselves, so
// that a step moves 4 bytes instead of a candidate; the candidates move once,
// into their final order, at the end.
using Positions = std::pmr::vector<uint32_t>;

// Keeps the worst of a heap at its root: no child orders after its parent.
void siftDown(const Ordering& order, BindingList& list, Positions& heap, size_t i, size_t size) {
  // Each swap moves i down to one of its children, so the loop ends within the depth of the heap
  // even when the comparison's answers contradict each other.
  for (;;) {
    size_t worst = i;
    for (size_t child : {2 * i + 1, 2 * i + 2})
      if (child < size && order.before(list[heap[worst]], list[heap[child]])) worst = child;
    if (worst == i) return;
    std::swap(heap[i], heap[worst]);
    i = worst;
  }
}

// Moves list[heap[j]] to position j for every j, one cycle of the
// permutation at a time.
void permute(BindingList& list, Positions& heap) {
  // With heap {2, 0, 1}, the candidate at 0 is held, 2 moves to 0, 1 moves to 2, and the held one
  // lands at 1. Setting heap[j] to j marks a place as done, so later starts skip it.
  for (size_t start = 0; start < heap.size(); ++start) {
    if (heap[start] == start) continue;
    ExtendedBinding held = std::move(list[start]);
    size_t j = start;
    while (heap[j] != start) {
      const size_t from = heap[j];
      list[j] = std::move(list[from]);
      heap[j] = uint32_t(j);
      j = from;
    }
    list[j] = std::move(held);
    heap[j] = uint32_t(j);
  }
}

void moveSelectedDeveloperTool(State& state, BindingList& list) {
  if (state.evaluator().getOptions() & kQBBindIgnoreSelectedDeveloperTool) {
    QB_LOG_DEBUG(_QBBindingLog(), "Skipping forgebench-select matching due to options");
    logToFile("Skipping forgebench-select matching due to options");
    return;
  }
  size_t first = 0;
  while (first < list.size() && !(list[first].bundleData->_bundleFlags & kQBBundleFlagDeveloperTool)) ++first;
  if (first == list.size()) return;
  // The selected developer directory is a setting, not a fact of the store.
  noteInputBeyondTheStore();
  const QBBundleID selected = _QBGetEquivalentSelectedDeveloperTool(state.context(), list[first].bundle);
  if (!selected) return;
  const unsigned long long tool = list[first].bundle;
  QB_LOG_DEBUG(_QBBindingLog(), "Found selected developer tool %llx equivalent to developer tool %llx",
               (unsigned long long)selected, tool);
  logToFile("Found selected developer tool %llx equivalent to developer tool %llx", (unsigned long long)selected, tool);
  size_t at = 0;
  while (at < list.size() && list[at].bundle != selected) ++at;
  if (at == list.size()) return;
  QB_LOG_DEBUG(_QBBindingLog(), "Selected developer tool %llx present in bindings list at offset %llx",
               (unsigned long long)selected, (unsigned long long)at);
  logToFile("Selected developer tool %llx present in bindings list at offset %llx", (unsigned long long)selected,
            (unsigned long long)at);
  if (at < first) {
    QB_LOG_DEBUG(_QBBindingLog(),
                 "Linear search of binding list found the same bundle %llx earlier than it should have; ignoring",
                 (unsigned long long)selected);
    logToFile("Linear search of binding list found the same bundle %llx earlier than it should have; ignoring",
              (unsigned long long)selected);
    return;
  }
  // Rotate it to the first tool's place; the others keep their order.
  for (size_t i = at; i > first; --i) std::swap(list[i], list[i - 1]);
  QB_LOG_DEBUG(_QBBindingLog(), "Inserted selected dev tool at index %zu", first);
  logToFile("Inserted selected dev tool at index %zu", first);
  if (state.tracksReasons()) {
    ExtendedBinding& moved = list[first];
    moved.reason = moved.reason ? kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@ (forgebench-selected)"),
                                                                      moved.reason.get()))
                                : kr::makeString("forgebench-selected");
  }
}

// The bundle units a step has met: an open-addressing set, in memory of the
// step (the stack for a few dozen, else the evaluation pool).
class BundleSet {
 public:
  BundleSet(size_t capacity, std::pmr::memory_resource* memory) : slots_(tableSize(capacity), 0, memory) {}

  // Adds the unit; false when it was there already.
  bool insert(QBBundleID unit) {
    if (!unit) return !std::exchange(hasZero_, true);
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t((uint64_t(unit) * 0x9E3779B97F4A7C15ull) >> 32) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == unit) return false;
      if (!slots_[i]) {
        slots_[i] = unit;
        return true;
      }
    }
  }

 private:
  // A power of two at least twice the entries, so probes stay short and a
  // free slot always remains.
  static size_t tableSize(size_t capacity) {
    size_t size = 16;
    while (size < 2 * capacity + 1) size *= 2;
    return size;
  }
  std::pmr::vector<QBBundleID> slots_;
  bool hasZero_ = false;
};

}  // namespace

// Used for the candidates and again for the final results, so a binding that makes it through
// passes the test without I/O twice and is logged twice.
void pushBackBinding(State& state, BindingList& list, ExtendedBinding binding) {
  if (!binding.bundleData) {
    QB_LOG_FAULT(_QBBindingLog(), "pushing back binding for unit %llu that had no bundle data pointer!?",
                 (unsigned long long)binding.bundle);
    return;
  }
  if (!isBindingOK_NoIO(state, binding)) return;
  if (logFile() || _QBBindingLog()->enabled(Log::Level::Debug)) {
    kr::Ref<KRStringRef> description = describeBinding(state.database(), binding);
    KRStringRef reason = binding.reason ? binding.reason.get() : KRSTR("");
    QB_LOG_DEBUG(_QBBindingLog(), "+++ %{public}@ %{public}@", description.get(), reason);
    logToFile("+++ %@ %@", description.get(), reason);
  }
  list.push_back(std::move(binding));
}

// Positions from k on hold the remaining candidates in no particular order. With k = 1 the heap
// loops fall away and a single pass over the list finds the best.
void selectBest(State& state, BindingList& list, size_t k) {
  if (k > list.size()) k = list.size();
  if (k == 0) return;
  const size_t count = list.size();
  const Ordering order{state, state.comparisonScope()};
  // Most steps have a few dozen candidates: their positions fit on the stack.
  alignas(uint32_t) std::byte local[64 * sizeof(uint32_t)];
  // The vector allocates once, at its full size: up to 64 positions fit in the local bytes, and a
  // longer list goes to the malloc zone resource.
  std::pmr::monotonic_buffer_resource buffer(local, sizeof local, &MallocZoneResource::shared());
  Positions heap(count, &buffer);
  for (size_t i = 0; i < count; ++i) heap[i] = uint32_t(i);
  // Starts at the last parent, as leaves need no sifting: for k = 5 it sifts 1, then 0.
  for (size_t i = k / 2; i-- > 0;) siftDown(order, list, heap, i, k);
  for (size_t i = k; i < count; ++i) {
    // The root is the worst of the k chosen so far, so beating it is enough to get in. Swapping,
    // rather than overwriting, keeps heap a permutation, which permute relies on.
    if (order.before(list[heap[i]], list[heap[0]])) {
      std::swap(heap[i], heap[0]);
      siftDown(order, list, heap, 0, k);
    }
  }
  // Moves the worst remaining position to the end each time, leaving the best at 0. For k = 3, end
  // takes the values 2 and 1.
  for (size_t end = k; end-- > 1;) {
    std::swap(heap[0], heap[end]);
    siftDown(order, list, heap, 0, end);
  }
  permute(list, heap);
  if (list.size() != count) invariantFailed("selection changed the candidate count (before, after)", count, list.size());
}

void addAndEvaluate(State& state, const Adder& adder, BindingList& results) {
  const uint64_t limit = state.evaluator().getLimit();
  if (results.size() >= limit) return;
  BindingList& candidates = state.candidates();
  candidates.clear();
  adder(state);
  checkBundleData(candidates);
  if (!state.inUserPreferences) {
    selectBest(state, candidates, size_t(std::min<uint64_t>(candidates.size(), limit)));
    checkBundleData(candidates);
    moveSelectedDeveloperTool(state, candidates);
  }
  QB_LOG_DEBUG(_QBBindingLog(), "Truncating a list of bindings to max %lu known-good ones.", (unsigned long)limit);
  logToFile("Truncating a list of bindings to max %lu known-good ones.", (unsigned long)limit);
  // What this step keeps goes straight after the earlier results, which
  // alone are searched for bundles already present.
  const size_t earlier = results.size();
  results.reserve(earlier + size_t(std::min<uint64_t>(candidates.size(), limit)));
  // A candidate whose bundle is among the earlier results or an earlier
  // candidate (kept or not) is dropped.
  alignas(QBBundleID) std::byte local[64 * sizeof(QBBundleID)];
  std::pmr::monotonic_buffer_resource buffer(local, sizeof local, &MallocZoneResource::shared());
  BundleSet seen(earlier + candidates.size(), &buffer);
  for (size_t i = 0; i < earlier; ++i) (void)seen.insert(results[i].bundle);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!seen.insert(candidates[i].bundle)) continue;
    if (results.size() - earlier >= limit) break;
    if (isBindingOK(state, candidates[i])) pushBackBinding(state, results, std::move(candidates[i]));
  }
  candidates.clear();
  if (!state.inUserPreferences && state.tracksReasons() && results.size() - earlier >= 2) {
    const ComparisonScope scope = state.comparisonScope();
    for (size_t i = earlier; i + 1 < results.size(); ++i) (void)compareBindings(scope, results[i], results[i + 1]);
  }
}

}  // namespace Quaybell::BindingEvaluation
