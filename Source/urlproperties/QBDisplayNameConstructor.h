// QBDisplayNameConstructor.h — the name a user sees for a file, folder,
// bundle or volume, built from the node's desired display name.
//
// What a constructor guarantees:
// - It is made only by the factories (QBDisplayNameFactories.h) through
//   initWithContextIfNeeded, which splits the name once into base name,
//   extension and secondary extension and scans its UTF-16 units once,
//   recording in flag bits what needs treatment. It never changes afterwards
//   and may be used from any thread at once.
// - Name requests never fail: the worst answer is "?". A plain ASCII name
//   with its extension shown comes back as the very string the constructor
//   holds, with no transform and no new string.
// - Transforms keep lengths: ":" of a file-system name shows as "/",
//   forbidden units as "?" (base/QBForbiddenCharacters.h); bidirectional
//   controls are balanced per part; a part that reads right to left is
//   isolated (U+2068 … U+2069) and the whole name then starts with U+200E.
// - Whether the extension shows: the show-all preference (or the caller's
//   override) and the node's hidden-extension flag, under safety rules that
//   refuse to hide an extension when what remains could pass for another
//   one. A forced "app" extension ignores both the preference and the flag.
// - The show-all preference is process state: read once, then kept current
//   by the distributed notifications "com.orvane.Quaybell.ShowAllExtensions
//   ChangedToTrue" / "…ToFalse", which also post the local notification
//   "com.orvane.Quaybell.ShowAllExtensionsChanged".
#pragma once

#include <optional>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/tables/QBBundleData.h"
#include "database/QBDatabaseContext.h"

class FSNodePropertyProviding;

class _QBDisplayNameConstructor final : public RZObject {
  RZ_DECLARE_CLASS(_QBDisplayNameConstructor);

  using LazyContext = Quaybell::Database::Context;

  // The constructor of one node's desired name. node and displayName are
  // required (a programming error otherwise). bundleClass, when given, is
  // the node's class; otherwise it is computed without a database.
  static kr::Ref<_QBDisplayNameConstructor> initWithContextIfNeeded(LazyContext& context,
                                                                    const FSNodePropertyProviding* node,
                                                                    bool isDirectory, const QBBundleClass* bundleClass,
                                                                    KRStringRef desiredDisplayName,
                                                                    bool treatAsFSName);

  // ---- Names ------------------------------------------------------------------
  // The display name; without an override the show-all preference decides.
  kr::Ref<KRStringRef> unlocalizedNameWithContextIfNeeded(LazyContext& context,
                                                          std::optional<bool> asIfShowingAllExtensions) const;
  kr::Ref<KRStringRef> unlocalizedNameWithContextIfNeeded(LazyContext& context) const {
    return unlocalizedNameWithContextIfNeeded(context, std::nullopt);
  }
  kr::Ref<KRStringRef> unlocalizedNameWithContext(QBContext* context,
                                                  std::optional<bool> asIfShowingAllExtensions = std::nullopt) const;
  // The transformed base name and extension (none without one), whether or
  // not the extension is hidden, unwrapped; and whether a displayed join of
  // them needs bidirectional marks. All three out-parameters are required.
  void getUnlocalizedBaseName(kr::Ref<KRStringRef>* outSafeBaseName, kr::Ref<KRStringRef>* outSafeExtension,
                              bool* outRequiresBiDi) const;
  // Whether the user may hide or show this name's extension.
  bool canSetExtensionHiddenWithContext(QBContext* context) const;

  // ---- Extension hiding ---------------------------------------------------------
  static bool showAllExtensions();
  static void setShowAllExtensions(bool show);
  bool wantsHiddenExtension() const noexcept { return wantsHiddenExtension_; }
  bool showExtensionWithContextIfNeeded(LazyContext& context, std::optional<bool> asIfShowingAllExtensions) const;
  bool mayHideExtensionWithContextIfNeeded(LazyContext& context) const;
  // The secondary extension without controls, whitespace, newlines,
  // default-ignorable and illegal characters; the same string when it holds
  // none.
  static kr::Ref<KRStringRef> cleanSecondaryExtension(KRStringRef secondaryExtension);

  // ---- Test suffix (test rig only) ------------------------------------------------
  static kr::Ref<KRStringRef> suffixForRemoteVettrigs();
  static void setSuffixForRemoteVettrigs(KRStringRef suffix);

  bool isStringNaturallyRTL(KRStringRef string) const;

  // ---- Splitting and joining --------------------------------------------------------
  // The primary and secondary extension ranges of a file name, without their
  // dots ({kKRNotFound, 0} when absent); with considerConfusables a
  // full-stop look-alike may mark the secondary extension.
  static void getExtensionRange(KRRange* outExtension, KRRange* outSecondaryExtension, KRStringRef fileName,
                                bool considerConfusables);
  // base "." extension; the base itself for an empty extension. Both
  // required.
  static kr::Ref<KRStringRef> concatenateBaseName(KRStringRef baseName, KRStringRef extension);

  // ---- What the constructor holds -----------------------------------------------------
  KRStringRef originalName() const noexcept { return originalName_.get(); }
  KRStringRef baseName() const noexcept { return baseName_.get(); }
  KRStringRef extension() const noexcept { return extension_.get(); }
  KRStringRef secondaryExtension() const noexcept { return secondaryExtension_.get(); }
  bool isFolder() const noexcept { return isFolder_; }
  bool isApplication() const noexcept { return isApplication_; }
  bool hadNonASCIICharacter() const noexcept { return hadNonASCIICharacter_; }
  bool hadColonInFSName() const noexcept { return hadColonInFSName_; }
  bool hadBiDiControlCharacter() const noexcept { return hadBiDiControlCharacter_; }
  bool hadForbiddenCharacter() const noexcept { return hadForbiddenCharacter_; }
  bool hadCompoundConfusable() const noexcept { return hadCompoundConfusable_; }
  bool hadExactConfusable() const noexcept { return hadExactConfusable_; }
  bool secondaryExtensionHadNonASCIICharacter() const noexcept { return secondaryExtensionHadNonASCIICharacter_; }
  bool hasForcedExtension() const noexcept { return hasForcedExtension_; }

 private:
  _QBDisplayNameConstructor() noexcept = default;
  ~_QBDisplayNameConstructor() override = default;

  void initNodeBits(LazyContext& context, const FSNodePropertyProviding* node, bool isDirectory,
                    const QBBundleClass* bundleClass);
  void initContentBits(KRStringRef displayName, bool treatAsFSName);
  void initNameParts(KRStringRef displayName);
  kr::Ref<KRStringRef> addApplicationExtensionIfMissing(KRStringRef displayName);

  kr::Ref<KRStringRef> combineBaseName(KRStringRef baseName, KRStringRef extension) const;
  void getTransformedBaseName(kr::Ref<KRStringRef>* baseName, kr::Ref<KRStringRef>* extension,
                              bool* needsBiDiControlCharacters) const;
  kr::Ref<KRStringRef> transformBeforeCombining(KRStringRef part, bool* needsBiDiControlCharacters) const;
  bool secondaryExtensionIsKnown(LazyContext& context, KRStringRef secondary) const;

  kr::Ref<KRStringRef> originalName_;
  kr::Ref<KRStringRef> baseName_;
  kr::Ref<KRStringRef> extension_;
  kr::Ref<KRStringRef> secondaryExtension_;
  bool wantsHiddenExtension_ : 1 = false;
  bool isFolder_ : 1 = false;
  bool isApplication_ : 1 = false;
  bool hadNonASCIICharacter_ : 1 = false;
  bool hadColonInFSName_ : 1 = false;
  bool hadBiDiControlCharacter_ : 1 = false;
  bool hadForbiddenCharacter_ : 1 = false;
  bool hadCompoundConfusable_ : 1 = false;
  bool hadExactConfusable_ : 1 = false;
  bool secondaryExtensionHadNonASCIICharacter_ : 1 = false;
  bool hasForcedExtension_ : 1 = false;
};
