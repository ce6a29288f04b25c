// Wrapper links and names from arbitrary bytes: the input is a link target,
// a newline, and a display name. The link rule must accept only relative
// targets whose first component is "Wrapper" and that hold no "." or ".."
// component; the updater must be made exactly for an accepted link, and the
// bundle it names must lie inside the wrapper. The best name of a bundle
// with that display name must be one usable path component, and moving a
// folder under it must land in the folder asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/registration/QBBundleWrapperMutation.h"
#include "registration/QBBundleWrapperMutationOperation.h"
#include "registration/QBBundleWrapperNames.h"

namespace {

namespace fs = std::filesystem;
using namespace Quaybell::BundleWrappers;

// One scratch folder per run, removed at exit.
struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "qbfuzz-wrapper.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = fs::canonical(pattern);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& scratch() {
  static const ScratchFolder folder;
  return folder.path;
}

kr::Ref<KRURLRef> urlOf(const fs::path& path) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, true));
}

std::string pathOf(KRURLRef url) {
  uint8_t buffer[4096] = {};
  return url && KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)
             ? std::string(reinterpret_cast<const char*>(buffer))
             : std::string();
}

// The rule restated by components, independently of its implementation.
bool expectedAcceptance(std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  bool first = true, below = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view component = target.substr(start, end - start);
    if (first) {
      if (component != "Wrapper") return false;
      first = false;
    } else if (component == "." || component == "..") {
      return false;
    } else if (!component.empty()) {
      below = true;
    }
    start = end + 1;
  }
  return below;
}

void checkLink(std::string_view target) {
  const bool accepted = wrappedBundleLinkIsAcceptable(target);
  check(accepted == expectedAcceptance(target));
  if (target.find('\0') != std::string_view::npos || target.size() >= 4000) return;

  // A wrapper whose "Wrapper" folder holds a bundle, a link leading out and
  // a link back up, with the fuzzed link.
  const fs::path wrapper = scratch() / "Link.app";
  std::error_code ignored;
  fs::remove_all(wrapper, ignored);
  fs::create_directories(wrapper / "Wrapper/Inner.app/Contents");
  fs::create_symlink(scratch(), wrapper / "Wrapper/Out", ignored);
  fs::create_symlink("..", wrapper / "Wrapper/Up", ignored);
  if (::symlink(std::string(target).c_str(), (wrapper / "WrappedBundle").c_str()) != 0) return;

  kr::Ref<KRURLRef> wrapperURL = urlOf(wrapper);
  kr::Ref<const RZError> error;
  kr::Ref<QBBundleWrapperUpdater> updater = QBBundleWrapperUpdater::initForExistingWrapperAtURL(wrapperURL.get(), &error);
  check(bool(updater) == accepted);
  check(updater || error);
  kr::Ref<KRURLRef> bundle = resolvedWrappedBundleURL(wrapperURL.get());
  if (!accepted) check(!bundle);
  if (bundle) check(kr::paths::isInside(wrapper.string(), pathOf(bundle.get()), true));
  if (updater) {
    kr::Ref<KRURLRef> named = updater->wrappedBundleURL();
    check(bool(named) == bool(bundle));
  }
}

void checkName(std::string_view displayName) {
  const std::string_view fallback = "Named";  // the scratch bundle's folder name
  const std::string best = bestFilesystemName(&displayName, nullptr, fallback);
  check(!best.empty() && best != "." && best != "..");
  check(best.find('/') == std::string::npos && best.find('\0') == std::string::npos);
  check(best.front() != '.');

  // The same name read from a bundle on disk, when the text is a string.
  kr::Ref<KRStringRef> display = kr::adopt(KRStringCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(displayName.data()), KRIndex(displayName.size()), kKRStringEncodingUTF8, false));
  if (!display) return;
  const fs::path bundle = scratch() / "Named.app";
  std::error_code ignored;
  fs::remove_all(bundle, ignored);
  fs::create_directories(bundle / "Contents");
  kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(info.get(), KRSTR("KRBundleDisplayName"), display.get());
  kr::Ref<KRDataRef> bytes =
      kr::adopt(KRPropertyListCreateData(nullptr, rz::object(info.get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!bytes) return;
  const std::string data(reinterpret_cast<const char*>(KRDataGetBytePtr(bytes.get())), size_t(KRDataGetLength(bytes.get())));
  if (kr::writeFileAtomically((bundle / "Contents/Info.plist").string(), data, 0644) != 0) return;
  kr::Ref<KRStringRef> read = bestFilesystemNameForBundleAtURL(urlOf(bundle).get());
  check(read && kr::utf8(read.get()) == best);

  // Moved under that name, the folder lands directly in the folder asked for.
  const fs::path into = scratch() / "Into", source = scratch() / "Staged";
  fs::remove_all(into, ignored);
  fs::create_directories(into);
  fs::create_directories(source);
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> moved =
      attemptRenameIntoPlaceWithOrdinals(urlOf(source).get(), urlOf(into).get(), read.get(), KRSTR("app"), &error);
  check(moved || error);
  if (moved) {
    std::string path = pathOf(moved.get());
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    check(fs::path(path).parent_path() == into);
    check(fs::is_directory(path));
  }
  fs::remove_all(source, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  checkLink(input.substr(0, newline));
  checkName(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  return 0;
}
