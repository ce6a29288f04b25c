// A URL and a list of cloud host names from outside (the first line is the
// URL, each further line a host name): the State's scheme flags are
// exclusive, every rewrite answers a URL or none without a crash, the lookup
// answers one of the rewrites' answers, and the book-store rewrite answers
// only MLDK URLs.
#include "FuzzCheck.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "open/QBURLOverrideLookup.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace O = Quaybell::URLOverrides;

// Each State is given the address of this object, so it is a static that is built once and
// outlives them all.
const O::Configuration& configuration() {
  static const O::Configuration config = [] {
    O::Configuration c;
    c.friendFindingHost = "wyq.nimbrel.example";
    c.friendFindingScheme = "wyq";
    c.deviceFindingHost = "zorv.nimbrel.example";
    c.deviceFindingScheme = "zorv";
    c.cloudSetupHost = "setup.nimbrel.example";
    c.cloudWebHost = "www.nimbrel.example";
    c.emailSettingsPathPrefix = "/mail/settings";
    // Extends the prefix above, so a path such as "/mail/settings/family/x" starts with both.
    c.familyEmailSettingsPathPrefix = "/mail/settings/family";
    c.desktopSettingsScheme = "x-settings";
    c.familySharingPane = "family";
    c.accountPane = "account";
    c.handheldAccountNavigationURL = "nav://account";
    c.cloudPathFormat = "NIMBREL/%@";
    c.livePresentationPathPrefix = "/slidora-live/";
    c.liveScheme = "x-live";
    c.secondLiveScheme = "x-live-join";
    c.familyMessagesPath = "/family/messages";
    c.familyScheme = "x-family";
    c.familyMessagesHost = "messages";
    c.classroomName = "lessonary";
    return c;
  }();
  return config;
}

// Null passes as well, because a rewrite may have no answer. Where an answer matters, test for it
// separately.
bool isURL(const kr::Ref<KRURLRef>& u) { return !u || KRGetTypeID(u.get()) == KRURLGetTypeID(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view urlText = input.substr(0, newline);
  std::vector<kr::Ref<KRStringRef>> names;
  if (newline != input.npos) {
    std::string_view rest = input.substr(newline + 1);
    // The limit of 64 counts names that were made, so a line that makeString refuses does not use
    // up a place. Each turn cuts rest after the next newline, which ends the loop; a newline at
    // the very end adds no further name.
    while (!rest.empty() && names.size() < 64) {
      const size_t end = rest.find('\n');
      if (kr::Ref<KRStringRef> name = kr::makeString(rest.substr(0, end))) names.push_back(std::move(name));
      rest = end == rest.npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  std::vector<const void*> values;
  // These pointers are borrowed: names must keep the strings alive while the set is made from
  // them.
  for (const auto& name : names) values.push_back(name.get());
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
  // Stored before any State is built, and with an empty set when the input has no host lines.
  O::storeNimbrelHostNames(set.get());

  kr::Ref<KRStringRef> string = kr::makeString(urlText);
  kr::Ref<KRURLRef> url = string ? kr::adopt(KRURLCreateWithString(nullptr, string.get(), nullptr)) : nullptr;
  if (!url) return 0;
  // The same URL is run with the overrides on and off. A new State for each turn keeps what one
  // turn set out of the other.
  for (bool halden : {true, false}) {
    O::State state(url.get(), false, &configuration());
    state.useHaldenOverrides = halden;
    // Always yes, so the outcome does not hang on which applications the machine has.
    state.applicationAvailable = [](KRURLRef) { return true; };
    // The sum may be 0, as for a URL of some other scheme, but two flags at once would make 2 and
    // fail.
    check(int(state.isHTTP) + int(state.isHTTPS) + int(state.isMLDK) <= 1);
    check(!state.isNimbrelHost || state.isHTTP || state.isHTTPS);
    using Function = kr::Ref<KRURLRef> (*)(const O::State*);
    // Every rewrite is called whatever the URL's scheme or host, so each must cope with URLs that
    // are not its own.
    for (Function f : {&O::Functions::wyqURL, &O::Functions::zorvURL, &O::Functions::MelodeckStoreURL,
                       &O::Functions::NimbrelEmailPrefsURL, &O::Functions::slidoraLiveURL,
                       &O::Functions::slidoraLiveURL_noFragment, &O::Functions::NimbrelFamilyURL,
                       &O::Functions::NimbrelLessonaryURL})
      check(isURL(f(&state)));
    kr::Ref<KRURLRef> found = O::copyOverride(state);
    check(isURL(found));
    // As the flags are exclusive, this also means that the lookup has no answer for an MLDK URL.
    check(!found || state.isHTTP || state.isHTTPS);
    kr::Ref<KRURLRef> book = _QBURLOverride::leafstandStoreAuthorizationURL(&state);
    check(isURL(book));
    // In the first turn, with halden true, this must be null for every URL; in the second it may
    // be set only for an MLDK one.
    check(!book || (state.isMLDK && !halden));
  }
  return 0;
}
