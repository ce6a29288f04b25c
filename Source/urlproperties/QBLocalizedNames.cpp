// Localized names: ".localized" folders, system folders and canonical
// names, and registered bundles' names.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRBundleLocalizations.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRLocale.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Log/Log.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/tables/QBBundleNames.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "database/QBDatabaseContext.h"
#include "database/QBMapDBDomain.h"
#include "filesystem/FSNodePropertyProviding.h"
#include "tables/QBCanonicalString.h"
#include "tables/QBLocalizedString.h"
#include "urlproperties/QBLocalizerSupport.h"
#include "urlproperties/QBStringLocalizer.h"

using namespace Quaybell::localizer;

namespace {

// Finds localized names in three places: the strings files in a folder's ".localized" subfolder,
// the database's canonical strings, and a registered bundle's stored strings or its localizer. The
// folder functions read the disk afresh on each call and reach it through dotLocalizedFolder,
// which yields no path for a node that may not issue I/O. The system-folder functions share
// systemFolderName, which combines a canonical-string look-up with a test on the folder itself.
// registerCanonicalNames fills the table that those look-ups read, so a name has to be registered
// before it can be found. A name that cannot be found comes back as none, without an error.
constexpr KRIndex kDotLocalizedLength = 10;  // ".localized"
constexpr KRIndex kLongestBundleName = 1024;
// A strings file of a ".localized" folder is a small property list.
constexpr size_t kMaxDotLocalizedFileSize = 1 << 20;

KRStringRef dotLocalized() { return KRSTR(".localized"); }

// The pointer is borrowed from the context, so it is good only while the context lives; a null
// context gives a null database, which callers test for.
_QBDatabase* databaseOf(QBContext* context) { return context ? context->db.get() : nullptr; }

// The folder's ".localized" subfolder's path, when the node may be read.
std::string dotLocalizedFolder(const FSNodePropertyProviding* node) {
  // An empty string stands for "no folder" here, and callers test it before building a file path
  // from it.
  if (!node || !node->canIssueIO()) return {};
  kr::Ref<KRStringRef> path = node->pathWithError(nullptr);
  if (!path) return {};
  // The path is only composed, not checked: a folder without the subfolder shows up later, when
  // opening the directory or reading a file in it fails.
  return std::string(kr::utf8(path.get())) + "/.localized";
}

// Gives none for a file that cannot be read within the size limit of 1,048,576 bytes, and for a
// property list whose root is not a dictionary.
kr::Ref<KRDictionaryRef> readDictionaryFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (kr::readPathBounded(path, kMaxDotLocalizedFileSize, bytes) != 0) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRTypeRef> list = kr::adopt(static_cast<KRTypeRef>(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr)));
  KRDictionaryRef dictionary = asDictionary(list.get());
  // The dictionary is borrowed from the parsed list, which is released on return, so the result
  // has to hold its own reference.
  return dictionary ? kr::Ref<KRDictionaryRef>(dictionary) : nullptr;
}

// The computer's configured name: the machine information's pretty name,
// else the host name.
kr::Ref<KRStringRef> HVDynamicStoreCopyComputerName() {
  std::ifstream info(kr::places::rooted("/etc/machine-info"));
  for (std::string line; std::getline(info, line);) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    // The prefix "PRETTY_HOSTNAME=" is 16 characters long, so the value starts at index 16.
    std::string value = line.substr(16);
    // Strips one pair of matching quotes: "Den Mac" in double quotes becomes Den Mac. A lone or
    // mismatched quote stays, and escapes inside the value are not processed.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // An empty value, also one that was just a pair of quotes, does not end the search; later
    // lines and then the host name still get their turn.
    if (!value.empty()) return kr::makeString(value);
  }
  // The buffer is zeroed and its last byte is kept out of the call, so the name ends in a zero
  // even if gethostname truncates it without writing one.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return kr::makeString(host);
  return nullptr;
}

}  // namespace

// ---- ".localized" folders ------------------------------------------------------------

kr::Ref<KRDictionaryRef> _QBGetSanitizedBundleStringDictionary(KRDictionaryRef dictionary) {
  kr::Ref<KRMutableDictionaryRef> out = newMutableDictionary();
  std::vector<const void*> values;
  std::vector<const void*> keys = dictionaryKeys(dictionary, &values);
  // The two vectors run in parallel, key i belonging to value i. Entries whose value is not a
  // string are dropped, so code that files these values onward handles names alone.
  for (size_t i = 0; i < keys.size(); ++i)
    if (asString(values[i])) KRDictionarySetValue(out.get(), keys[i], values[i]);
  return immutableCopy(out.get());
}

// Gives none, not an empty array, both when the directory cannot be opened and when no name
// matches; callers rely on this and test only for none. Names come in the order the directory
// yields them, which is not sorted.
kr::Ref<KRArrayRef> _QBCopyFileNamesWithSuffix(KRStringRef directoryPath, KRStringRef suffix, bool strip) {
  if (!directoryPath || !suffix) return nullptr;
  DIR* dir = ::opendir(std::string(kr::utf8(directoryPath)).c_str());
  if (!dir) return nullptr;
  kr::Ref<KRMutableArrayRef> names;
  const KRIndex suffixLength = KRStringGetLength(suffix);
  while (dirent* entry = ::readdir(dir)) {
    kr::Ref<KRStringRef> name = kr::makeString(entry->d_name);
    if (!name || !KRStringHasSuffix(name.get(), suffix)) continue;
    if (!names) names = newMutableArray();
    const KRIndex length = KRStringGetLength(name.get());
    // With strip, "fr.strings" (10) loses the suffix's 8 characters and becomes "fr". Without it
    // this stays none and the full name is appended below.
    kr::Ref<KRStringRef> stripped =
        strip ? kr::adopt(KRStringCreateWithSubstring(nullptr, name.get(), KRRangeMake(0, length - suffixLength))) : nullptr;
    KRArrayAppendValue(names.get(), stripped ? stripped.get() : name.get());
  }
  ::closedir(dir);
  return names ? kr::Ref<KRArrayRef>(names.get()) : nullptr;
}

// Reads exactly one file, such as ".localized/fr.strings" for "fr", with no fall-back to a related
// localization.
kr::Ref<KRDictionaryRef> _QBGetDotLocalizedStringsForLocale(const FSNodePropertyProviding* node,
                                                             KRStringRef localization) {
  // A localization may come from a peer: it names a file only when it is a
  // plain localization name.
  if (!KRIsLocalizationName(localization)) return nullptr;
  const std::string folder = dotLocalizedFolder(node);
  if (folder.empty()) return nullptr;
  kr::Ref<KRDictionaryRef> read = readDictionaryFile(folder + "/" + std::string(kr::utf8(localization)) + ".strings");
  return read ? _QBGetSanitizedBundleStringDictionary(read.get()) : nullptr;
}

// The last ten characters are cut by length alone and not compared with ".localized", so the
// caller must already know that the name ends that way. The rest is the key in the strings file:
// "Photos.localized" (16) gives "Photos" (6).
kr::Ref<KRStringRef> _QBGetDotLocalizedNameForNode(const FSNodePropertyProviding* node, KRStringRef localization) {
  if (!node) return nullptr;
  kr::Ref<KRStringRef> name = node->nameWithError(nullptr);
  if (!name) return nullptr;
  const KRIndex length = KRStringGetLength(name.get());
  // A name of ten characters or fewer would leave nothing to look up.
  if (length <= kDotLocalizedLength) return nullptr;
  kr::Ref<KRStringRef> base =
      kr::adopt(KRStringCreateWithSubstring(nullptr, name.get(), KRRangeMake(0, length - kDotLocalizedLength)));
  kr::Ref<KRDictionaryRef> strings;
  // A given localization is used as it stands. Without one, the choice is made among the
  // localizations that have a file in the folder, and the first match is taken.
  if (localization) {
    strings = _QBGetDotLocalizedStringsForLocale(node, localization);
  } else {
    const std::string folder = dotLocalizedFolder(node);
    if (folder.empty()) return nullptr;
    kr::Ref<KRArrayRef> present = _QBCopyFileNamesWithSuffix(kr::makeString(folder).get(), KRSTR(".strings"), true);
    if (!present) return nullptr;
    kr::Ref<KRArrayRef> matched = kr::adopt(KRBundleCopyLocalizationsForPreferences(present.get(), nullptr));
    if (!matched || KRArrayGetCount(matched.get()) == 0) return nullptr;
    strings = _QBGetDotLocalizedStringsForLocale(node, asString(KRArrayGetValueAtIndex(matched.get(), 0)));
  }
  // The look-up borrows the value from the strings dictionary, so the result takes a reference
  // before that dictionary goes away.
  KRStringRef value = strings ? asString(KRDictionaryGetValue(strings.get(), base.get())) : nullptr;
  return value ? kr::Ref<KRStringRef>(value) : nullptr;
}

kr::Ref<KRDictionaryRef> _QBGetDotLocalizedNameDictionaries(const FSNodePropertyProviding* node) {
  const std::string folder = dotLocalizedFolder(node);
  if (folder.empty()) return nullptr;
  kr::Ref<KRArrayRef> present = _QBCopyFileNamesWithSuffix(kr::makeString(folder).get(), KRSTR(".strings"), true);
  if (!present) return nullptr;
  kr::Ref<KRMutableDictionaryRef> dictionaries;  // base name → canonical localization → name
  for (KRIndex i = 0, n = KRArrayGetCount(present.get()); i < n; ++i) {
    KRStringRef localization = asString(KRArrayGetValueAtIndex(present.get(), i));
    kr::Ref<KRDictionaryRef> strings = _QBGetDotLocalizedStringsForLocale(node, localization);
    // A file that is unreadable or has an unsuitable name is passed over; the other localizations
    // still count.
    if (!strings) continue;
    // The file is read under its name on disk but filed under the canonical identifier, or under
    // the raw name if there is none. Two files with the same canonical identifier share one slot,
    // and for a base name in both the one read later wins.
    kr::Ref<KRStringRef> canonical = kr::adopt(KRLocaleCreateCanonicalLanguageIdentifierFromString(nullptr, localization));
    KRStringRef filedUnder = canonical ? canonical.get() : localization;
    std::vector<const void*> values;
    std::vector<const void*> keys = dictionaryKeys(strings.get(), &values);
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!dictionaries) dictionaries = newMutableDictionary();
      // The cast holds because this dictionary's values are the mutable ones made just below.
      // perName is borrowed and stays valid after "made" is released only because the outer
      // dictionary holds it.
      auto perName = (KRMutableDictionaryRef)KRDictionaryGetValue(dictionaries.get(), keys[k]);
      if (!perName) {
        kr::Ref<KRMutableDictionaryRef> made = newMutableDictionary();
        KRDictionarySetValue(dictionaries.get(), keys[k], made.get());
        perName = made.get();
      }
      KRDictionarySetValue(perName, filedUnder, values[k]);
    }
  }
  return dictionaries ? immutableCopy(dictionaries.get()) : nullptr;
}

// ---- System folders and canonical names -------------------------------------------------

kr::Ref<KRStringRef> _QBStringLocalizer::localizedStringForCanonicalString(KRStringRef canonical,
                                                                           KRArrayRef preferredLocalizations,
                                                                           QBContext* context) {
  _QBDatabase* db = databaseOf(context);
  if (!canonical || !db) return nullptr;
  const Quaybell::CanonicalString* unit = Quaybell::CanonicalString::Find(db, canonical);
  if (!unit) return nullptr;
  kr::Ref<KRStringRef> value = unit->getLocalizedString().localizeUnsafely(db, preferredLocalizations);
  // A translation equal to the canonical string counts as none, so callers can go on to their own
  // fall-back.
  if (!value || KREqual(value.get(), canonical)) return nullptr;
  return value;
}

// Unlike the single-name form, this returns the localizations as stored, including those equal to
// the canonical string.
kr::Ref<KRDictionaryRef> _QBStringLocalizer::localizedStringsForCanonicalString(KRStringRef canonical,
                                                                                QBContext* context) {
  _QBDatabase* db = databaseOf(context);
  if (!canonical || !db) return nullptr;
  const Quaybell::CanonicalString* unit = Quaybell::CanonicalString::Find(db, canonical);
  if (!unit) return nullptr;
  return unit->getLocalizedString().getAllUnsafeLocalizations(db, nullptr, nullptr, nullptr);
}

namespace {

// A system folder's name, or its names when dictionaryRequested; none.
struct SystemFolderName {
  kr::Ref<KRStringRef> name;
  kr::Ref<KRDictionaryRef> names;
};

// Fills at most one of the two members, as dictionaryRequested says; preferredLocalizations
// matters only for the single name.
SystemFolderName systemFolderName(const FSNodePropertyProviding* node, bool dictionaryRequested,
                                  KRArrayRef preferredLocalizations, QBContext* context) {
  SystemFolderName out;
  if (!node) return out;
  kr::Ref<KRStringRef> name = node->nameWithError(nullptr);
  if (!name) return out;
  if (dictionaryRequested)
    out.names = _QBStringLocalizer::localizedStringsForCanonicalString(name.get(), context);
  else
    out.name = _QBStringLocalizer::localizedStringForCanonicalString(name.get(), preferredLocalizations, context);
  // Once the folder's own name has a canonical string, the answer is settled here: without a
  // ".localized" child the result is emptied, and the trash step below is not tried.
  if (out.name || out.names) {
    // A canonical name applies only to a folder that asks for localization.
    if (!node->childNodeWithRelativePathExists(dotLocalized())) out = {};
    return out;
  }
  // Reached only when the folder's own name gave nothing, so a trash folder can be named by its
  // role whatever it is called on disk.
  if (!node->isTrashFolder()) return out;
  KRStringRef trash = KRSTR("Trash");
  if (!dictionaryRequested) {
    out.name = _QBStringLocalizer::localizedStringForCanonicalString(trash, preferredLocalizations, context);
    // This also covers a language whose word is "Trash" itself: the look-up reports a translation
    // equal to the canonical string as none, and the literal then gives the same name.
    if (!out.name) out.name = kr::Ref<KRStringRef>(trash);
    return out;
  }
  out.names = _QBStringLocalizer::localizedStringsForCanonicalString(trash, context);
  // The same fall-back in dictionary form: the plain word goes under the default key, since it
  // belongs to no localization.
  if (!out.names) {
    kr::Ref<KRMutableDictionaryRef> only = newMutableDictionary();
    KRDictionarySetValue(only.get(), kQBDefaultLocalizedValueKey, trash);
    out.names = immutableCopy(only.get());
  }
  return out;
}

}  // namespace

kr::Ref<KRStringRef> _QBStringLocalizer::localizedSystemFolderNameForNode(const FSNodePropertyProviding* node,
                                                                          KRArrayRef preferredLocalizations,
                                                                          QBContext* context) {
  return systemFolderName(node, false, preferredLocalizations, context).name;
}

kr::Ref<KRDictionaryRef> _QBStringLocalizer::localizedSystemFolderNamesForNode(const FSNodePropertyProviding* node,
                                                                               QBContext* context) {
  return systemFolderName(node, true, nullptr, context).names;
}

// Gives none only for a null name; otherwise the name itself is the last resort, also when the
// database cannot be opened.
kr::Ref<KRStringRef> _QBCopyDisplayNameForCanonicalName(KRStringRef name) {
  if (!name) return nullptr;
  // If no computer name is configured, "Computer" goes on to the canonical strings like other
  // names.
  if (KREqual(name, KRSTR("Computer")))
    if (kr::Ref<KRStringRef> computer = HVDynamicStoreCopyComputerName()) return computer;
  Quaybell::Database::Context context;
  kr::Ref<KRStringRef> value;
  if (QBContext* opened = context) value = _QBStringLocalizer::localizedStringForCanonicalString(name, nullptr, opened);
  return value ? value : kr::Ref<KRStringRef>(name);
}

// Returns the number of strings newly added, leaving out those already present.
uint64_t _QBStringLocalizer::registerCanonicalNames(_QBDatabase* db, const _QBStringLocalizer* localizer) {
  if (!db || !localizer) return 0;
  uint64_t added = 0;
  localizer->enumerateLocalizedStrings([&](KRStringRef key, KRDictionaryRef values, KRSetRef missing, bool*) {
    // An existing entry is left alone, so repeating the call adds no duplicates, but it does not
    // refresh localizations that have changed either.
    if (Quaybell::CanonicalString::Find(db, key)) return;
    // Zero means that the string was not added; this is logged and the enumeration goes on with
    // the next one.
    if (Quaybell::CanonicalString::Add(db, key, values) != 0) {
      ++added;
      return;
    }
    QB_LOG_ERROR(_QBDefaultLog(),
                 "Failed to add canonical string %{public}@, localizations %{public}@, missingLocalizations %{public}@",
                 key, values, missing);
  });
  if (added)
    QB_LOG_DEFAULT(_QBDefaultLog(), "Registered %llu new canonical strings from string localizer %{public}s",
                   static_cast<unsigned long long>(added), localizer->debugDescription().c_str());
  return added;
}

// ---- Bundle names --------------------------------------------------------------------

kr::Ref<KRStringRef> _QBBundleGetLocalizedName(_QBDatabase* db, QBBundleID unit, KRStringRef displayNameContext,
                                               const FSNodePropertyProviding* node, KRArrayRef preferredLocalizations,
                                               bool shortOnly) {
  // An unknown unit, or a bundle without an active localized name, ends here, before the more
  // costly localizer is built.
  const QBBundleData* data = db ? _QBBundleGet(db, unit) : nullptr;
  if (!data || !_QBBundleHasActiveLocalizedName(db, data, node)) return nullptr;
  kr::Ref<KRStringRef> value;
  bool slow = true;
  // The stored names are not kept per display-name context, so a request with a context goes
  // straight to the localizer.
  if (!displayNameContext) {
    _QBLocalizedStringID id = shortOnly ? data->base.localizedShortDisplayName : data->base.localizedDisplayName;
    // The short name steps in only when the display name has no identifier. An identifier whose
    // string yields nothing leads to the slow path instead.
    if (!shortOnly && id == 0) id = data->base.localizedShortDisplayName;
    if (const Quaybell::LocalizedString* stored = id ? Quaybell::LocalizedString::Get(db, id) : nullptr)
      value = stored->localizeUnsafely(db, preferredLocalizations);
    if (value) {
      slow = false;
      QB_LOG_DEBUG(_QBDefaultLog(), "Bundle %{private}@ (%llx) used localized name fast path",
                   _QBBundleGetShortDescription(db, unit), static_cast<unsigned long long>(unit));
    }
  }
  if (slow) {
    QB_LOG_DEBUG(_QBDefaultLog(), "Bundle %{private}@ (%llx) needs localized name slow path",
                 _QBBundleGetShortDescription(db, unit), static_cast<unsigned long long>(unit));
    _QBStringLocalizer::Ref localizer = _QBBundleGetLocalizer(db, unit, 0, node);
    if (!localizer) return nullptr;
    if (displayNameContext) {
      // For a context "Foo" the key is "KRBundleDisplayName#Foo"; if it has no string the answer
      // is none, without trying the plain key.
      kr::Ref<KRStringRef> key = concat(concat(KRSTR("KRBundleDisplayName"), KRSTR("#")).get(), displayNameContext);
      value = localizer->localizedStringWithString(key.get(), preferredLocalizations);
    } else {
      if (!shortOnly) value = localizer->localizedStringWithString(KRSTR("KRBundleDisplayName"), preferredLocalizations);
      // Serves both as the only key for a short name and as the fall-back for a missing display
      // name.
      if (!value) value = localizer->localizedStringWithString(KRSTR("KRBundleName"), preferredLocalizations);
    }
    if (!value) return nullptr;
    // The mark makes visible that a name came from the slow path although localizations are meant
    // to be in the database. It counts towards the length limit below.
    if (__QBDefaultsGetSharedInstance()->markLocalizationsStoredInDatabase())
      value = concat(value.get(), KRSTR("\U0001F525"));
  }
  // The limit applies before the extension is added: 1024 is accepted and 1025 refused, so with
  // ".app" the result can reach 1028.
  const KRIndex length = KRStringGetLength(value.get());
  if (length == 0 || length > kLongestBundleName) return nullptr;
  // The extension comes from the node, not the record: "Notes" on a node with extension "app"
  // gives "Notes.app". Without a node or an extension the name is returned bare.
  kr::Ref<KRStringRef> extension = node ? node->extensionWithError(nullptr) : nullptr;
  if (!extension || KRStringGetLength(extension.get()) == 0) return value;
  return concat(concat(value.get(), KRSTR(".")).get(), extension.get());
}
