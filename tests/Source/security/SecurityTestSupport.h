// SecurityTestSupport.h — what the security tests share: a platform root in
// a disk-backed temporary tree (quarantine records are extended attributes)
// holding the effective user's home, so that the events database and the
// user's preferences live in the test's own folder; and small value makers.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Platform/FileTestTree.h"

namespace sectest {

// A platform root with the effective user's home inside it.
class SecurityRoot {
 public:
  SecurityRoot() : root_(tree_.root().c_str()), qbRoot_("QB_ROOT", root_.c_str()) {
    const passwd* entry = ::getpwuid(::geteuid());
    home_ = tree_.root() + (entry && entry->pw_dir ? entry->pw_dir : "/home/tester");
    std::filesystem::create_directories(home_ + "/Library/Preferences");
  }
  const fstest::TempTree& tree() const { return tree_; }
  const std::string& home() const { return home_; }
  std::string preferences() const { return home_ + "/Library/Preferences"; }
  std::string eventsDatabase() const { return preferences() + "/com.orvane.Quaybell.QuarantineEventsV2"; }

 private:
  fstest::TempTree tree_;
  std::string root_;
  fstest::ScopedEnv qbRoot_;
  std::string home_;
};

inline kr::Ref<KRStringRef> str(std::string_view text) { return kr::makeString(text); }

inline kr::Ref<KRMutableDictionaryRef> dictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}
inline void set(KRMutableDictionaryRef d, const char* key, KRTypeRef value) {
  KRDictionarySetValue(d, kr::makeString(key).get(), value);
}
inline void setText(KRMutableDictionaryRef d, const char* key, std::string_view text) { set(d, key, str(text).get()); }
inline void setDate(KRMutableDictionaryRef d, const char* key, double absolute) {
  kr::Ref<KRDateRef> date = kr::adopt(KRDateCreate(nullptr, absolute));
  set(d, key, date.get());
}
inline void setInt(KRMutableDictionaryRef d, const char* key, int32_t n) {
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &n));
  set(d, key, number.get());
}
inline KRTypeRef get(KRDictionaryRef d, const char* key) { return KRDictionaryGetValue(d, kr::makeString(key).get()); }
inline std::string textOf(KRDictionaryRef d, const char* key) { return fstest::text(get(d, key)); }
inline std::optional<double> dateOf(KRDictionaryRef d, const char* key) {
  KRTypeRef v = get(d, key);
  if (!v || KRGetTypeID(v) != KRDateGetTypeID()) return std::nullopt;
  return KRDateGetAbsoluteTime(static_cast<KRDateRef>(v));
}

}  // namespace sectest
