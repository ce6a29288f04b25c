// JWTypeEvaluator.h — the type of a file-system item: the node's kind gives
// a base type, its tags (filename extension, HFS type) are looked up under
// it, a dynamic identifier is made from the best tag, a few fixed file names
// are recognised, then the base type itself is taken; content sniffing may
// replace a plain "public.data" answer when the caller asks for it.
//
// What the evaluator guarantees:
// - It reads the node through FSNodePropertyProviding only, asking for
//   nothing it does not need: the extension and the HFS type at most once
//   per run, tags only for packages, directories with an extension and
//   regular files; a type identifier the node has cached ends the run.
// - It only reads the context's database; a failure changes nothing and
//   comes back as an error of the OSStatus domain (-10815 an unknown POSIX
//   type, -10813 no type, -9499 a unit asked of a dynamic result).
// - A result names a unit (whose data stays valid while the context's store
//   stays mapped) or a dynamic identifier, never both.
#pragma once

#include <optional>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "filesystem/FSNodePropertyProviding.h"

struct QBContext;
class FSMimicPopulator;

namespace Quaybell {

class TypeEvaluator {
 public:
  using ErrorOut = kr::Ref<const RZError>*;

  struct Result {
    uint32_t unit = 0;                      // 0 for a dynamic result
    const _JWTypeData* unitData = nullptr;  // null for a dynamic result
    kr::Ref<KRStringRef> dynamicIdentifier;
    bool sniffed = false;  // the content sniffer gave the type

    // The unit's identifier text, or the dynamic identifier.
    kr::Ref<KRStringRef> getTypeIdentifier(QBContext* context) const;
    kr::Ref<JWTypeRecord> getTypeRecord(QBContext* context) const;
  };

  explicit TypeEvaluator(const FSNodePropertyProviding& node) : node_(&node) {}

  // With true, sniffs when the node may do I/O (a fault is logged when it may
  // not); false never clears it.
  void setSniffIfNeeded(bool sniff);
  bool sniff() const noexcept { return sniff_; }
  const FSNodePropertyProviding& node() const noexcept { return *node_; }

  std::optional<Result> evaluateType(QBContext* context, ErrorOut error) const;
  // The unit of a declared result; null with -9499 for a dynamic one.
  const _JWTypeData* getTypeUnit(QBContext* context, uint32_t* outUnit, ErrorOut error) const;
  // In the given context, or one of the default service domain.
  kr::Ref<KRStringRef> getTypeIdentifier(QBContext* context, ErrorOut error) const;

  // Fills a mimic with every fact an evaluation reads, so that it can be
  // evaluated elsewhere without I/O; false with the populator's error.
  QB_NODISCARD static bool PrepareMimicForTypeEvaluation(FSMimicPopulator* populator, ErrorOut error);

 private:
  kr::Ref<const FSNodePropertyProviding> node_;
  bool sniff_ = false;
};

namespace TypeEvaluation {

// One run's state: what the base type decided and the node's facts read so
// far.
struct State {
  QBContext* context = nullptr;
  kr::Ref<const FSNodePropertyProviding> node;
  bool checkTags = false;
  bool dynamicAllowed = true;
  uint32_t baseType = 0;
  kr::Ref<KRStringRef> extension;
  uint32_t hfsType = 0;
  bool hfsTypeFetched = false;

  // The extension (cached; nil when empty).
  KRStringRef getExtension();
  uint32_t getHFSType();
};

std::optional<TypeEvaluator::Result> runEvaluator(QBContext* context, const TypeEvaluator& evaluator,
                                                  TypeEvaluator::ErrorOut error);
// The base type of the node's kind (0 with the error when it has none), and
// the check-tags and dynamic-allowed flags.
uint32_t resolveBaseType(State& state, TypeEvaluator::ErrorOut error);
// A dynamic identifier of the best tag under parent (the base type when 0),
// or nil.
kr::Ref<KRStringRef> getDynamicTypeIdentifierWithBestTag(State& state, uint32_t parent);
// "INSTALL", "NEWS", "README", "COPYING", "AUTHORS", "ChangeLog", "THANKS",
// "LICENSE".
KRSetRef gnitsFileNames();

}  // namespace TypeEvaluation

}  // namespace Quaybell
