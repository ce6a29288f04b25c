// QBDirectoryClass.cpp — the rules that classify a node's location.
#include "filesystem/QBDirectoryClass.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZFileManager.h"
#include "Quaybell/base/QBDefaults.h"
#include "filesystem/FSNode.h"

#include <string_view>

namespace {

using kr::Ref;

// The place decides which other fields of a Rule are read: fixed reads paths, searchPath reads
// kind and domain, and home reads none of them. A new value needs its own case in ruleApplies, or
// its rules never match.
enum class Place : uint8_t {
  fixed,       // platform paths under the root
  searchPath,  // the first folder the file manager gives for a kind and domain
  home,        // the current user's home folder
};

// One row of kRules. Fields its place does not use are left null or 0. The two paths are
// alternatives, so a single-path rule leaves the second one null.
struct Rule {
  QBDirectoryClass directoryClass;
  bool internalOnly;
  Place place;
  const char* paths[2];
  KRSearchPathDirectory kind;
  KRSearchPathDomainMask domain;
};

// In the order they are tried; the first that applies decides.
constexpr Rule kRules[] = {
    {kQBDirectoryClassCoreServices, false, Place::fixed,
     {"/System/Volumes/Data/System/Library/Stratabase/", "/System/Volumes/Data/Device/System/Library/Stratabase/"}, 0, 0},
    {kQBDirectoryClassSystemApplications, false, Place::fixed, {"/System/Applications", nullptr}, 0, 0},
    {kQBDirectoryClassTemplates, false, Place::fixed, {"/System/Library/Templates", nullptr}, 0, 0},
    {kQBDirectoryClassLocalApplications, false, Place::fixed,
     {"/System/Volumes/Data/Applications/", "/System/Volumes/Data/Device/Applications/"}, 0, 0},
    {kQBDirectoryClassLocalLibrary, false, Place::fixed,
     {"/System/Volumes/Data/Library/", "/System/Volumes/Data/Device/Library/"}, 0, 0},
    {kQBDirectoryClassInternal, true, Place::fixed, {"/OrvaneInternal", nullptr}, 0, 0},
    {kQBDirectoryClassSystemApplications, false, Place::fixed, {"/System/Sealpacks/App/System/Applications", nullptr}, 0, 0},
    {kQBDirectoryClassCoreServices, false, Place::fixed,
     {"/System/Sealpacks/App/System/Library/Stratabase", "/System/Library/Stratabase/"}, 0, 0},
    {kQBDirectoryClassSystemLibrary, false, Place::searchPath, {}, kKRLibraryDirectory, kKRSystemDomainMask},
    {kQBDirectoryClassLocalApplications, false, Place::searchPath, {}, kKRApplicationDirectory, kKRLocalDomainMask},
    {kQBDirectoryClassLocalLibrary, false, Place::searchPath, {}, kKRLibraryDirectory, kKRLocalDomainMask},
    {kQBDirectoryClassUserApplications, false, Place::searchPath, {}, kKRApplicationDirectory, kKRUserDomainMask},
    {kQBDirectoryClassUserLibrary, false, Place::searchPath, {}, kKRLibraryDirectory, kKRUserDomainMask},
    {kQBDirectoryClassUserHome, false, Place::home, {}, 0, 0},
    {kQBDirectoryClassInternal, true, Place::fixed, {"/OrvaneInternal/", nullptr}, 0, 0},
};

// The final true marks the URL as a folder whether or not the path ends in "/", so table entries
// may be written either way.
Ref<KRURLRef> directoryURL(std::string_view path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), true));
}

// Whether the folder contains the item or is it; a missing folder holds
// nothing.
bool liesIn(KRURLRef folder, KRURLRef item) {
  if (!folder) return false;
  // A failed query, for instance about a folder that cannot be reached, counts as not containing
  // the item; its error is dropped because the next rule may still apply.
  RZURLRelationship relationship = RZURLRelationship::other;
  return RZFileManager::defaultManager()->getRelationship(&relationship, folder, item, nullptr) &&
         relationship != RZURLRelationship::other;
}

bool ruleApplies(const Rule& rule, KRURLRef item) {
  switch (rule.place) {
    case Place::fixed:
      // Either path is enough. Null entries are skipped, and each path is placed under the
      // platform root before the comparison.
      for (const char* path : rule.paths)
        if (path && liesIn(directoryURL(kr::places::rooted(path)), item)) return true;
      return false;
    case Place::searchPath: {
      // Looked up anew for each item tested. Only the first URL counts, so further folders the
      // file manager lists for this kind and domain do not give the class; with an empty list the
      // rule does not apply.
      Ref<KRArrayRef> urls = RZFileManager::defaultManager()->URLsForDirectory(rule.kind, rule.domain);
      if (!urls || KRArrayGetCount(urls) == 0) return false;
      return liesIn(static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, 0)), item);
    }
    case Place::home: {
      // Without a known home folder the rule simply does not apply.
      std::optional<std::string> home = kr::places::currentHomeDirectory();
      return home && liesIn(directoryURL(*home), item);
    }
  }
  // Each case above returns, so only a value outside Place gets here.
  return false;
}

}  // namespace

namespace Quaybell {

// Walks kRules from the top and stops at the first match, so a narrow folder must come before one
// that contains it. An item in a user Library folder inside the home folder matches both the
// kQBDirectoryClassUserLibrary and kQBDirectoryClassUserHome rules; it gets the former because
// that row comes first.
QBDirectoryClass directoryClassForURL(KRURLRef url, bool onLocalVolume, bool internalBuild) {
  if (!url || !onLocalVolume) return kQBDirectoryClassOther;
  for (const Rule& rule : kRules) {
    // Skipping is not a refusal: the item goes on to the later rules and ends as
    // kQBDirectoryClassOther if none of them applies.
    if (rule.internalOnly && !internalBuild) continue;
    if (ruleApplies(rule, url)) return rule.directoryClass;
  }
  return kQBDirectoryClassOther;
}

std::string directoryClassDumpName(QBDirectoryClass directoryClass) {
  // Indexed by the numeric value of the class, so the order here must follow the enum's values.
  static const char* const names[] = {"/Applications", "/System/Applications", "/Library", "/System/Library",
                                      "/System/Library/Stratabase", "~/Applications", "~/Library", "~",
                                      "/OrvaneInternal", "ROSP-controlled"};
  // Ten names cover the values 0 to 9; a value beyond them is printed as a number, so 255 gives
  // "Other (255)".
  if (directoryClass < std::size(names)) return names[directoryClass];
  return "Other (" + std::to_string(static_cast<unsigned long long>(directoryClass)) + ")";
}

}  // namespace Quaybell

// Takes from the node and the shared defaults the two facts the rules need, so
// directoryClassForURL itself can be called with other values for them.
QBDirectoryClass _QBGetDirectoryClassForNode(const FSNode* node) {
  if (!node) return kQBDirectoryClassOther;
  return Quaybell::directoryClassForURL(node->URL(), node->isOnLocalVolume(),
                                        __QBDefaultsGetSharedInstance()->isOrvaneInternal());
}
