// Internet-location files from untrusted bytes: the shortcut and
// property-list readers must give a URL or nothing without a crash; a
// shortcut URL is printable ASCII without spaces, and the kind check of every
// table entry must finish on whatever URL the property-list reader gives.
#include "filesystem/FSNodeInternetLocator.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quaybell::InternetLocator;
  if (size <= kMaxShortcutLength) {
    kr::Ref<KRURLRef> shortcut = kr::adopt(copyURLFromShortcutBytes(data, size));
    if (shortcut) {
      const std::string_view text = kr::utf8(KRURLGetString(shortcut.get()));
      check(!text.empty());
      for (unsigned char c : text) check(c >= 0x21 && c <= 0x7E);
    }
  }
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  kr::Ref<KRURLRef> listed = kr::adopt(copyURLFromPropertyListData(bytes.get()));
  bool suitsSome = false;
  for (const _FSInternetLocatorTypeInfo& entry : _FSInternetLocatorTypeInfoGetAll())
    suitsSome = urlSuitsEntry(listed.get(), &entry) || suitsSome;
  // The generic entry takes any URL that has a scheme.
  check(!listed || suitsSome == bool(kr::adopt(KRURLCopyScheme(listed.get()))));
  return 0;
}
