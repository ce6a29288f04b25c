// QBApplicationWorkspace+DeprecatedEnumeration.h — the older enumeration
// forms of the workspace: arrays of every application, installed
// application or placeholder, the block enumeration of bundles, the
// applications of a document proxy, and the plug-in search with a filter.
//
// What it guarantees:
// - Every list comes from the enumerations of
//   Quaybell/proxies/QBApplicationWorkspace+Queries.h with the legacy flag
//   set; a type the bundle query refuses (4, unrestricted) gives an empty
//   array.
// - No state; synchronous on the caller's thread; any thread.
#pragma once

#include <cstdint>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Queries.h"

struct QB_EXPORT QBApplicationWorkspaceDeprecatedEnumeration {
  kr::Ref<KRArrayRef> applicationsOfType(QBProxyBundleType type) const;
  kr::Ref<KRArrayRef> legacyApplicationProxiesListWithType(QBProxyBundleType type) const;
  kr::Ref<KRArrayRef> allApplications() const { return legacyApplicationProxiesListWithType(0); }
  kr::Ref<KRArrayRef> allInstalledApplications() const { return legacyApplicationProxiesListWithType(1); }
  kr::Ref<KRArrayRef> placeholderApplications() const { return legacyApplicationProxiesListWithType(3); }
  // Empty: the bundle query refuses type 4 (peers rely on the empty answer).
  kr::Ref<KRArrayRef> unrestrictedApplications() const { return legacyApplicationProxiesListWithType(4); }
  // enumerateBundlesOfType:usingBlock: (legacy): nothing when the block is
  // nil.
  void enumerateBundlesOfTypeUsingBlock(QBProxyBundleType type,
                                        const QBApplicationWorkspaceQueries::BundleBlock& block) const;

  // The applications that can open the document: its proxy's answer for
  // style 0, no limit, no connection and no error pointer. Any document
  // proxy class with that member serves.
  template <class DocumentProxy>
  auto applicationsAvailableForOpeningDocument(const DocumentProxy* document) const {
    return document->applicationsAvailableForOpeningWithStyle(0, UINT64_MAX, nullptr, nullptr);
  }

  // pluginsWithIdentifiers:protocols:version:withFilter: and the form
  // without a filter (named apart from the main class's applyFilter: form,
  // so that the workspace deriving from both finds each by its name). A nil
  // filter accepts every plug-in.
  kr::Ref<KRArrayRef> pluginsWithIdentifiersWithFilter(KRArrayRef identifiers, KRArrayRef protocols,
                                                      KRStringRef version, const QBPluginFilter& filter) const;
  kr::Ref<KRArrayRef> pluginsWithIdentifiersAcceptingAll(KRArrayRef identifiers, KRArrayRef protocols,
                                                        KRStringRef version) const {
    return pluginsWithIdentifiersWithFilter(identifiers, protocols, version, QBPluginFilter());
  }
};
