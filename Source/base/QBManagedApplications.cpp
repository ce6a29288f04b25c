/*
 * Asks a platform library, opened at run time, whether an application is managed and which
 * personas it has. Both entry points fetch their function through a LibrarySymbol tied to
 * library(), and take a null function as "no answer" instead of calling it.
 */
#include "base/QBManagedApplications.h"

#include "base/QBTrustedLibrary.h"

namespace Quaybell::ManagedApplications {

namespace {

constexpr const char kPolicyleafPath[] = "/System/Library/PrivateFrameworks/Policyleaf.framework/Policyleaf";

void* library() {
  // Opened at the first call only. A null handle is kept too, so a failed opening is not tried
  // again in this process.
  static void* const handle = openTrustedLibraryLogged(kPolicyleafPath, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

using IsManaged = Boolean (*)(KRURLRef url, KRStringRef bundleIdentifier);
using GetPersonas = KRArrayRef (*)(KRURLRef url);
LibrarySymbol<IsManaged, &library> gIsManaged("ZV_ManagedAppsIsAppManagedAtURL");
LibrarySymbol<GetPersonas, &library> gGetPersonas("ZV_ManagedAppsGetPersonasForURL");

}  // namespace

bool isManaged(KRURLRef url, KRStringRef bundleIdentifier) {
  const IsManaged managed = gIsManaged.get();
  return managed && url && bundleIdentifier && managed(url, bundleIdentifier);
}

kr::Ref<KRArrayRef> personaStrings(KRURLRef url) {
  const GetPersonas get = gGetPersonas.get();
  KRArrayRef listed = get && url ? get(url) : nullptr;
  if (!listed || KRGetTypeID(listed) != KRArrayGetTypeID()) return nullptr;
  kr::Ref<KRMutableArrayRef> strings = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRIndex i = 0, n = KRArrayGetCount(listed); i < n; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(listed, i);
    // Other values are dropped, so positions can differ from the library's list. A list without
    // strings gives an empty array, not null.
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) KRArrayAppendValue(strings.get(), value);
  }
  return kr::Ref<KRArrayRef>(strings.get());
}

}  // namespace Quaybell::ManagedApplications
