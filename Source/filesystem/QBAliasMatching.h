// QBAliasMatching.h — the engine's side of alias matching: the comparison
// behind alias units of the database, which asks whether a stored bookmark
// still refers to a node.
#pragma once

#include "Quaybell/filesystem/QBAliasMatching.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Kelvane/KRString.h"

class FSNodePropertyProviding;

namespace Quaybell {

// Whether the bookmark data still refers to the node, from the node's facts
// (read through its cache) and the values the bookmark records. A volume
// identifier or inode number of 0 means none given. In order:
// 1. the node's volume identifier must be readable and equal the given one;
// 2. the node's creation date, file identifier and name must be readable;
// 3. the bookmark's recorded name, file identifier and creation date must be
//    readable (for the path form: the name of its path, no identifier, no
//    date). What cannot be read answers NO, never "still refers";
// 4. a recorded identifier that is not 0 and equals the node's, with creation
//    dates equal in whole seconds, answers whether the given volume (else
//    the bookmark's volume, which resolves the data) is the node's;
// 5. otherwise the names must be equal ignoring ASCII case, and
// 6. the recorded path (trailing "/" removed) must equal the node's canonical
//    path, or, when an inode number is given and the creation dates agree,
//    the node's inode number must be it. A bookmark that records no path
//    answers NO.
bool aliasDataStillRefersToNode(KRDataRef bookmark, uint64_t volumeIdentifier, uint64_t inodeNumber,
                                const FSNodePropertyProviding& node);
// The same over length bytes of bookmark data in place (an alias unit): a data
// object over them is made only when a reader that needs one is asked, so
// the in-place answer (a recorded identity that matches, volume given)
// allocates nothing. The bytes must stay unchanged for the call.
bool aliasBytesStillReferToNode(const uint8_t* bookmark, size_t length, uint64_t volumeIdentifier,
                                uint64_t inodeNumber, const FSNodePropertyProviding& node);

// The keys under which an index of bookmarks files one: a bookmark can refer
// to a node (AliasNodeFacts::referredToBy) only when its recorded file
// identifier is the node's (and not 0) or its recorded name is the node's
// ignoring ASCII case, so a look-up need ask only the bookmarks filed under
// the node's identifier or name key. The name key is a case-blind hash:
// bookmarks of other names may share it, never one of the same name.
struct AliasIndexKeys {
  uint64_t fileIdentifier = 0;  // 0: none recorded
  uint64_t nameKey = 0;
};
uint64_t aliasNameKey(std::string_view name) noexcept;
// The keys of length bytes of bookmark data; false when the bookmark records
// no identity that can be read (it refers to no node).
bool aliasBytesIndexKeys(const uint8_t* bookmark, size_t length, AliasIndexKeys* out);

// A node's facts read once, for asking of many bookmarks whether they still
// refer to it: a search over every alias of a table reads the node's volume,
// creation date, file identifier and name once, and its canonical path only
// when a recorded name is the node's, not once per alias. Each answer is
// aliasBytesStillReferToNode's for the node (the node's reads are cached, so
// reading them ahead changes nothing); a bookmark whose identity is read in
// place and names another item is refused without allocating. The node must
// outlive the facts.
class AliasNodeFacts {
 public:
  explicit AliasNodeFacts(const FSNodePropertyProviding& node);
  bool referredToBy(const uint8_t* bookmark, size_t length, uint64_t volumeIdentifier, uint64_t inodeNumber) const;
  // The node's keys in an index of bookmarks (aliasBytesIndexKeys); false
  // when its facts cannot be read, and then no bookmark refers to it.
  bool indexKeys(struct AliasIndexKeys* out) const;

 private:
  const FSNodePropertyProviding& node_;
  bool readable_ = false;
  uint64_t volume_ = 0;
  uint64_t identifier_ = 0;
  double creation_ = 0;
  kr::Ref<KRStringRef> name_;
};

}  // namespace Quaybell
