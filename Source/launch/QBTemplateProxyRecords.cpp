// QBTemplateProxyRecords.cpp — a proxy application as the records subsystem
// describes it.
#include "launch/QBTemplateProxyRecords.h"

#include "Kelvane/KRURL.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBPropertyList.h"
#include "filesystem/FSNode.h"

#include <mutex>

namespace Quaybell::Launch {
namespace {

// Null for a null URL. The path comes back from a Copy call, so it is adopted and not retained a
// second time.
kr::Ref<KRStringRef> pathOf(KRURLRef url) {
  return url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : kr::Ref<KRStringRef>();
}

// The three lookups all end here. A missing record becomes nullopt, which keeps "no such
// application" apart from a proxy that merely lacks an executable or parameters.
std::optional<ProxyApplication> describe(const kr::Ref<QBApplicationRecord>& record) {
  if (!record) return std::nullopt;
  ProxyApplication proxy;
  proxy.bundleIdentifier = kr::Ref<KRStringRef>(record->bundleIdentifier());
  proxy.location = pathOf(record->URL());
  proxy.isTemplateProxy = record->isTemplateProxyApplication();
  proxy.launchDisabled = record->isLaunchDisabled();
  proxy.executablePath = pathOf(record->executableURL());
  // Nothing here checks that the value is a dictionary, so whoever reads `parameters` has to.
  if (kr::Ref<const QBPropertyList> info = record->infoDictionary())
    proxy.parameters = kr::Ref<KRTypeRef>(static_cast<KRTypeRef>(
        info->objectForKey(KRSTR("QBTemplateProxyApplicationParameters"), nullptr).get()));
  // An unattached record never runs the callback, and the unit keeps its default of 0.
  record->_ifAttached([&](QBContext*, VXStoreTableID, VXStoreUnitID unit, const void*) { proxy.unit = unit; });
  return proxy;
}

ProxyRecordLookups recordsLookups() {
  ProxyRecordLookups l;
  l.byURL = [](QBContext*, KRURLRef url) { return describe(QBApplicationRecord::initWithURL(url, false, nullptr)); };
  l.byBundleIdentifier = [](QBContext* context, KRStringRef identifier) {
    return describe(QBApplicationRecord::_initWithNode(nullptr, identifier, 0, false, 0, false, context, nullptr));
  };
  // The path is turned into a node first; without a node no record is asked for.
  l.byPath = [](QBContext* context, KRStringRef path) -> std::optional<ProxyApplication> {
    kr::Ref<FSNode> node = FSNode::nodeWithPath(path, 0, nullptr);
    if (!node) return std::nullopt;
    return describe(QBApplicationRecord::_initWithNode(node.get(), nullptr, 0, false, 0, false, context, nullptr));
  };
  return l;
}

std::mutex gLock;  // guards installed(); nothing nests inside
// Made on first use with the records subsystem's answers, so no member is ever empty.
ProxyRecordLookups& installed() {
  static ProxyRecordLookups lookups = recordsLookups();
  return lookups;
}

}  // namespace

const ProxyRecordLookups& proxyRecordLookups() {
  std::lock_guard<std::mutex> guard(gLock);
  return installed();
}

// Gaps are filled from a fresh default set, not from the installed one, so overrides of an earlier
// test do not linger. Passing an empty ProxyRecordLookups restores the defaults.
void setProxyRecordLookupsForTesting(ProxyRecordLookups lookups) {
  const ProxyRecordLookups records = recordsLookups();
  if (!lookups.byURL) lookups.byURL = records.byURL;
  if (!lookups.byBundleIdentifier) lookups.byBundleIdentifier = records.byBundleIdentifier;
  if (!lookups.byPath) lookups.byPath = records.byPath;
  std::lock_guard<std::mutex> guard(gLock);
  installed() = std::move(lookups);
}

}  // namespace Quaybell::Launch
