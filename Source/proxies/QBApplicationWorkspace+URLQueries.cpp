// The workspace's URL queries and their older forms.
#include "Quaybell/proxies/QBApplicationWorkspace+URLQueries.h"

#include <vector>

#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/open/QBOpen.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBApplicationWorkspace+DeprecatedURLQueries.h"

kr::Ref<KRArrayRef> QBApplicationWorkspaceURLQueries::applicationsAvailableForOpeningURL(KRURLRef url, bool) const {
  kr::Ref<KRMutableArrayRef> proxies = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> defaultURL = kr::adopt(QBCopyDefaultApplicationURLForURL(url, _kQBOpenRoleMask, &error));
  kr::Ref<KRArrayRef> candidates = kr::adopt(QBCopyApplicationURLsForURL(url, _kQBOpenRoleMask));
  // The default first, then the rest in order, each once: an ordered set of
  // a handful of URLs, so a linear look-back is cheaper than hashing.
  const KRIndex count = candidates ? KRArrayGetCount(candidates.get()) : 0;
  // Holds borrowed pointers: defaultURL and candidates own the URLs and must stay alive until the
  // proxies are made.
  std::vector<KRURLRef> ordered;
  ordered.reserve(size_t(count) + 1);
  auto add = [&](KRURLRef candidate) {
    if (!candidate) return;
    for (KRURLRef seen : ordered)
      if (KREqual(seen, candidate)) return;
    ordered.push_back(candidate);
  };
  add(defaultURL.get());
  for (KRIndex i = 0; i < count; ++i) {
    const void* value = KRArrayGetValueAtIndex(candidates.get(), i);
    if (value && KRGetTypeID(value) == KRURLGetTypeID()) add(static_cast<KRURLRef>(value));
  }
  // A URL that yields no proxy is left out, so the result can be shorter than ordered; with no
  // handler at all it is an empty array, not null.
  for (KRURLRef applicationURL : ordered)
    if (QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForBundleURL(applicationURL))
      KRArrayAppendValue(proxies.get(), rz::handle<KRTypeRef>(proxy.get()));
  return kr::adopt(KRArrayCreateCopy(nullptr, proxies.get()));
}

bool QBApplicationWorkspaceURLQueries::isApplicationAvailableToOpenURLCommon(KRURLRef url, bool,
                                                                             kr::Ref<const RZError>* outError) const {
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> found = kr::adopt(QBCopyDefaultApplicationURLForURL(url, _kQBOpenRoleMask, &error));
  if (found) return true;
  // The caller's error is written only on failure; on success it keeps whatever it held.
  if (outError) *outError = std::move(error);
  return false;
}

kr::Ref<KRArrayRef> QBApplicationWorkspaceDeprecatedURLQueries::applicationsAvailableForHandlingURLScheme(
    KRStringRef scheme) const {
  if (!scheme) return nullptr;
  kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@://"), scheme));
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, text.get(), nullptr));
  if (!url) return nullptr;
  kr::Ref<KRStringRef> urlScheme = kr::adopt(KRURLCopyScheme(url.get()));
  // Scheme "file" in any letter case gives null, not an empty array.
  if (urlScheme && KRStringCompare(urlScheme.get(), KRSTR("file"), kKRCompareCaseInsensitive) == kKRCompareEqualTo)
    return nullptr;
  return QBApplicationWorkspaceURLQueries().applicationsAvailableForOpeningURL(url.get(), true);
}

QBApplicationProxy::Ref QBApplicationWorkspaceDeprecatedURLQueries::applicationForOpeningResource(KRURLRef url) const {
  kr::Ref<KRArrayRef> proxies = QBApplicationWorkspaceURLQueries().applicationsAvailableForOpeningURL(url, true);
  if (!proxies || KRArrayGetCount(proxies.get()) == 0) return nullptr;
  return QBApplicationProxy::Ref(
      rz::cast<QBApplicationProxy>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(proxies.get(), 0))));
}
