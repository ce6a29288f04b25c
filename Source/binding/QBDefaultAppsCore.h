// QBDefaultAppsCore.h — which bundles may be a default web browser or mail
// client, the claim registration synthesizes for them, the filter that keeps
// bundles from claiming a category type themselves, and the daemon's
// setting, removal and migration of a category's handler preferences.
//
// What it guarantees:
// - Only the synthesized claim (claim flag 0x2000) can bind a bundle to a
//   category type identifier: every claim read from an Info dictionary that
//   names one is dropped whole.
// - Setting or removing a category checks every handler preference it will
//   touch before it changes any: a refusal changes nothing.
// - The migration turns an existing subordinate handler ("https", "mailto",
//   …) into the category's preference only when the category has none, so a
//   second run changes and saves nothing. The category's store string is
//   interned before it is stored, so the preference never gets tag 0.
// - Claim arrays and entitlements of any shape pass without failing.
// Installs its bodies into the binding, registration and daemon contracts
// when the library installs its bodies.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "binding/QBDefaultAppCategory.h"

struct QBContext;

bool QBBundleMeetsBasicDefaultAppRequirements(_QBDatabase* db, QBBundleID unit, const QBBundleData* data);
// The synthesized claim of the categories the bundle qualifies for (owned),
// or none.
kr::Ref<KRDictionaryRef> QBCopyDefaultAppsClaimForBundle(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                                         KRDictionaryRef entitlements);
// The bundle's first claim with the flag 0x2000, or 0.
VXStoreUnitID QBGetDefaultAppsClaimUnitIDForBundle(_QBDatabase* db, QBBundleID unit);
// The claims (dictionaries) that name no category type identifier, in
// order; other elements are dropped. Never null.
kr::Ref<KRMutableArrayRef> QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(KRArrayRef claims);

// Daemon only, inside a write. Statuses are those of the handler setters
// (-54 refused, -50 a content type without a tag, -10817 a missing string).
QB_NODISCARD OSStatus _QBServer_QBSetDefaultAppByTypeIdentifier(QBDefaultAppCategory category,
                                                                KRStringRef bundleIdentifier,
                                                                QBVersionNumber version);
QB_NODISCARD OSStatus _QBServer_QBRemoveDefaultApp(QBDefaultAppCategory category);
// Always null: a missing string or preference only means nothing to migrate.
const RZError* _QBServer_QBMigratePreferencesForDefaultApps(QBContext* context);
void _QBServer_NotePreferenceSetForCategory(QBDefaultAppCategory category);
