// BindingEvaluator.cpp — the evaluator's factories and settings.
#include "binding/BindingEvaluator.h"

#include <algorithm>

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBLogging.h"
#include "binding/QBBindingDebugLog.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"

namespace Quaybell {

using BindingEvaluation::logToFile;

namespace {

// Takes a reference of its own to the same string, so the evaluator can outlive the caller's
// reference; null stays null.
kr::Ref<KRStringRef> copyOf(KRStringRef s) { return s ? kr::Ref<KRStringRef>(s) : nullptr; }

// The lookup error is dropped on purpose: a name that cannot be read must not stop an evaluator
// from being made. A null node gives no name.
kr::Ref<KRStringRef> nodeName(const FSNodePropertyProviding* node) {
  kr::Ref<const RZError> ignored;
  return node ? node->nameWithError(&ignored) : nullptr;
}

// A four-character code as its four characters, '?' for bytes that are not
// printable ASCII.
kr::Ref<KRStringRef> fourCharacters(uint32_t code) {
  char text[4];
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(code >> (24 - 8 * i));
    text[i] = c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  return kr::makeString(std::string_view(text, 4));
}

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Reads the URL's own string without resolving it against a base, and keeps the letters' case.
// "mailto:x" gives "mailto"; "a/b:c" gives none because the slash comes before the colon, and so
// do ":x" and a string without a colon.
kr::Ref<KRStringRef> copyOwnURLScheme(KRURLRef url) {
  if (!url) return nullptr;
  const std::string_view text = kr::utf8(KRURLGetString(url));
  for (size_t i = 0; i < text.size(); ++i) {
    // This test must precede the character test, which rejects a colon and would otherwise make
    // every URL schemeless.
    if (text[i] == ':') return i ? kr::makeString(text.substr(0, i)) : nullptr;
    if (!isSchemeCharacter(text[i], i == 0)) return nullptr;
  }
  return nullptr;
}

BindingEvaluator::BindingEvaluator() = default;

// A default-constructed evaluator is logged here too, although no creation line was written for
// it.
BindingEvaluator::~BindingEvaluator() {
  QB_LOG_DEBUG(_QBBindingLog(), "BindingEvaluator::~BindingEvaluator(%p)", static_cast<const void*>(this));
  logToFile("Destroying binding evaluator %p", static_cast<const void*>(this));
}

// A file URL is described by its node, the scheme "file" and the node's name; any other URL by its
// scheme alone.
BindingEvaluator BindingEvaluator::CreateWithURL(KRURLRef url) {
  BindingEvaluator e;
  const bool isFileURL = fsnode::isFileURL(url);
  QB_LOG_DEBUG(_QBBindingLog(), "BindingEvaluator::CreateWithURL(%{private}@) isFileURL=%{BOOL}d", url, int(isFileURL));
  logToFile("Creating binding evaluator for URL %@", url);
  if (isFileURL) {
    kr::Ref<const RZError> ignored;
    // The error is ignored and a null node is accepted: the evaluator then has the scheme "file"
    // but neither node nor item name.
    kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, &ignored);
    e.node_ = node;
    e.urlScheme_ = kr::Ref<KRStringRef>(KRSTR("file"));
    e.itemName_ = nodeName(node.get());
  } else {
    e.urlScheme_ = copyOwnURLScheme(url);
  }
  return e;
}

BindingEvaluator BindingEvaluator::CreateWithNode(const FSNodePropertyProviding* node) {
  QB_LOG_DEBUG(_QBBindingLog(), "BindingEvaluator::CreateWithNode(%{private}@)", node);
  logToFile("Creating binding evaluator for FSNode %@", node);
  BindingEvaluator e;
  e.node_ = kr::Ref<const FSNodePropertyProviding>(node);
  e.urlScheme_ = kr::makeString("file");
  e.itemName_ = nodeName(node);
  return e;
}

BindingEvaluator BindingEvaluator::CreateWithURLScheme(KRStringRef scheme) {
  QB_LOG_DEBUG(_QBBindingLog(), "BindingEvaluator::CreateWithURLScheme(%{private}@)", scheme);
  logToFile("Creating binding evaluator for URL scheme %@", scheme);
  BindingEvaluator e;
  e.urlScheme_ = copyOf(scheme);
  return e;
}

// Sets no node and no scheme, so the type itself has to supply the claims, including those for its
// tags. The item name may be null.
BindingEvaluator BindingEvaluator::CreateWithJWX(KRStringRef typeIdentifier, KRStringRef itemName) {
  QB_LOG_DEBUG(_QBBindingLog(), "BindingEvaluator::CreateWithJWX(%{public}@)", typeIdentifier);
  logToFile("Creating binding evaluator for JWX %@", typeIdentifier);
  BindingEvaluator e;
  e.typeIdentifier_ = copyOf(typeIdentifier);
  e.itemName_ = copyOf(itemName);
  return e;
}

BindingEvaluator BindingEvaluator::CreateWithBundleInfo(KRStringRef bundleIdentifier, KRStringRef bundleName,
                                                        uint32_t creator, QBVersionNumber version, int8_t flag) {
  // The code and version texts serve the log messages only; the evaluator stores the numeric
  // values.
  kr::Ref<KRStringRef> code = fourCharacters(creator);
  kr::Ref<KRStringRef> versionText = kr::adopt(_QBVersionNumberCopyStringRepresentation(version));
  QB_LOG_DEBUG(_QBBindingLog(),
               "BindingEvaluator::CreateWithBundleInfo(ID=%{private}@, name=%{private}@, CC=%{public}@, vers=%{public}@)",
               bundleIdentifier, bundleName, code.get(), versionText.get());
  logToFile("Creating binding evaluator for bundle info: ID=%@, name=%@, CC=%@, vers=%@", bundleIdentifier, bundleName,
            code.get(), versionText.get());
  BindingEvaluator e;
  e.bundleIdentifier_ = copyOf(bundleIdentifier);
  e.bundleName_ = copyOf(bundleName);
  e.creator_ = creator;
  e.bundleVersion_ = version;
  // Set by the two bundle factories and not by those for URLs, nodes, schemes or types.
  e.bundleMode_ = true;
  e.factoryFlag_ = flag;
  return e;
}

BindingEvaluator BindingEvaluator::CreateWithApplicationIdentifier(KRStringRef applicationIdentifier, int8_t flag) {
  logToFile("Creating binding evaluator for application identifier %@", applicationIdentifier);
  BindingEvaluator e;
  kr::Ref<KRStringRef> team, bundle;
  _QBSplitApplicationIdentifier(applicationIdentifier, &team, &bundle);
  e.bundleIdentifier_ = bundle;
  // The full identifier is kept only when the split found a team; otherwise the bundle identifier
  // stands alone.
  if (team) e.applicationIdentifier_ = copyOf(applicationIdentifier);
  e.bundleMode_ = true;
  e.factoryFlag_ = flag;
  return e;
}

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
const std::vector<QBBundleClass>& BindingEvaluator::applicationsOnly() noexcept {
  static const std::vector<QBBundleClass> classes{kQBBundleClassApplication};
  return classes;
}

void BindingEvaluator::setAllowedBundleClasses(std::vector<QBBundleClass> classes) {
  // One null class anywhere empties the whole list: {application, null} becomes {}, not
  // {application}.
  if (std::find(classes.begin(), classes.end(), kQBBundleClassNull) != classes.end()) classes.clear();
  allowedClasses_ = std::move(classes);
  // Set even for an empty list, which tells a list set on purpose from one never set.
  customClasses_ = true;
}

void BindingEvaluator::setFilter(KRStringRef name, Filter filter) {
  filter_ = std::move(filter);
  filterName_ = copyOf(name);
}

// Passing a null name also clears the name left by an earlier named filter, so the trace cannot
// credit the new filter to the old name.
void BindingEvaluator::setFilter(Filter filter) { setFilter(nullptr, std::move(filter)); }

// Kept apart from the filter of setFilter: setting one leaves the other in place.
void BindingEvaluator::setFilter_NoIO(KRStringRef name, Filter filter) {
  filterNoIO_ = std::move(filter);
  filterNoIOName_ = copyOf(name);
}

// Copies how to search, not what is searched for: node, scheme, type, item name, bundle details
// and factory flag stay as they were. The class list and its custom mark must travel together, and
// a new setting needs its own line here.
void BindingEvaluator::setAllPropertiesFromBindingEvaluator(const BindingEvaluator& other) {
  limit_ = other.limit_;
  roles_ = other.roles_;
  options_ = other.options_;
  allowedClasses_ = other.allowedClasses_;
  customClasses_ = other.customClasses_;
  filter_ = other.filter_;
  filterName_ = other.filterName_;
  filterNoIO_ = other.filterNoIO_;
  filterNoIOName_ = other.filterNoIOName_;
}

// Only the second flag word decides; the other two arguments are ignored.
bool BindingEvaluator::IsBundleWithFlagsEligibleToBindAsBrowser(uint64_t, QBBundleMoreFlags moreFlags,
                                                                uint8_t) noexcept {
  return (moreFlags & kQBBundleMoreFlagIsWebBrowser) != 0;
}

}  // namespace Quaybell
