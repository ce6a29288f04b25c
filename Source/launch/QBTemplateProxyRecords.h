// QBTemplateProxyRecords.h — what the launch engine needs to know of a
// template application's proxy application, found by URL, by bundle
// identifier or by path. The records subsystem answers by default; tests
// install their own lookups.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

#include <functional>
#include <optional>

struct QBContext;

namespace Quaybell::Launch {

struct ProxyApplication {
  kr::Ref<KRStringRef> bundleIdentifier;
  kr::Ref<KRStringRef> location;  // its path, for the log lines
  bool isTemplateProxy = false;
  bool launchDisabled = false;
  kr::Ref<KRStringRef> executablePath;  // null: none
  kr::Ref<KRTypeRef> parameters;        // Info "QBTemplateProxyApplicationParameters"
  // The database unit the record is attached to (0: none).
  QBBundleID unit = 0;
};

struct ProxyRecordLookups {
  std::function<std::optional<ProxyApplication>(QBContext*, KRURLRef)> byURL;  // no placeholders
  std::function<std::optional<ProxyApplication>(QBContext*, KRStringRef bundleIdentifier)> byBundleIdentifier;
  std::function<std::optional<ProxyApplication>(QBContext*, KRStringRef path)> byPath;
};

const ProxyRecordLookups& proxyRecordLookups();
// Tests: members left empty take the records subsystem's answers.
void setProxyRecordLookupsForTesting(ProxyRecordLookups lookups);

}  // namespace Quaybell::Launch
