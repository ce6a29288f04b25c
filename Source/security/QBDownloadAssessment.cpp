// The download assessment.
#include "security/QBDownloadAssessment.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBStrongBinding.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBNodeAttributes.h"
#include "Quaybell/tables/QBNodeTypeCodes.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "binding/BindingLookupFunctions.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "security/QBContentSniffing.h"
#include "security/QBSecuritySupport.h"

// Works out how risky a download or a file on disk is, and with it a content type, a corrected
// MIME type and a file name. Each call builds one Assessment, whose run() reads the inputs and
// passes them through fixed steps: facts of the file, type code, declared and sniffed MIME type,
// extension, file contents. The steps share a level, a risk type and a doubt flag, and later steps
// read what earlier ones left, so their order matters. The last step writes the outcome into a
// copy of the input dictionary. Callers come in with an options dictionary, or with a node whose
// name and codes stand in for one.
const KRStringRef kQBDownloadInitialDataKey = KRSTR("QBDownloadInitialDataKey");
const KRStringRef kQBDownloadMIMETypeKey = KRSTR("QBDownloadMIMETypeKey");
const KRStringRef kQBDownloadSourceURLKey = KRSTR("QBDownloadSourceURLKey");
const KRStringRef kQBDownloadDestinationURLKey = KRSTR("QBDownloadDestinationURLKey");
const KRStringRef kQBDownloadOpeningAppURL = KRSTR("QBDownloadOpeningAppURL");
const KRStringRef kQBDownloadSuggestedFilenameKey = KRSTR("QBDownloadSuggestedFilenameKey");
const KRStringRef kQBDownloadFileTypeCodeKey = KRSTR("QBDownloadFileTypeCodeKey");
const KRStringRef kQBDownloadFileCreatorCodeKey = KRSTR("QBDownloadFileCreatorCodeKey");
// Read from the caller's options by depressRisk after the assessment is finished; the assessment
// steps themselves do not look at it.
const KRStringRef kQBDownloadDepressRisk = KRSTR("QBDownloadDepressRisk");
// This key and the three below are written as results. The suggested file name key above serves
// both ways: it is read as input and overwritten with the name that output() settles on.
const KRStringRef kQBDownloadRiskLevelKey = KRSTR("QBDownloadRiskLevelKey");
const KRStringRef kQBDownloadRiskCategoryKey = KRSTR("QBDownloadRiskCategoryKey");
const KRStringRef kQBDownloadContentTypeKey = KRSTR("QBDownloadContentTypeKey");
const KRStringRef kQBDownloadCorrectedMIMETypeKey = KRSTR("QBDownloadCorrectedMIMETypeKey");

namespace Quaybell::security {

namespace {

using StringRef = kr::Ref<KRStringRef>;
using Identifiers = std::vector<StringRef>;

// Caps how many declared identifiers declaredAndSniffed tests against the sniffed ones. Entries
// past the cap drop out of the list as soon as an earlier one passes, because the filtered list
// replaces the whole.
constexpr size_t kDeclaredIdentifierFilterLimit = 10;
// The numeric twin of the text test in codeOrNone, for codes read straight from a node.
constexpr uint32_t kUnknownCode = 0x3F3F3F3F;  // "????"

// A null string equals nothing, not even an empty text, so callers can pass a missing value
// without a test of their own.
bool same(KRStringRef a, std::string_view b) { return a && kr::utf8(a) == b; }
bool sameWithoutCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts keep bytes above 0x7F from reaching std::tolower as negative values, which it does not
  // allow.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
// A four-character code text; "????" counts as none.
StringRef codeOrNone(KRStringRef code) {
  if (!code || kr::utf8(code).empty() || kr::utf8(code) == "????") return nullptr;
  return StringRef(code);
}

// The file name of a URL: its last path component, or its host; no "/", ":"
// or NUL, no leading dots.
StringRef fileNameFromURL(KRURLRef url) {
  // Results of Copy and Create calls go through kr::adopt, while borrowed values are wrapped with
  // the plain Ref constructor; mixing the two up would unbalance the reference count.
  StringRef component = kr::adopt(KRURLCopyLastPathComponent(url));
  std::string name;
  if (component && !kr::utf8(component.get()).empty() && kr::utf8(component.get()) != "/") {
    name = kr::utf8(component.get());
  } else {
    StringRef host = kr::adopt(KRURLCopyHostName(url));
    // A URL without a usable path component is named after its host, but "localhost" says nothing
    // about the file and gives no name.
    if (!host || sameWithoutCase(kr::utf8(host.get()), "localhost")) return nullptr;
    name = kr::utf8(host.get());
  }
  std::string cleaned;
  // NUL bytes are dropped and separators become "-", so "..a:b" turns into "..a-b" here and into
  // "a-b" once the leading dots are cut below.
  for (char c : name) {
    if (c == '\0') continue;
    cleaned += (c == '/' || c == ':') ? '-' : c;
  }
  const size_t first = cleaned.find_first_not_of('.');
  // Nothing but dots, or nothing at all, is left: there is no name.
  if (first == std::string::npos) return nullptr;
  return kr::makeString(std::string_view(cleaned).substr(first));
}

// The text after the last dot of a suggested name, when that dot is neither
// its first nor its last character and no space follows it.
StringRef extensionOfSuggestedName(KRStringRef name) {
  const std::string_view text = kr::utf8(name);
  const size_t dot = text.rfind('.');
  // "a.tar.gz" gives "gz", while ".profile" and "name." give none.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return nullptr;
  const std::string_view after = text.substr(dot + 1);
  if (after.find(' ') != std::string_view::npos) return nullptr;
  return kr::makeString(after);
}

// The platform's path extension of a name.
StringRef platformExtension(KRStringRef name) {
  // The range starts as not found, so a range left untouched and an empty one both answer none.
  KRRange primary{kKRNotFound, 0};
  _KRGetPathExtensionRangesFromPathComponent(name, &primary, nullptr);
  if (primary.location == kKRNotFound || primary.length == 0) return nullptr;
  return kr::adopt(KRStringCreateWithSubstring(nullptr, name, primary));
}

// The name with "." and the extension appended; none when the name would end
// in a dot or hold a path separator.
StringRef appendingExtension(KRStringRef name, KRStringRef extension) {
  const std::string_view n = kr::utf8(name), e = kr::utf8(extension);
  if (n.empty() || e.empty() || n.find('/') != std::string_view::npos || e.find('/') != std::string_view::npos ||
      n.back() == '.' || e.back() == '.')
    return nullptr;
  // "report" and "pdf" give "report.pdf". On a none result output() keeps the name it had.
  std::string joined(n);
  joined += '.';
  joined += e;
  return kr::makeString(joined);
}

Identifiers arrayToIdentifiers(KRArrayRef array) {
  // A null array gives an empty list and elements that are not strings are skipped. The order is
  // kept, since extensionAndContentType takes the front entry as the first choice.
  Identifiers out;
  if (!array) return out;
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i)
    if (KRStringRef s = asString(KRArrayGetValueAtIndex(array, i))) out.emplace_back(s);
  return out;
}

bool conformsToAny(KRStringRef type, const Identifiers& parents) {
  // With no parents the answer is false.
  return std::any_of(parents.begin(), parents.end(), [&](const StringRef& p) { return JWTypeConformsTo(type, p.get()); });
}

// What the assessment reads of its input.
struct Inputs {
  // Reset to null by run() when it holds no bytes, so later steps need only a null test.
  kr::Ref<KRDataRef> initialData;
  // Holds the type without parameters once run() has cut it at the first semicolon.
  StringRef mimeType;
  kr::Ref<KRURLRef> sourceURL, destinationURL, openingAppURL;
  // nodeFacts replaces both codes with the file's own when it can read the file's attributes.
  StringRef fileName, typeCode, creatorCode;
};

// The state of a single assessment. The fields build up from step to step and are not reset, so an
// object serves one run() only. It keeps a reference to the policy, which must outlive it.
class Assessment {
 public:
  Assessment(QBContext* context, FSNode* node, FSNode* applicationNode, const RiskPolicy& policy)
      : context_(context), node_(node), applicationNode_(applicationNode), policy_(policy) {}

  // Runs the steps in order and returns the result dictionary, or null when readInputs rejects a
  // value of the wrong type.
  kr::Ref<KRMutableDictionaryRef> run(KRDictionaryRef dictionary);

 private:
  // The identifiers for a tag, narrowed by baseType_, so nodeFacts has to run first. A dynamic
  // identifier in front means the tag has no declared type, and the list is emptied so that
  // callers can read "empty" as "unknown".
  Identifiers identifiersForTag(KRStringRef tagClass, KRStringRef tag) const {
    if (!tag) return {};
    kr::Ref<KRArrayRef> array = kr::adopt(JWTypeCreateAllIdentifiersForTag(tagClass, tag, baseType_.get()));
    Identifiers ids = arrayToIdentifiers(array.get());
    if (!ids.empty() && JWTypeIsDynamic(ids.front().get())) ids.clear();
    return ids;
  }
  // Unlike identifiersForTag this lets a dynamic identifier through; extensionLevel therefore asks
  // JWTypeIsDeclared before it looks up the type's level.
  StringRef preferredIdentifier(KRStringRef tagClass, KRStringRef tag) const {
    if (!tag) return nullptr;
    return kr::adopt(JWTypeCreatePreferredIdentifierForTag(tagClass, tag, baseType_.get()));
  }
  // Challenges the shared level with one table entry. withSlot also hands over riskType_, and is
  // set only where the key is a type identifier; type codes and extensions pass false, since
  // riskType_ is later used as a type.
  QBRiskLevel challenge(const RiskLevelTable& table, KRStringRef key, bool withSlot) {
    return challengeRiskLevel(&level_, withSlot ? &riskType_ : nullptr, table, key);
  }

  bool readInputs(KRDictionaryRef dictionary);
  void nodeFacts();
  void bindingChecks(bool nodeDoubt);
  void typeCodeStep();
  void declaredAndSniffed();
  void extensionAndContentType();
  void sniffedFileContents();
  void extensionLevel();
  void output(KRMutableDictionaryRef result);

  // May be null, which means there is no database; nodeFacts then stops with doubt.
  QBContext* context_;
  kr::Ref<FSNode> node_;
  kr::Ref<FSNode> applicationNode_;
  const RiskPolicy& policy_;
  Inputs in_;

  // The running level, compared as an ordered number. The binding, contents and extension steps
  // are skipped once it lies above kQBRiskLevelContainsUnsafeExecutable.
  QBRiskLevel level_ = kQBRiskLevelUnknown;
  StringRef riskType_;
  // Has one effect, at the end of output(): a level of safe becomes unknown. Other levels are left
  // as they are.
  bool doubt_ = false;
  // The base type for tag lookups. nodeFacts narrows it to folder or package for a directory.
  StringRef baseType_{kJWTypeData};
  bool isDirectory_ = false;
  // Lets output() report a level that came from the bindings even when no step found a risk type.
  bool raisedByBinding_ = false;
  bool skipToSniffedContents_ = false;  // a folder: no MIME steps

  StringRef extension_;
  kr::Ref<KRURLRef> fileURL_;
  // Stays null when a "data" URL comes with a declared MIME type, which is then taken as given.
  kr::Ref<KRDataRef> dataToSniff_;
  // Starts as the sniffer's answer, but extensionAndContentType may replace it with the
  // extension's or the declared MIME type. What it holds at the end becomes correctedMIMEType_.
  StringRef sniffed_;  // S
  // candidates_ is a copy of either the declared or the sniffed list. extensionAndContentType
  // compares the lists to learn which one it came from.
  Identifiers declaredIds_, sniffedIds_, candidates_, extensionIds_;
  // authoritative_ says that the candidates come from sniffed content that overrules the
  // declaration. xml_ says that a declared XML type was examined and the answer taken over, which
  // keeps an agreeing extension from replacing it.
  bool binary_ = false, authoritative_ = false, xml_ = false;
  StringRef correctedMIMEType_;
  bool sniffedExtension_ = false;
};

// With a dictionary the inputs come from it alone; the node supplies name and codes only without
// one.
bool Assessment::readInputs(KRDictionaryRef dictionary) {
  if (dictionary) {
    KRTypeRef data = KRDictionaryGetValue(dictionary, kQBDownloadInitialDataKey);
    KRTypeRef mime = KRDictionaryGetValue(dictionary, kQBDownloadMIMETypeKey);
    KRTypeRef source = KRDictionaryGetValue(dictionary, kQBDownloadSourceURLKey);
    // Data, MIME type and source URL of the wrong type fail the whole assessment. The remaining
    // keys are treated as absent when their type is wrong.
    if ((data && !asData(data)) || (mime && !asString(mime)) || (source && !asURL(source))) return false;
    in_.initialData = kr::Ref<KRDataRef>(asData(data));
    in_.mimeType = StringRef(asString(mime));
    in_.sourceURL = kr::Ref<KRURLRef>(asURL(source));
    in_.destinationURL = kr::Ref<KRURLRef>(asURL(KRDictionaryGetValue(dictionary, kQBDownloadDestinationURLKey)));
    in_.openingAppURL = kr::Ref<KRURLRef>(asURL(KRDictionaryGetValue(dictionary, kQBDownloadOpeningAppURL)));
    in_.fileName = StringRef(asString(KRDictionaryGetValue(dictionary, kQBDownloadSuggestedFilenameKey)));
    in_.typeCode = codeOrNone(asString(KRDictionaryGetValue(dictionary, kQBDownloadFileTypeCodeKey)));
    in_.creatorCode = codeOrNone(asString(KRDictionaryGetValue(dictionary, kQBDownloadFileCreatorCodeKey)));
    return true;
  }
  if (!node_) return true;
  in_.fileName = node_->nameWithError(nullptr);
  if (in_.fileName && !node_->isDirectory()) {
    uint32_t type = 0, creator = 0;
    if (node_->getHFSType(&type, &creator, nullptr)) {
      if (type && type != kUnknownCode) in_.typeCode = kr::adopt(_QBCopyStringForOSType(type));
      if (creator && creator != kUnknownCode) in_.creatorCode = kr::adopt(_QBCopyStringForOSType(creator));
    }
  }
  return true;
}

void Assessment::nodeFacts() {
  // A pure download with no file behind it skips this step without any doubt.
  if (!node_ && !fileURL_) return;
  if (!context_) {
    // Without a database nothing can be said of the item itself.
    doubt_ = true;
    return;
  }
  // A node made here stays in node_, so extensionLevel later treats the download like an item on
  // disk and no longer ignores a conflicting extension.
  if (!node_) node_ = FSNode::nodeWithURL(fileURL_.get(), kFSNodeFlagCheckReachable, nullptr);
  // Without a node the form of the URL decides. The answer is still needed after the return below,
  // because sniffedFileContents does not sniff a directory by URL.
  isDirectory_ = node_ ? node_->isDirectory() : KRURLHasDirectoryPath(fileURL_.get());
  if (!node_) {
    doubt_ = true;
    return;
  }
  // Doubt about the item itself: it cannot be reached, or it is an alias file. A reachable
  // directory gives none.
  bool nodeDoubt;
  if (!node_->checkResourceIsReachableAndReturnError(nullptr)) nodeDoubt = true;
  else if (isDirectory_) nodeDoubt = false;
  else nodeDoubt = node_->isAliasFile();

  const void* names[] = {kQBItemContentType, kQBItemFileType, kQBItemFileCreator};
  kr::Ref<KRArrayRef> nameArray = kr::adopt(KRArrayCreate(nullptr, names, 3, &kKRTypeArrayCallBacks));
  KRDictionaryRef attributes = nullptr;
  if (_QBCopyNodeAttributes(context_, node_.get(), nameArray.get(), 0x400, &attributes) != 0 || !attributes) {
    doubt_ = true;
    return;
  }
  kr::Ref<KRDictionaryRef> held = kr::adopt(attributes);
  // The file's own codes replace those of the input, even when the file has none.
  in_.typeCode = codeOrNone(asString(KRDictionaryGetValue(attributes, kQBItemFileType)));
  in_.creatorCode = codeOrNone(asString(KRDictionaryGetValue(attributes, kQBItemFileCreator)));
  if (KRStringRef contentType = asString(KRDictionaryGetValue(attributes, kQBItemContentType))) {
    if (isDirectory_) {
      // Only a directory narrows the base type, and folder is tried before package.
      if (JWTypeConformsTo(contentType, kJWTypeFolder)) baseType_ = StringRef(kJWTypeFolder);
      else if (JWTypeConformsTo(contentType, kJWTypePackage)) baseType_ = StringRef(kJWTypePackage);
    }
    challenge(policy_.contentTypeRiskLevels, contentType, true);
  }
  // A plain folder has no type code or MIME type to weigh. It skips those steps and the binding
  // checks, but still goes through sniffedFileContents and extensionLevel.
  if (same(baseType_.get(), "public.folder")) {
    doubt_ = nodeDoubt;
    skipToSniffedContents_ = true;
    return;
  }
  // Both branches must set doubt_: bindingChecks starts from nodeDoubt and stores the sum itself.
  if (level_ <= kQBRiskLevelContainsUnsafeExecutable) {
    bindingChecks(nodeDoubt);
  } else {
    doubt_ = nodeDoubt;
  }
}

void Assessment::bindingChecks(bool nodeDoubt) {
  // Doubt is gathered in d and stored at the end; the one early return below sets doubt_ on its
  // own.
  bool d = nodeDoubt;
  // a. The bundle that will open the item.
  QBBundleID openingBundle = 0;
  const QBBundleData* openingData = nullptr;
  kr::Ref<FSNode> appNode = applicationNode_;
  // An application node given by the caller wins over the URL from the dictionary.
  if (!appNode && in_.openingAppURL) appNode = FSNode::nodeWithURL(in_.openingAppURL.get(), 0, nullptr);
  if (appNode && _QBBundleFindWithNode(context_, appNode.get(), &openingBundle, &openingData) != 0) {
    // A failed lookup clears both values, so the steps below go on as if no opening application
    // had been named.
    openingBundle = 0;
    openingData = nullptr;
  }
  // b. Its binding to the item, and whether it holds without parent-type claims.
  QBBinding b1;
  if (_QBGetBindingForNodeOrSchemeOrJWX(context_, node_.get(), nullptr, nullptr, openingBundle, kQBRolesAll, nullptr, 2,
                                        &b1) != 0) {
    b1 = QBBinding();
    d = true;
  } else {
    // Only the success of this second evaluation counts; b2 is not read.
    QBBinding b2;
    if (_QBGetBindingForNodeOrSchemeOrJWX(context_, node_.get(), nullptr, nullptr, openingBundle, kQBRolesAll, nullptr,
                                          0x102, &b2) != 0)
      d = true;
  }
  // The evaluation restricted to the opening bundle answers that bundle or
  // fails; an opening application that does not claim the item still opens
  // it, so it counts as the binding without a claim (the failure stays doubt).
  if (openingBundle && b1.bundle != openingBundle) {
    // A fresh binding drops whatever the evaluation left in b1, so step d sees a bundle without a
    // claim.
    b1 = QBBinding();
    b1.bundle = openingBundle;
    b1.bundleData = openingData;
  }
  // c. A strong binding to another application redirects the item.
  QBBinding strong;
  kr::Ref<FSNode> strongApp;
  // A strong binding to the bundle already found is no redirection. When no bundle was found, any
  // strong binding counts as one.
  if (Quaybell::CopyStrongBindingForNode(context_, node_.get(), 0, &strongApp, &strong, nullptr) &&
      !(b1.bundle && strong.bundle == b1.bundle)) {
    level_ = kQBRiskLevelHasRedirectedBinding;
    raisedByBinding_ = true;
  }
  // d. An application that opens the item without claiming it.
  if (level_ <= kQBRiskLevelMayContainUnsafeExecutable && b1.bundle && !b1.claim) {
    if (appMayTreatUnclaimedDocumentUnsafely(context_, b1.bundle, b1.bundleData, node_.get(), policy_)) {
      level_ = kQBRiskLevelUnsafeExecutable;
      raisedByBinding_ = true;
      doubt_ = true;
      // Leaves before the creator check, which could otherwise overwrite this level.
      return;
    }
    // The application neither claims the item nor is expected to execute it, which is reason for
    // doubt but not for a higher level.
    d = true;
  }
  // e. The creator code's application.
  if (level_ < kQBRiskLevelHasRedirectedBinding && in_.creatorCode) {
    QBBinding b3;
    // Evaluated with no opening bundle, to compare the item's usual application with the one in
    // b1; a different one only adds doubt.
    if (_QBGetBindingForNodeOrSchemeOrJWX(context_, node_.get(), nullptr, nullptr, 0, kQBRolesAll, nullptr, 2, &b3) == 0) {
      if (b3.bundle != b1.bundle) d = true;
    } else {
      // A custom icon file, named "Icon" plus a carriage return and carrying these two codes, gets
      // doubt in place of a redirection.
      const bool iconFile = same(in_.fileName.get(), "Icon\r") && same(in_.typeCode.get(), "icon") &&
                            same(in_.creatorCode.get(), "MACS");
      if (b1.bundle && !b1.claim && !iconFile) {
        level_ = kQBRiskLevelHasRedirectedBinding;
        raisedByBinding_ = true;
      } else {
        d = true;
      }
    }
  }
  doubt_ = d;
}

void Assessment::typeCodeStep() {
  if (!in_.typeCode) return;
  // The key is a type code and no type identifier, so riskType_ is not offered.
  const QBRiskLevel l1 = challenge(policy_.osTypeRiskLevels, in_.typeCode.get(), false);
  StringRef t = preferredIdentifier(kJWTagClassOSType, in_.typeCode.get());
  if (extension_) {
    StringRef e = preferredIdentifier(kJWTagClassFilenameExtension, extension_.get());
    // A type code and an extension must lead to the same type. If either leads to none, that
    // counts as disagreement too.
    if (!t || !e || !JWTypeEqual(t.get(), e.get())) doubt_ = true;
  }
  const QBRiskLevel l2 = t ? challenge(policy_.contentTypeRiskLevels, t.get(), true) : kQBRiskLevelUnknown;
  // Two nonzero answers, one for the code and one for its type, add doubt.
  if (l1 != 0 && l2 != 0) doubt_ = true;
}

void Assessment::declaredAndSniffed() {
  const bool dataScheme = [&] {
    if (!in_.sourceURL) return false;
    StringRef scheme = kr::adopt(KRURLCopyScheme(in_.sourceURL.get()));
    return scheme && sameWithoutCase(kr::utf8(scheme.get()), "data");
  }();
  // A "data" URL without a declared MIME type is still sniffed.
  if (!(in_.mimeType && dataScheme)) dataToSniff_ = in_.initialData;
  if (in_.mimeType) declaredIds_ = identifiersForTag(kJWTagClassMIMEType, in_.mimeType.get());
  if (!dataToSniff_) {
    candidates_ = declaredIds_;
    return;
  }
  const KRIndex length = KRDataGetLength(dataToSniff_.get());
  // One byte more than the content, left at zero: the sniffers expect that closing byte and treat
  // everything before it as the content.
  std::vector<uint8_t> buffer(static_cast<size_t>(length) + 1, 0);
  KRDataGetBytes(dataToSniff_.get(), KRRange{0, length}, buffer.data());
  const std::span<const uint8_t> bytes(buffer);
  // The closing zero is left out, or every buffer would count as binary. Form feed and bytes from
  // 0xA0 up pass as text; 0x80 to 0x9F do not, so 0x89 sets the flag and 0xE9 does not.
  binary_ = std::any_of(buffer.begin(), buffer.end() - 1, [](uint8_t c) {
    return !(c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c >= 0xA0);
  });

  // A view into the string in in_.mimeType, which must therefore stay unchanged until this method
  // returns.
  const std::string_view declared = in_.mimeType ? kr::utf8(in_.mimeType.get()) : std::string_view();
  KRStringRef s = nullptr;
  if (!in_.mimeType) {
    s = guessWebMIMEType(bytes);
    // With no declared type to support it, an XHTML guess is dropped and the extension may decide.
    if (same(s, "application/xhtml+xml")) s = nullptr;
  } else if (declared == "text/xml" || declared == "application/xml" || declared == "application/rdf+xml") {
    s = guessWebMIMETypeForXML(bytes);
    if (!s) {
      s = in_.mimeType.get();
    } else if (declared == "application/xml" && same(s, "application/xhtml+xml")) {
      // A declared "application/xml" is kept over an XHTML guess, and xml_ stays false.
      s = in_.mimeType.get();
    } else {
      // Declared "text/xml" with a first element "<rss" arrives here with "application/rss+xml".
      xml_ = true;
    }
  } else if (declared == "text/html") {
    s = guessWebMIMEType(bytes);
    // Under a declared "text/html" a bare XML guess is dropped and an XHTML guess counts as HTML,
    // so the declaration holds.
    if (same(s, "application/xml")) s = nullptr;
    else if (same(s, "application/xhtml+xml")) s = KRSTR("text/html");
  } else if (declared == "text/plain") {
    // Declared plain text is sniffed only when it opens with an XML declaration. Otherwise s stays
    // null and the declaration stands.
    if (isXMLData(bytes)) {
      s = guessWebMIMETypeForXML(bytes);
      if (same(s, "application/xml")) s = nullptr;
    }
  } else {
    s = guessWebMIMEType(bytes);
  }
  sniffed_ = StringRef(s);
  if (!sniffed_) {
    candidates_ = declaredIds_;
    authoritative_ = xml_ = false;
    return;
  }
  Identifiers sniffedIds = identifiersForTag(kJWTagClassMIMEType, sniffed_.get());
  // The sniffed type repeats the declaration or has no declared identifier. sniffedIds_ stays
  // empty, so the candidates are the declared ones.
  if ((in_.mimeType && kr::utf8(sniffed_.get()) == declared) || sniffedIds.empty()) {
    candidates_ = declaredIds_;
    return;
  }
  sniffedIds_ = sniffedIds;
  // The declaration is missing or maps to no known type, so the sniffed content decides alone.
  if (declaredIds_.empty()) {
    candidates_ = sniffedIds_;
    authoritative_ = true;
    return;
  }
  // Declared types that conform to a sniffed one refine it and do not contradict it, so they are
  // kept in preference to the more general sniffed type.
  Identifiers filtered;
  for (size_t i = 0; i < declaredIds_.size() && i < kDeclaredIdentifierFilterLimit; ++i)
    if (conformsToAny(declaredIds_[i].get(), sniffedIds_)) filtered.push_back(declaredIds_[i]);
  if (!filtered.empty()) {
    candidates_ = declaredIds_ = filtered;
    // Cleared so that extensionAndContentType puts the declared MIME type here, unless the
    // extension's MIME type fills it first.
    sniffed_ = nullptr;
    sniffedIds_.clear();
    authoritative_ = false;
  } else {
    // No declared type tested fits the content, so the content overrules the declaration.
    candidates_ = sniffedIds_;
    authoritative_ = true;
  }
}

void Assessment::extensionAndContentType() {
  StringRef m;
  if (extension_) {
    extensionIds_ = identifiersForTag(kJWTagClassFilenameExtension, extension_.get());
    // m is the MIME type the policy maps this extension to, if there is one.
    if (const StringRef* mime = policy_.extensionToMIMETypeMap.find(extension_.get())) m = *mime;
  }
  // Lets the extension speak. Its mapped MIME type replaces the sniffed one and discards
  // candidates that came from sniffing. Then, for binary content, declared candidates are
  // discarded too, provided the extension has identifiers to take their place. The lists are
  // compared by pointer, which works because candidates_ is a copy of one of them.
  auto takeM = [&] {
    if (m) {
      sniffed_ = m;
      authoritative_ = false;
      if (!sniffedIds_.empty() && candidates_.size() == sniffedIds_.size() &&
          std::equal(candidates_.begin(), candidates_.end(), sniffedIds_.begin(),
                     [](const StringRef& a, const StringRef& b) { return a.get() == b.get(); }))
        candidates_.clear();
    }
    if (!extensionIds_.empty() && binary_ && !candidates_.empty() && candidates_.size() == declaredIds_.size() &&
        std::equal(candidates_.begin(), candidates_.end(), declaredIds_.begin(),
                   [](const StringRef& a, const StringRef& b) { return a.get() == b.get(); })) {
      candidates_.clear();
      authoritative_ = false;
    }
  };
  const bool plain = same(sniffed_.get(), "text/plain");
  if (!in_.mimeType) {
    // Only an empty or plain-text guess gives way to the extension; a guess such as "text/html"
    // stands.
    if (extension_ && (!sniffed_ || plain)) takeM();
  } else {
    // The extension is heard when the declared plain text is really binary, or when it maps to the
    // declared type and no XML answer was taken over. For declared "text/plain", binary bytes and
    // an extension mapped to another MIME type, the candidates are cleared and the extension's
    // first identifier becomes c below.
    if (extension_ && ((binary_ && same(in_.mimeType.get(), "text/plain")) ||
                       (!xml_ && m && kr::utf8(m.get()) == kr::utf8(in_.mimeType.get()))))
      takeM();
    // Tested afresh, since takeM may have changed sniffed_. A guess of plain text is too weak to
    // displace a declared type, so the declaration and its identifiers come back.
    if (!sniffed_ || same(sniffed_.get(), "text/plain")) {
      sniffed_ = in_.mimeType;
      authoritative_ = false;
      if (!sniffedIds_.empty()) {
        sniffedIds_.clear();
        candidates_ = declaredIds_;
      }
    }
  }

  // c becomes the content type that is put to the policy; the branches below run from the
  // strongest ground to the weakest.
  StringRef c;
  if (same(sniffed_.get(), "text/plain") && binary_) {
    // Binary bytes cannot be plain text, so the type falls back to generic data, whatever the
    // extension says.
    sniffed_ = kr::makeString("application/octet-stream");
    c = StringRef(kJWTypeData);
  } else if (!extensionIds_.empty() && !candidates_.empty()) {
    // The earliest candidate with a conforming extension type wins, and the extension's type is
    // taken because it is at least as specific as the candidate.
    for (const StringRef& candidate : candidates_) {
      for (const StringRef& e : extensionIds_)
        if (JWTypeConformsTo(e.get(), candidate.get())) {
          c = e;
          break;
        }
      if (c) break;
    }
    // Where extension and candidates disagree, the first candidate is used.
    if (!c) c = candidates_.front();
  } else if (!extensionIds_.empty()) {
    c = extensionIds_.front();
  } else if (!candidates_.empty()) {
    c = candidates_.front();
  } else if (sniffed_) {
    c = kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassMIMEType, sniffed_.get(), kJWTypeData));
  } else {
    sniffed_ = nullptr;
  }
  if (c) {
    if (authoritative_) {
      // Tried on a copy that starts at level_. If it ends above 0, c replaces the risk type of any
      // earlier step; if not, c only fills an empty slot.
      QBRiskLevel copy = level_;
      challengeRiskLevel(&copy, nullptr, policy_.contentTypeRiskLevels, c.get());
      if (copy > 0) {
        level_ = copy;
        riskType_ = c;
      } else if (!riskType_) {
        riskType_ = c;
      }
    } else {
      challenge(policy_.contentTypeRiskLevels, c.get(), true);
    }
  }
  correctedMIMEType_ = sniffed_;
}

void Assessment::sniffedFileContents() {
  if (level_ > kQBRiskLevelContainsUnsafeExecutable) return;
  KRStringRef x = nullptr, t = nullptr;
  Boolean found = false;
  // Data handed in is preferred. The file itself is sniffed only when there is none and the item
  // is not a directory.
  if (in_.initialData && KRDataGetLength(in_.initialData.get()) > 0) {
    found = _QBCopySniffedExtensionAndTypeIdentifierForFileData(in_.initialData.get(), 0, &x, &t);
  } else if (!isDirectory_) {
    KRURLRef url = fileURL_ ? fileURL_.get() : (node_ ? node_->URL() : nullptr);
    if (url) found = _QBCopySniffedExtensionAndTypeIdentifierForURL(url, 0, &x, &t);
  }
  // Both results are adopted before the first return below, so neither leaks.
  StringRef extension = kr::adopt(x), type = kr::adopt(t);
  if (!found || !extension) return;
  // Recorded even if no type follows; extensionLevel counts it as evidence besides the name.
  sniffedExtension_ = true;
  // A type that came from the content may change the level; one merely derived from the sniffed
  // extension may only add doubt.
  const bool fromSniffer = bool(type);
  if (!type) type = preferredIdentifier(kJWTagClassFilenameExtension, extension.get());
  if (!type) return;
  QBRiskLevel copy = level_;
  challengeRiskLevel(&copy, nullptr, policy_.contentTypeRiskLevels, type.get());
  // Nothing is done when the current risk type already conforms to the sniffed type, since it is
  // then equal or more specific.
  if (copy > 0 && (!riskType_ || !JWTypeConformsTo(riskType_.get(), type.get()))) {
    if (fromSniffer && copy != level_) {
      level_ = copy;
      riskType_ = type;
    } else if (!fromSniffer && copy != level_) {
      doubt_ = true;
    }
  }
}

void Assessment::extensionLevel() {
  if (level_ > kQBRiskLevelContainsUnsafeExecutable || !extension_) return;
  StringRef e = preferredIdentifier(kJWTagClassFilenameExtension, extension_.get());
  if (!e) return;
  // For a download without a node, an extension whose type does not conform to the declared risk
  // type is ignored, provided a MIME type, a type code or a sniffed extension backs that risk
  // type.
  if (!node_ && (in_.mimeType || in_.typeCode || sniffedExtension_) && riskType_ && JWTypeIsDeclared(riskType_.get()) &&
      !JWTypeConformsTo(e.get(), riskType_.get()))
    return;
  const QBRiskLevel l1 = challenge(policy_.extensionRiskLevels, extension_.get(), false);
  QBRiskLevel l2 = kQBRiskLevelUnknown;
  if (JWTypeIsDeclared(e.get())) {
    l2 = challenge(policy_.contentTypeRiskLevels, e.get(), true);
    // The extension names a narrower kind of the risk type, so it becomes the risk type. The MIME
    // type follows only if the narrower type has one; otherwise the earlier one stays.
    if (riskType_ && !JWTypeEqual(riskType_.get(), e.get()) && JWTypeConformsTo(e.get(), riskType_.get())) {
      riskType_ = e;
      if (StringRef mime = kr::adopt(JWTypeCopyPreferredTagWithClass(e.get(), kJWTagClassMIMEType)))
        correctedMIMEType_ = mime;
    }
  }
  if (l1 != 0 && l2 != 0) doubt_ = true;
}

void Assessment::output(KRMutableDictionaryRef result) {
  auto setLevel = [&](QBRiskLevel level) {
    // The level is read through its address as a 64-bit integer, so QBRiskLevel has to keep that
    // width.
    kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &level));
    KRDictionarySetValue(result, kQBDownloadRiskLevelKey, number.get());
    KRDictionarySetValue(result, kQBDownloadRiskCategoryKey, _QBGetRiskCategoryForLevel(level));
  };
  if (!riskType_) {
    // A level the binding checks raised stands without a risk type: an
    // application that would execute the item is no unknown risk.
    setLevel(raisedByBinding_ && level_ >= kQBRiskLevelHasRedirectedBinding ? level_ : kQBRiskLevelUnknown);
    // Only level and category are written here. Any name or content type in the result is what the
    // caller's dictionary held.
    return;
  }
  StringRef mime = correctedMIMEType_;
  // The steps settled on no MIME type, so the risk type's preferred one is used.
  if (!mime) mime = kr::adopt(JWTypeCopyPreferredTagWithClass(riskType_.get(), kJWTagClassMIMEType));
  if (mime) KRDictionarySetValue(result, kQBDownloadCorrectedMIMETypeKey, mime.get());
  if (StringRef name = in_.fileName) {
    StringRef x = platformExtension(name.get());
    StringRef xType = x ? preferredIdentifier(kJWTagClassFilenameExtension, x.get()) : nullptr;
    // The name keeps its extension if that extension's type conforms to the risk type, or if the
    // risk type is an archive.
    const bool keep = x && ((xType && JWTypeConformsTo(xType.get(), riskType_.get())) ||
                            JWTypeConformsTo(riskType_.get(), kJWTypeArchive));
    if (!keep) {
      StringRef p = kr::adopt(JWTypeCopyPreferredTagWithClass(riskType_.get(), kJWTagClassFilenameExtension));
      // "report.txt" with a risk type that prefers "html", and to which the type of "txt" does not
      // conform, becomes "report.txt.html". An extension differing only in case is left alone.
      if (p && (!x || !sameWithoutCase(kr::utf8(p.get()), kr::utf8(x.get())))) {
        doubt_ = true;
        if (StringRef appended = appendingExtension(name.get(), p.get())) {
          name = appended;
          // x follows the new name, so the challenge below judges the extension the file will end
          // up with.
          x = p;
        } else {
          QB_LOG_ERROR(securityLog(), "Could not append extension '%@' to filename '%@', ignoring it", p.get(),
                       name.get());
        }
      }
    }
    if (x) challenge(policy_.extensionRiskLevels, x.get(), false);
    KRDictionarySetValue(result, kQBDownloadSuggestedFilenameKey, name.get());
  }
  // Must come after the last challenge, which may still change the level.
  if (level_ == kQBRiskLevelSafe && doubt_) level_ = kQBRiskLevelUnknown;
  setLevel(level_);
  KRDictionarySetValue(result, kQBDownloadContentTypeKey, riskType_.get());
}

kr::Ref<KRMutableDictionaryRef> Assessment::run(KRDictionaryRef dictionary) {
  // The result starts as a copy of the input, so keys that no step writes are passed through to
  // the caller.
  kr::Ref<KRMutableDictionaryRef> result = kr::adopt(
      dictionary ? KRDictionaryCreateMutableCopy(nullptr, 0, dictionary)
                 : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Without a policy the item is reported as an unsafe executable, but no level is written.
  // _QBGetNodeRiskLevel, which passes no dictionary, then returns its error.
  if (!policy_.loaded) {
    KRDictionarySetValue(result.get(), kQBDownloadRiskCategoryKey, kQBRiskCategoryUnsafeExecutable);
    KRDictionarySetValue(result.get(), kQBDownloadContentTypeKey, kJWTypeExecutable);
    return result;
  }
  if (!readInputs(dictionary)) return nullptr;

  // Name and extension.
  if (in_.fileName) {
    // A given name is the only source of the extension; if it has none, the URL is not asked.
    extension_ = extensionOfSuggestedName(in_.fileName.get());
  } else if (KRURLRef url = in_.sourceURL ? in_.sourceURL.get() : in_.destinationURL.get()) {
    // The source URL is used before the destination URL.
    in_.fileName = fileNameFromURL(url);
    extension_ = kr::adopt(KRURLCopyPathExtension(url));
  }
  // An empty extension becomes none, so the steps need only a null test.
  if (extension_ && kr::utf8(extension_.get()).empty()) extension_ = nullptr;
  if (in_.mimeType) {
    const std::string_view text = kr::utf8(in_.mimeType.get());
    // "text/html; charset=utf-8" becomes "text/html", the form the comparisons and tag lookups
    // work with.
    if (const size_t semicolon = text.find(';'); semicolon != std::string_view::npos)
      in_.mimeType = kr::makeString(text.substr(0, semicolon));
  }
  if (in_.initialData && KRDataGetLength(in_.initialData.get()) == 0) in_.initialData = nullptr;
  // The destination is preferred, as the place where the file has been put; a URL that is not a
  // file URL is passed over.
  if (in_.destinationURL && isFileURL(in_.destinationURL.get())) fileURL_ = in_.destinationURL;
  else if (in_.sourceURL && isFileURL(in_.sourceURL.get())) fileURL_ = in_.sourceURL;

  // Goes first because it sets the base type, the directory flag and the file's codes, all of
  // which the later steps read.
  nodeFacts();
  if (!skipToSniffedContents_) {
    typeCodeStep();
    declaredAndSniffed();
    extensionAndContentType();
  }
  // From here on folders take part again.
  sniffedFileContents();
  extensionLevel();
  output(result.get());
  return result;
}

}  // namespace

kr::Ref<KRMutableDictionaryRef> assessDownload(QBContext* context, FSNode* node, FSNode* applicationNode,
                                               KRDictionaryRef dictionary, const RiskPolicy& policy) {
  // The object lives for this call only, so the policy need not outlast it.
  Assessment assessment(context, node, applicationNode, policy);
  return assessment.run(dictionary);
}

kr::Ref<KRMutableDictionaryRef> _QBCopyDownloadAssessmentDictionaryInternal(QBContext* context, FSNode* node,
                                                                            FSNode* applicationNode,
                                                                            KRDictionaryRef dictionary) {
  // Has to come before processRiskPolicy() below, whose policy it prepares.
  initializePolicyOnce();
  return assessDownload(context, node, applicationNode, dictionary, processRiskPolicy());
}

void depressRisk(KRMutableDictionaryRef result, KRDictionaryRef options) {
  if (!result || !options) return;
  KRTypeRef depress = KRDictionaryGetValue(options, kQBDownloadDepressRisk);
  KRNumberRef level = asNumber(KRDictionaryGetValue(result, kQBDownloadRiskLevelKey));
  // Any value other than the false constant itself asks for lowering. A result without a level is
  // left unchanged.
  if (!depress || depress == static_cast<KRTypeRef>(kKRBooleanFalse) || !level) return;
  int64_t value = 0;
  KRNumberGetValue(level, kKRNumberSInt64Type, &value);
  // Lower levels keep their value. From this level up, level and category are set to unknown
  // together, while content type and name stay.
  if (value < kQBRiskLevelMayContainUnsafeExecutable) return;
  const int64_t unknown = kQBRiskLevelUnknown;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &unknown));
  KRDictionarySetValue(result, kQBDownloadRiskLevelKey, number.get());
  KRDictionarySetValue(result, kQBDownloadRiskCategoryKey, kQBRiskCategoryUnknown);
}

}  // namespace Quaybell::security

KRMutableDictionaryRef _QBCopyDownloadAssessmentDictionary(KRDictionaryRef options) {
  using namespace Quaybell::security;
  // Anything that is not a dictionary gives null.
  if (!asDictionary(options)) return nullptr;
  Quaybell::Database::Context context;
  kr::Ref<KRMutableDictionaryRef> result = _QBCopyDownloadAssessmentDictionaryInternal(context, nullptr, nullptr, options);
  depressRisk(result.get(), options);
  // Hands the reference to the caller, who has to release it; null when the assessment rejected an
  // input.
  return result.leak();
}

OSStatus _QBGetNodeRiskLevel(QBContext* context, FSNode* node, FSNode* applicationNode, QBRiskAssessmentOptions,
                             QBRiskLevel* outLevel) {
  using namespace Quaybell::security;
  kr::Ref<KRMutableDictionaryRef> result =
      _QBCopyDownloadAssessmentDictionaryInternal(context, node, applicationNode, nullptr);
  KRNumberRef level = result ? asNumber(KRDictionaryGetValue(result.get(), kQBDownloadRiskLevelKey)) : nullptr;
  int64_t value = 0;
  // A missing level is reported as an error and *outLevel is left untouched.
  if (!level || !KRNumberGetValue(level, kKRNumberSInt64Type, &value)) return kQBFileNotFoundErr;
  if (outLevel) *outLevel = value;
  return 0;
}
