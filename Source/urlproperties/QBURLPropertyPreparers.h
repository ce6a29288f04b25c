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
bool refuseMimic(const Node* node, const char* function, ErrorOut error);
// The open database, or null with the context's error.
QBContext* openDatabase(Context& context, ErrorOut error);
// A live node, or null for captured facts.
inline FSNode* liveNode(const Node* node) { return const_cast<FSNode*>(dynamic_cast<const FSNode*>(node)); }
// Reads one of the node's resource values (options 1 or 3).
bool readValue(const Node* node, KRStringRef key, FSNodeResourceValueOptions options, kr::Ref<const kr::Object>* out,
               ErrorOut error);
// The value read with options 3 as a Boolean: none when absent or unreadable.
std::optional<bool> readBoolean(const Node* node, KRStringRef key);
// _QBFindOrFindOrRegisterBundleNode with 0x2000000.
OSStatus findBundle(QBContext* context, const Node* node, QBBundleID* unit, const QBBundleData** data);
// _QBFindOrRegisterBundleNode with 0x2000000 on a live node; a node of
// captured facts is only looked up.
OSStatus findOrRegisterBundle(QBContext* context, const Node* node, QBBundleID* unit, const QBBundleData** data);

constexpr uint32_t kBundleLookupOptions = 0x2000000;

// The bundle at the node, looked up: found; none, when no bundle lies there
// (none is then stored for the key); or failed with the status's error.
enum class BundleLookup { found, none, failed };
BundleLookup lookUpBundleOrStoreNone(QBContext* db, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                     const char* function, QBBundleID* unit, const QBBundleData** data,
                                     ErrorOut error);
// The bundle at the node, found or registered, with the open database; false
// with an error when there is none.
bool requireBundle(Context& context, const Node* node, const char* function, QBContext** db, QBBundleID* unit,
                   const QBBundleData** data, ErrorOut error);
// The capability of a capability key; any other key is a programming error
// (logged at fault level, then the process stops).
const PrefsCapabilityInfo& capabilityFor(KRStringRef key, const char* function);

// ---- File, name, type and icon values ---------------------------------------------
bool prepareIsPackageValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareIsApplicationValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareLocalizedNameValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareDistinctLocalizedNameValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareLocalizedNameDictionaryValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareLocalizedNameComponentsValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareCanSetHiddenExtensionValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareTypeIdentifierAndObjectValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareLocalizedTypeDescriptionWithPlatformInfoValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef,
                                                          State&, ErrorOut);
bool prepareLocalizedTypeDescriptionValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareLocalizedTypeDescriptionDictionaryValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&,
                                                    ErrorOut);
bool prepareBindingValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareEffectiveIconValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareEffectiveIconValue_NS(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareEffectiveIconImageDataValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareEffectiveIconFlattenedReferenceDataValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&,
                                                     ErrorOut);
bool prepareLabelColorValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareLocalizedLabelValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareTypeBindingValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareVolumeLocalizedNameValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareQuarantineValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareCanSetStrongBindingValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareStrongBindingValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);

// ---- Application values ----------------------------------------------------------------
bool prepareApplicationFlags(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareBundleIdentifierValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareHFSTypeCodeValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareApplicationCategoriesValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareArchitecturesValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareSupportedRegionsValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareIsHiddenBySystemValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareIsHiddenBySystemNotificationsValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&,
                                               ErrorOut);
bool prepareApplicationFleetwardPolicyValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareApplicationPrefersGenericFullScreenCompatibilityValue(Context&, const Node*, _KRURLFileCacheRef,
                                                                  KRStringRef, State&, ErrorOut);
bool prepareCanSetApplicationPrefersGenericFullScreenCompatibilityValue(Context&, const Node*, _KRURLFileCacheRef,
                                                                        KRStringRef, State&, ErrorOut);
bool prepareApplicationCapabilityValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareCanSetApplicationCapabilityValue(Context&, const Node*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);

// ---- Mimic preparers ---------------------------------------------------------------------
bool prepareIsPackageMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareIsApplicationMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareAppFlagsMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareMimicForBundleLookup(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareDNCMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareTypeMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);
bool prepareBindingMimic(FSMimicPopulator*, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut);

// ---- Setters -----------------------------------------------------------------------------------
bool setIsPackageValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
bool setEffectiveIconValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
bool setApplicationCategoriesValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
bool setStrongBindingValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
bool setQuarantineValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);
bool setApplicationPrefersGenericFullScreenCompatibilityValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef,
                                                              KRTypeRef, State&, ErrorOut);
bool setApplicationCapabilityValue(Context&, FSNode*, _KRURLFileCacheRef, KRStringRef, KRTypeRef, State&, ErrorOut);

}  // namespace Quaybell::urlproperties
