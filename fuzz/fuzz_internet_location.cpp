// Internet-location files from untrusted bytes: the shortcut and
// property-list readers must give a URL or nothing without a crash; a
// shortcut URL is printable ASCII without spaces, and the kind check of every
// table entry must finish on whatever URL the property-list reader gives.
// The same bytes written to a file and read through a fresh node give the
// URL the readers give from memory, or nothing when they give none.
#include "filesystem/FSNodeInternetLocator.h"

#include "filesystem/FSNode.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "FuzzCheck.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "Support/ScratchFolder.h"

namespace {

// A folder for the files of the run, made once and removed when the process
// exits normally.
const std::string& folder() {
  // Never destroyed, so that the exit handler still finds it.
  static const std::string* made = [] {
    auto* pattern = new std::string(qbtest::scratchPattern("qbfuzzlocation.XXXXXX"));
    if (!mkdtemp(pattern->data())) {
      pattern->clear();
      return pattern;
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*made, ignored);
    });
    return pattern;
  }();
  return *made;
}

// The URL a fresh node reads from a file of these bytes with that name.
std::string readThroughNode(const char* name, const uint8_t* data, size_t size) {
  const std::string path = folder() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
  check(bool(node));
  kr::Ref<KRURLRef> url = node->URLFromInternetLocatorFileWithError(nullptr);
  return url ? std::string(kr::utf8(KRURLGetString(url.get()))) : std::string();
}

std::string text(KRURLRef url) { return url ? std::string(kr::utf8(KRURLGetString(url))) : std::string(); }

}  // namespace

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

  if (folder().empty()) return 0;
  const _FSInternetLocatorTypeInfo* webloc = entryForExtension(KRSTR("webloc"), 0);
  const bool listedSuits = size > 0 && size <= kMaxPropertyListLength && listed && urlSuitsEntry(listed.get(), webloc);
  check(readThroughNode("Fuzz.webloc", data, size) == (listedSuits ? text(listed.get()) : std::string()));
  // A shortcut file is read in its form first, then as a property list when
  // the table has an entry for its extension.
  kr::Ref<KRURLRef> shortcut = size <= kMaxShortcutLength ? kr::adopt(copyURLFromShortcutBytes(data, size)) : nullptr;
  const _FSInternetLocatorTypeInfo* urlEntry = entryForExtension(KRSTR("url"), 0);
  std::string expected;
  if (shortcut)
    expected = urlSuitsEntry(shortcut.get(), nullptr) ? text(shortcut.get()) : std::string();
  else if (urlEntry && size > 0 && size <= kMaxPropertyListLength && listed && urlSuitsEntry(listed.get(), urlEntry))
    expected = text(listed.get());
  check(readThroughNode("Fuzz.url", data, size) == expected);
  return 0;
}
