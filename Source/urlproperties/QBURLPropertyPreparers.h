// QBURLPropertyPreparers.h — the value preparers, mimic preparers and setters
// of the provider's property table, and the conventions they share.
//
// - A preparer stores its value (none records "no value") in the file cache
//   and answers true, or answers false with an error (none: -10810 later).
// - One that needs the item itself refuses captured facts: OSStatus -50 with
//   the debug description "can't provide with mimic".
// - One that needs the database opens the call's context for the default
//   service domain; when that fails, it fails with the context's error.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "settings/QBPrefsCapabilityInfo.h"
#include "urlproperties/QBURLPropertyProvider.h"

namespace Quaybell::urlproperties {

using Provider = URLPropertyProvider;
using State = URLPropertyProvider::State;
using ErrorOut = URLPropertyProvider::ErrorOut;
using Node = FSNodePropertyProviding;
using Context = Database::Context;

// ---- Shared conventions ---------------------------------------------------------
// "_RZURLBindingKey", "_QBMimicKey", "kQBHiddenAppsEligibilityChangedNotification"
KRStringRef bindingKey();
KRStringRef mimicKey();
KRStringRef hiddenAppsEligibilityChangedNotification();
void store(_KRURLFileCacheRef cache, KRStringRef key, KRTypeRef value);
void storeBoolean(_KRURLFileCacheRef cache, KRStringRef key, bool value);
// Store an error of the OSStatus domain naming the function (and, with one,
// the debug description).
void failWithStatus(OSStatus status, const char* function, ErrorOut error);
void failWithStatus(OSStatus status, const char* function, const char* debugDescription, ErrorOut error);
// False (with the log line and -50) for captured facts.
QB_NODISCARD bool refuseMimic(const Node* node, const char* function, ErrorOut error);
// The open database, or null with the context's error.
QBContext* openDatabase(Context& context, ErrorOut error);
// A live node, or null for captured facts.
inline FSNode* liveNode(const Node* node) { return const_cast<FSNode*>(dynamic_cast<const FSNode*>(node)); }
// Reads one of the node's resource values (options 1 or 3).
QB_NODISCARD bool readValue(const Node* node, KRStringRef key, FSNodeResourceValueOptions options, kr::Ref<const kr::Object>* out,
               ErrorOut error);
// The value read with options 3 as a Boolean: none when absent or unreadable.
std::optional<bool> readBoolean(const Node* node, KRStringRef key);
// _QBFindOrFindOrRegisterBundleNode with 0x2000000.
QB_NODISCARD OSStatus findBundle(QBContext* context, const Node* node, QBBundleID* unit, const QBBundleData** data);
// _QBFindOrRegisterBundleNode with 0x2000000 on a live node; a node of
// captured facts is only looked up.
QB_NODISCARD OSStatus findOrRegisterBundle(QBContext* context, const Node* node, QBBundleID* unit, const QBBundleData** data);

constexpr uint32_t kBundleLookupOptions = 0x2000000;

// The bundle at the node, looked up: found; none, when no bundle lies there
// (none is then stored for the key); or failed with the status's error.
enum class BundleLookup { found, none, failed };
BundleLookup lookUpBundleOrStoreNone(QBContext* db, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                     const char* function, QBBundleID* unit, const QBBundleData** data,
                                     ErrorOut error);
// The bundle at the node, found or registered, with the open database; false
// with an error when there is none.
QB_NODISCARD bool requireBundle(Context& context, const Node* node, const char* function, QBContext** db, QBBundleID* unit,
                   const QBBundleData** data, ErrorOut error);
// The capability of a capability key; any other key is a programming error
// (logged at fault level, then the process stops).
const PrefsCapabilityInfo& capabilityFor(KRStringRef key, const char* function);

// ---- File, name, type and icon values ---------------------------------------------
QB_NODISCARD bool prepareIsPackageValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareIsApplicationValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareLocalizedNameValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareDistinctLocalizedNameValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareLocalizedNameDictionaryValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareLocalizedNameComponentsValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareCanSetHiddenExtensionValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareTypeIdentifierAndObjectValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareLocalizedTypeDescriptionWithPlatformInfoValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef,
                                                          State&, ErrorOut);
QB_NODISCARD bool prepareLocalizedTypeDescriptionValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareLocalizedTypeDescriptionDictionaryValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&,
                                                    ErrorOut);
QB_NODISCARD bool prepareBindingValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareEffectiveIconValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareEffectiveIconValue_NS(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareEffectiveIconImageDataValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareEffectiveIconFlattenedReferenceDataValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&,
                                                     ErrorOut);
QB_NODISCARD bool prepareLabelColorValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareLocalizedLabelValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareTypeBindingValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareVolumeLocalizedNameValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareQuarantineValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareCanSetStrongBindingValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareStrongBindingValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);

// ---- Application values ----------------------------------------------------------------
QB_NODISCARD bool prepareApplicationFlags(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareBundleIdentifierValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareHFSTypeCodeValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareApplicationCategoriesValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareArchitecturesValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareSupportedRegionsValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareIsHiddenBySystemValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareIsHiddenBySystemNotificationsValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&,
                                               ErrorOut);
QB_NODISCARD bool prepareApplicationFleetwardPolicyValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareApplicationPrefersGenericFullScreenCompatibilityValue(Context&, const Node*, _KRURLFileCacheRef,
                                                                  KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareCanSetApplicationPrefersGenericFullScreenCompatibilityValue(Context&, const Node*, _KRURLFileCacheRef,
                                                                        KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareApplicationCapabilityValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareCanSetApplicationCapabilityValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);

// ---- Mimic preparers ---------------------------------------------------------------------
QB_NODISCARD bool prepareIsPackageMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareIsApplicationMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareAppFlagsMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareMimicForBundleLookup(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareDNCMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareTypeMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
QB_NODISCARD bool prepareBindingMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);

// ---- Setters -----------------------------------------------------------------------------------
QB_NODISCARD bool setIsPackageValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
QB_NODISCARD bool setEffectiveIconValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
QB_NODISCARD bool setApplicationCategoriesValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
QB_NODISCARD bool setStrongBindingValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
QB_NODISCARD bool setQuarantineValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
QB_NODISCARD bool setApplicationPrefersGenericFullScreenCompatibilityValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef,
                                                              KRTypeRef, State&, ErrorOut);
QB_NODISCARD bool setApplicationCapabilityValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);

}  // namespace Quaybell::urlproperties
