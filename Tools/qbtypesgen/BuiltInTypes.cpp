/*
 * Builds an Info dictionary of exported type declarations by joining hand-written ones with a
 * database of MIME types, and serialises dictionaries as binary property lists. Control passes
 * from makeBuiltInTypes to Maker::run, which reads the hand-written list, gives each MIME type a
 * declaration, works out what it conforms to, and then writes tags and sequence into the output.
 * The steps share one vector of declarations and several maps holding indices into it, so each
 * relies on the ones before. A failing step sets the caller's error text and ends the run before
 * the output is filled.
 */
#include "BuiltInTypes.h"

#include "WellKnownMIMETypes.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <set>

namespace qbtypesgen {

namespace {

// Lower case and ending in a dot: identifiers are looked up in lower case, and
// identifierForMIMEType starts its component check right after this text.
constexpr std::string_view kIdentifierPrefix = "com.orvane.quaybell.mime.";
constexpr const char* kData = "public.data";
constexpr const char* kMIMEClass = "public.mime-type";
constexpr const char* kExtensionClass = "public.filename-extension";

// Folds ASCII letters and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 sequences stay intact.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }
bool isArray(KRTypeRef value) { return value && KRGetTypeID(value) == KRArrayGetTypeID(); }
bool isDictionary(KRTypeRef value) { return value && KRGetTypeID(value) == KRDictionaryGetTypeID(); }

KRTypeRef valueOf(KRDictionaryRef dictionary, const char* key) {
  return KRDictionaryGetValue(dictionary, kr::makeString(key).get());
}

// A declaration value that is one string or an array of them, as texts.
std::vector<std::string> texts(KRTypeRef value) {
  // Null or a value of another kind gives an empty list, and array elements that are not strings
  // are skipped rather than reported.
  std::vector<std::string> out;
  if (isString(value)) out.emplace_back(kr::utf8(static_cast<KRStringRef>(value)));
  if (isArray(value))
    for (KRIndex i = 0, n = KRArrayGetCount(static_cast<KRArrayRef>(value)); i < n; ++i)
      if (KRTypeRef element = KRArrayGetValueAtIndex(static_cast<KRArrayRef>(value), i); isString(element))
        out.emplace_back(kr::utf8(static_cast<KRStringRef>(element)));
  return out;
}

kr::Ref<KRMutableArrayRef> stringArray(const std::vector<std::string>& values) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& value : values) KRArrayAppendValue(array.get(), kr::makeString(value).get());
  return array;
}

kr::Ref<KRMutableDictionaryRef> mutableDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// Compares keys exactly, so callers fold the case first where it matters. The first matching row
// wins; no match gives an empty view, which parentsOf takes as "no base".
std::string_view rowFor(std::span<const MIMETypeRow> rows, std::string_view key) {
  for (const MIMETypeRow& row : rows)
    if (row.key == key) return row.identifier;
  return {};
}

// Appends the values that the list lacks, ignoring case.
void appendNew(std::vector<std::string>& list, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    // Checks against the growing list, so duplicates within the new values collapse too: adding
    // "JPG" and "jpg" to an empty list leaves "JPG". Existing entries keep their place and
    // spelling.
    const std::string folded = lower(value);
    if (std::none_of(list.begin(), list.end(), [&](const std::string& have) { return lower(have) == folded; }))
      list.push_back(value);
  }
}

// The extensions of a type's simple globs, in the database's order.
std::vector<std::string> extensionsOf(const MIMEType& type) {
  std::vector<std::string> out;
  for (const MIMEGlob& glob : type.globs) {
    // Needs at least one character after "*.", so "*.gz" passes while "*." and "README" do not.
    if (glob.pattern.size() < 3 || glob.pattern.compare(0, 2, "*.") != 0) continue;
    const std::string extension = glob.pattern.substr(2);
    // What follows the first "*." may hold dots but no wildcard: "*.tar.gz" gives "tar.gz", while
    // "*.so.*" is dropped.
    if (extension.find_first_of("*?[]") != std::string::npos) continue;
    // Extensions are compared without case here, so a case-sensitive "*.C" would otherwise claim
    // "c" as well.
    if (glob.caseSensitive && extension != lower(extension)) continue;
    appendNew(out, {extension});
  }
  return out;
}

// "Image/PNG" gives "image"; a name without a slash comes back whole, because substr then takes
// everything.
std::string mediaTypeOf(std::string_view mimeType) { return lower(mimeType.substr(0, mimeType.find('/'))); }

bool isRegularFileType(std::string_view mimeType) {
  const std::string media = mediaTypeOf(mimeType);
  return media != "inode" && media != "x-content";
}

// One declaration being made: hand-written (its dictionary kept) or
// generated from one MIME type.
struct Declaration {
  // Serves as the key in byIdentifier_, so it has to be folded before it is stored.
  std::string identifier;  // lower-case
  // Holds a copy for a hand-written declaration and starts empty for a generated one, whose keys
  // run writes at the end.
  kr::Ref<KRMutableDictionaryRef> dictionary;
  std::vector<std::string> parents;  // lower-case
  std::vector<std::string> mimeTypes, extensions;
  std::string description;
  std::map<std::string, std::string> translations;
  // Also set on a hand-written declaration that the well-known table matches; null means that no
  // MIME type adds to it. Points into the caller's vector, which must outlive the Maker and not
  // change meanwhile.
  const MIMEType* source = nullptr;  // the MIME type of a generated one
  bool handWritten = false;
};

class Maker {
 public:
  Maker(const std::vector<MIMEType>& types, std::string& error) : types_(types), error_(error) {}

  bool run(KRDictionaryRef handWritten, BuiltInTypes& out) {
    KRTypeRef list = valueOf(handWritten, "JWExportedTypeDeclarations");
    if (!isArray(list) || KRArrayGetCount(static_cast<KRArrayRef>(list)) == 0)
      return fail("the hand-written Info dictionary declares no types");
    // The sequence matters: chooseIdentifiers needs the maps filled by the first two steps,
    // parents need a declaration for every MIME type, and the last check reads the ancestors that
    // mergeAndGenerate computes.
    if (!readHandWritten(static_cast<KRArrayRef>(list)) || !indexTypes() || !chooseIdentifiers() ||
        !checkTables() || !mergeAndGenerate() || !checkFilesAreData())
      return false;
    kr::Ref<KRMutableArrayRef> declarations = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (size_t index : order()) {
      Declaration& d = declarations_[index];
      // Tags can change on both kinds of declaration, but the other keys are written for generated
      // ones alone, so hand-written text and conformances stay as they were.
      writeTags(d);
      if (!d.handWritten) {
        KRDictionarySetValue(d.dictionary.get(), kr::makeString("JWTypeIdentifier").get(),
                             kr::makeString(d.identifier).get());
        KRDictionarySetValue(d.dictionary.get(), kr::makeString("JWTypeDescription").get(),
                             kr::makeString(d.description).get());
        if (!d.parents.empty())
          KRDictionarySetValue(d.dictionary.get(), kr::makeString("JWTypeConformsTo").get(), stringArray(d.parents).get());
      }
      KRArrayAppendValue(declarations.get(), d.dictionary.get());
      // The description is the key of its translations, so without one there is nothing to file
      // them under. When two declarations share a description, emplace keeps the translation of
      // the first one in output order.
      if (d.description.empty()) continue;
      for (const auto& [language, text] : d.translations)
        if (!text.empty()) out.strings[language].emplace(d.description, text);
    }
    // Starting from a copy carries over the other keys of the hand-written Info dictionary; just
    // the declaration list is replaced.
    kr::Ref<KRMutableDictionaryRef> info = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, handWritten));
    KRDictionarySetValue(info.get(), kr::makeString("JWExportedTypeDeclarations").get(), declarations.get());
    out.info = kr::Ref<KRDictionaryRef>(info.get());
    return true;
  }

 private:
  // Returns false so that a step can report and stop in one statement.
  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  bool readHandWritten(KRArrayRef list) {
    for (KRIndex i = 0, n = KRArrayGetCount(list); i < n; ++i) {
      KRTypeRef element = KRArrayGetValueAtIndex(list, i);
      if (!isDictionary(element)) return fail("a hand-written declaration is not a dictionary");
      KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(element);
      KRTypeRef identifier = valueOf(dictionary, "JWTypeIdentifier");
      if (!isString(identifier)) return fail("a hand-written declaration has no identifier");
      Declaration d;
      d.identifier = lower(kr::utf8(static_cast<KRStringRef>(identifier)));
      // A mutable copy, because writeTags later sets a key on it and the caller's dictionary must
      // not change.
      d.dictionary = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, dictionary));
      d.handWritten = true;
      for (const std::string& parent : texts(valueOf(dictionary, "JWTypeConformsTo"))) d.parents.push_back(lower(parent));
      if (KRTypeRef tags = valueOf(dictionary, "JWTypeTagSpecification"); isDictionary(tags)) {
        d.mimeTypes = texts(valueOf(static_cast<KRDictionaryRef>(tags), kMIMEClass));
        d.extensions = texts(valueOf(static_cast<KRDictionaryRef>(tags), kExtensionClass));
      }
      if (KRTypeRef description = valueOf(dictionary, "JWTypeDescription"); isString(description))
        d.description = std::string(kr::utf8(static_cast<KRStringRef>(description)));
      // The current size is the index that the push_back below will give this declaration, so the
      // two must stay together. The identifier is already folded, hence two spellings that differ
      // just in case count as declared twice.
      if (!byIdentifier_.emplace(d.identifier, declarations_.size()).second)
        return fail("the hand-written types declare " + d.identifier + " twice");
      declarations_.push_back(std::move(d));
    }
    return true;
  }

  // Each MIME type and alias (lower-case) → its type's index.
  bool indexTypes() {
    // Names go in before aliases, and emplace keeps the first entry. A type's own name therefore
    // beats another type's alias with the same text.
    for (size_t i = 0; i < types_.size(); ++i) byName_.emplace(lower(types_[i].name), i);
    for (size_t i = 0; i < types_.size(); ++i)
      for (const std::string& alias : types_[i].aliases) byName_.emplace(lower(alias), i);
    return true;
  }

  // Accepts a name or an alias in either case; an unknown one gives nullopt, which callers treat
  // as a type to skip.
  std::optional<size_t> typeNamed(std::string_view name) const {
    const auto found = byName_.find(lower(name));
    return found == byName_.end() ? std::nullopt : std::optional<size_t>(found->second);
  }

  // Each MIME type's declaration: a hand-written well-known one or its own.
  bool chooseIdentifiers() {
    // SIZE_MAX marks a MIME type without a declaration yet. After this method succeeds none is
    // left, so later steps index with these values unchecked.
    declarationOf_.assign(types_.size(), SIZE_MAX);
    for (const MIMETypeRow& row : wellKnownMIMETypes()) {
      const std::optional<size_t> type = typeNamed(row.key);
      if (!type) continue;  // not in this machine's database
      // The table's identifier is looked up as written, so it must be in lower case to match.
      const auto declared = byIdentifier_.find(std::string(row.identifier));
      if (declared == byIdentifier_.end())
        return fail("the table maps " + std::string(row.key) + " to " + std::string(row.identifier) +
                    ", which the hand-written types do not declare");
      // Two rows may reach the same type, one by name and one by alias, as long as both give the
      // same identifier.
      if (declarationOf_[*type] != SIZE_MAX && declarationOf_[*type] != declared->second)
        return fail("the table maps " + types_[*type].name + " to two identifiers");
      // A declaration has a single source pointer, so two different MIME types cannot share one;
      // the second would replace the first.
      for (size_t other = 0; other < types_.size(); ++other)
        if (other != *type && declarationOf_[other] == declared->second)
          return fail("the table maps " + types_[other].name + " and " + types_[*type].name + " to " +
                      std::string(row.identifier));
      declarationOf_[*type] = declared->second;
      // This link makes a hand-written declaration receive the MIME type's tags and come under
      // checkFilesAreData.
      declarations_[declared->second].source = &types_[*type];
    }
    for (size_t i = 0; i < types_.size(); ++i) {
      if (declarationOf_[i] != SIZE_MAX) continue;
      const std::string identifier = identifierForMIMEType(types_[i].name);
      if (identifier.empty()) return fail("no identifier can be made for the MIME type " + types_[i].name);
      // Different names can make the same identifier, since both "/" and "." become a dot: "a/b.c"
      // and "a.b/c" both end in "a.b.c". Failing here keeps the map one to one.
      if (!byIdentifier_.emplace(identifier, declarations_.size()).second)
        return fail("the MIME type " + types_[i].name + " makes the identifier " + identifier + ", already taken");
      Declaration d;
      d.identifier = identifier;
      d.dictionary = mutableDictionary();
      d.source = &types_[i];
      // Falls back to the name, so a generated declaration has a description even when the
      // database gives no comment.
      d.description = types_[i].comment.empty() ? types_[i].name : types_[i].comment;
      declarationOf_[i] = declarations_.size();
      declarations_.push_back(std::move(d));
    }
    return true;
  }

  // parentsOf adds these bases without looking them up, so a misspelt row is caught here even if
  // no MIME type in this database would use it.
  bool checkTables() {
    for (auto rows : {mediaTypeBases(), genericIconBases()})
      for (const MIMETypeRow& row : rows)
        if (!byIdentifier_.count(std::string(row.identifier)))
          return fail("the base " + std::string(row.identifier) + " of " + std::string(row.key) +
                      " is not a hand-written type");
    return true;
  }

  // Every identifier that the declaration conforms to, itself excluded; a
  // conformance back to a declaration being worked out is not followed.
  const std::set<std::string>& ancestors(size_t index) {
    // Depth-first search with a cached result per declaration; state 2 means that the set is final
    // and can be returned at once.
    if (state_[index] == 2) return ancestors_[index];
    // Must be set before parentsOf is called, which may come back here through implies; the mark
    // is what stops endless recursion on a cycle.
    state_[index] = 1;
    std::set<std::string> found;
    for (const std::string& parent : parentsOf(index)) {
      // The parent's own identifier counts even when nothing here declares it, as can happen with
      // a system type; there is just nothing further to follow.
      found.insert(parent);
      const auto declared = byIdentifier_.find(parent);
      if (declared == byIdentifier_.end() || state_[declared->second] == 1) continue;
      const std::set<std::string>& further = ancestors(declared->second);
      found.insert(further.begin(), further.end());
    }
    // A cycle can bring the declaration's own name back. If a conforms to b and b to a, starting
    // at a gives b the set {a}, and a collects {b, a}, from which a is removed.
    found.erase(declarations_[index].identifier);
    ancestors_[index] = std::move(found);
    state_[index] = 2;
    return ancestors_[index];
  }

  // Tells whether conforming to these parents already brings in the identifier, directly or
  // through their ancestors. May compute those ancestors on the way, so state_ must be sized
  // first.
  bool implies(const std::vector<std::string>& parents, const std::string& identifier) {
    for (const std::string& parent : parents) {
      if (parent == identifier) return true;
      const auto declared = byIdentifier_.find(parent);
      if (declared != byIdentifier_.end() && state_[declared->second] != 1 &&
          ancestors(declared->second).count(identifier))
        return true;
    }
    return false;
  }

  // The parents of a generated declaration, worked out on first use.
  const std::vector<std::string>& parentsOf(size_t index) {
    // This reference, and the one returned, stay valid because no declaration is added once
    // parents are being worked out.
    Declaration& d = declarations_[index];
    if (d.handWritten || parentsMade_.count(index)) return d.parents;
    // Marked before the work starts; hand-written declarations return above and keep the parents
    // they were written with.
    parentsMade_.insert(index);
    std::vector<std::string> parents;
    // Drops an empty identifier, the declaration itself and whatever the parents so far imply.
    // Earlier parents are not removed again, so the calls below run from the most specific source
    // to the most general.
    const auto add = [&](std::string_view identifier) {
      const std::string id(identifier);
      if (id.empty() || id == d.identifier || implies(parents, id)) return;
      parents.push_back(id);
    };
    const MIMEType& type = *d.source;
    // A parent being worked out lies on the path here: it would close a cycle.
    for (const std::string& parent : type.parents)
      if (const std::optional<size_t> found = typeNamed(parent); found && state_[declarationOf_[*found]] != 1)
        add(declarations_[declarationOf_[*found]].identifier);
    add(rowFor(mediaTypeBases(), mediaTypeOf(type.name)));
    add(rowFor(genericIconBases(), type.genericIcon));
    // Comes last, so public.data is added directly only when no earlier parent leads to it.
    // Directories, devices and the like, under "inode", and "x-content" types do not get it.
    if (isRegularFileType(type.name)) add(kData);
    d.parents = std::move(parents);
    return d.parents;
  }

  bool mergeAndGenerate() {
    for (size_t i = 0; i < types_.size(); ++i) {
      Declaration& d = declarations_[declarationOf_[i]];
      // The canonical name goes before the aliases, and both go after tags that a hand-written
      // declaration already has.
      std::vector<std::string> mimeTypes{types_[i].name};
      mimeTypes.insert(mimeTypes.end(), types_[i].aliases.begin(), types_[i].aliases.end());
      appendNew(d.mimeTypes, mimeTypes);
      appendNew(d.extensions, extensionsOf(types_[i]));
      d.translations = types_[i].translations;
    }
    // Sized once all declarations exist. ancestors returns references into this vector during
    // recursion, so it must not grow afterwards.
    ancestors_.assign(declarations_.size(), {});
    state_.assign(declarations_.size(), 0);
    // Visits every declaration so that parents and ancestor sets are complete before run writes
    // them out.
    for (size_t i = 0; i < declarations_.size(); ++i) (void)ancestors(i);
    return true;
  }

  bool checkFilesAreData() {
    for (size_t i = 0; i < declarations_.size(); ++i) {
      const Declaration& d = declarations_[i];
      // Generated declarations get public.data in parentsOf, whereas hand-written parents are left
      // untouched and so have to be checked. One without a MIME type is not tested.
      if (d.handWritten && d.source && isRegularFileType(d.source->name) && d.identifier != kData &&
          !ancestors(i).count(kData))
        return fail(d.identifier + " stands for the MIME type " + d.source->name +
                    " of files but does not conform to public.data");
    }
    return true;
  }

  // The tags of a declaration that a MIME type adds to or makes.
  void writeTags(Declaration& d) {
    // A hand-written declaration that no MIME type adds to keeps its tag specification exactly as
    // it was.
    if (!d.source || (d.mimeTypes.empty() && d.extensions.empty())) return;
    KRTypeRef existing = valueOf(d.dictionary.get(), "JWTypeTagSpecification");
    kr::Ref<KRMutableDictionaryRef> tags =
        isDictionary(existing) ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(existing)))
                               : mutableDictionary();
    // Replaces the whole list; nothing is lost, since d.mimeTypes began with the hand-written
    // tags. Tag classes other than these two survive through the copy above, and an empty list
    // leaves its key alone.
    if (!d.mimeTypes.empty()) KRDictionarySetValue(tags.get(), kr::makeString(kMIMEClass).get(), stringArray(d.mimeTypes).get());
    if (!d.extensions.empty())
      KRDictionarySetValue(tags.get(), kr::makeString(kExtensionClass).get(), stringArray(d.extensions).get());
    KRDictionarySetValue(d.dictionary.get(), kr::makeString("JWTypeTagSpecification").get(), tags.get());
  }

  // The hand-written declarations as written, then the generated ones: a
  // type before another when its glob of an extension they share weighs
  // more, else by identifier.
  std::vector<size_t> order() {
    std::vector<size_t> out;
    std::vector<size_t> generated;
    // Indices are visited in ascending order, so hand-written declarations keep the sequence of
    // the original list.
    for (size_t i = 0; i < declarations_.size(); ++i) (declarations_[i].handWritten ? out : generated).push_back(i);
    // Maps a folded extension to the weight and index of each glob for it. Generated declarations
    // have a source, so it is read unchecked.
    std::map<std::string, std::vector<std::pair<int, size_t>>> byExtension;
    for (size_t index : generated)
      for (const MIMEGlob& glob : declarations_[index].source->globs)
        if (glob.pattern.size() > 2 && glob.pattern.compare(0, 2, "*.") == 0)
          byExtension[lower(glob.pattern.substr(2))].emplace_back(glob.weight, index);
    // These two maps form a graph for a topological sort. With "*.foo" at weight 80 in one type
    // and 50 in another, the first gets an edge to the second. Equal weights give no edge, and the
    // set keeps a pair that shares several extensions from being counted twice.
    std::map<size_t, std::set<size_t>> after;  // index → those that must come after it
    std::map<size_t, size_t> before;           // index → how many must come before it
    for (const auto& [extension, weighed] : byExtension)
      for (const auto& [weight, heavier] : weighed)
        for (const auto& [other, lighter] : weighed)
          if (weight > other && heavier != lighter && after[heavier].insert(lighter).second) ++before[lighter];
    const auto later = [&](size_t a, size_t b) { return declarations_[a].identifier > declarations_[b].identifier; };
    // priority_queue puts the greatest element on top, so the reversed comparison yields the
    // smallest identifier. That makes the output independent of the database's order where weights
    // do not decide.
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> ready(later);
    for (size_t index : generated)
      if (!before[index]) ready.push(index);
    std::set<size_t> placed;
    while (!ready.empty()) {
      const size_t index = ready.top();
      ready.pop();
      out.push_back(index);
      placed.insert(index);
      // Placing a type releases those that waited for it; one becomes ready when its last
      // predecessor is placed.
      for (size_t next : after[index])
        if (--before[next] == 0) ready.push(next);
    }
    // Weights that contradict each other leave a cycle: by identifier.
    std::vector<size_t> rest;
    for (size_t index : generated)
      if (!placed.count(index)) rest.push_back(index);
    // Swapping the arguments turns the descending comparison into an ascending sort.
    std::sort(rest.begin(), rest.end(), [&](size_t a, size_t b) { return later(b, a); });
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }

  const std::vector<MIMEType>& types_;
  std::string& error_;
  // Referred to by index elsewhere, so entries are appended and not removed or reordered; order
  // returns a sequence of indices instead of sorting this.
  std::vector<Declaration> declarations_;
  std::map<std::string, size_t> byIdentifier_;
  std::map<std::string, size_t> byName_;
  // From the index of a MIME type to the index of its declaration.
  std::vector<size_t> declarationOf_;
  // An entry is meaningful once state_ holds 2 for the same index.
  std::vector<std::set<std::string>> ancestors_;
  std::vector<int> state_;  // 0 not visited, 1 being worked out, 2 done
  std::set<size_t> parentsMade_;
};

}  // namespace

// "image/svg+xml" becomes the prefix plus "image.svg-plus-xml". Returns an empty string when no
// well-formed identifier results, which chooseIdentifiers reports as an error.
std::string identifierForMIMEType(std::string_view mimeType) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kIdentifierPrefix);
  for (const char raw : lower(mimeType)) {
    // Unsigned, so that a byte above 127 gives two nibbles from 0 to 15 and not a negative index
    // into kHex. An underscore, 0x5F, becomes "-x5f-".
    const auto c = static_cast<unsigned char>(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') out += char(c);
    else if (c == '/') out += '.';
    else if (c == '+') out += "-plus-";
    else out += std::string("-x") + kHex[c >> 4] + kHex[c & 15] + "-";
  }
  // Every component begins and ends with a letter or a digit.
  for (size_t start = kIdentifierPrefix.size(), end; start <= out.size(); start = end + 1) {
    end = std::min(out.find('.', start), out.size());
    if (end == start || out[start] == '-' || out[end - 1] == '-') return {};
  }
  return out;
}

bool makeBuiltInTypes(KRDictionaryRef handWritten, const std::vector<MIMEType>& mimeTypes, BuiltInTypes& out,
                      std::string& error) {
  // Cleared first, so a failed call does not leave the results of an earlier one.
  out = BuiltInTypes{};
  if (!handWritten) {
    error = "no hand-written Info dictionary";
    return false;
  }
  // The Maker lives for this one call and holds references to mimeTypes and error. The error text
  // is written on failure and not cleared on success.
  return Maker(mimeTypes, error).run(handWritten, out);
}

std::string binaryPropertyList(KRPropertyListRef list) {
  kr::Ref<KRDataRef> data =
      list ? kr::adopt(KRPropertyListCreateData(nullptr, list, kKRPropertyListBinaryFormat_v1_0, 0, nullptr)) : nullptr;
  // A null list and a failed serialisation both end here, so callers see an empty string for
  // either.
  if (!data) return {};
  // The length is passed explicitly because binary data can contain zero bytes, at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())), size_t(KRDataGetLength(data.get())));
}

// Makes a flat dictionary from each key to its text; an empty result means that serialisation
// failed.
std::string stringsFileData(const std::map<std::string, std::string>& entries) {
  kr::Ref<KRMutableDictionaryRef> dictionary = mutableDictionary();
  for (const auto& [key, value] : entries)
    KRDictionarySetValue(dictionary.get(), kr::makeString(key).get(), kr::makeString(value).get());
  return binaryPropertyList(reinterpret_cast<KRPropertyListRef>(dictionary.get()));
}

}  // namespace qbtypesgen
