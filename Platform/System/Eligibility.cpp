// The platform's eligibility answers: a root-owned property list of domain
// numbers and their answers.
#include "System/Eligibility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPOSIXErrno.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"

namespace sys {

namespace {

// The platform's numbers of the statuses this reader gives itself.
constexpr int kEFTYPE = 79;
constexpr int kEPERM = kr::posixErrorFromLinuxErrno(EPERM);
constexpr int kEINVAL = kr::posixErrorFromLinuxErrno(EINVAL);
constexpr int kEFBIG = kr::posixErrorFromLinuxErrno(EFBIG);

constexpr const char* kAnswersFileName = "answers.plist";

const char* overrideFolder() {
  const char* folder = kr::environment::value("QB_ELIGIBILITY_DIR");
  return folder && folder[0] == '/' ? folder : nullptr;
}

// A domain as the file writes it: decimal digits, no sign and no leading
// zero, so that every domain has one spelling and no two keys name one
// domain.
bool parseDomain(std::string_view text, uint64_t* domain) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *domain = value;
  return true;
}

// The file may be trusted: a regular file of root (or, in the override
// folder, of the effective user) that nobody else may write.
int checkOwnership(const struct stat& status, bool overridden) {
  if (!S_ISREG(status.st_mode)) return kEINVAL;
  const bool owner = status.st_uid == 0 || (overridden && status.st_uid == ::geteuid());
  if (!owner || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kEPERM;
  return 0;
}

}  // namespace

const char* const kEligibilityDomainChangeNotification = "com.orvane.os-eligibility-domain.change";

std::string eligibilityAnswersPath() {
  if (const char* folder = overrideFolder()) return std::string(folder) + "/" + kAnswersFileName;
  return kr::places::rooted("/var/db/os_eligibility/answers.plist");
}

int parseEligibilityAnswers(std::span<const uint8_t> bytes, EligibilityAnswers& out) {
  if (bytes.size() > kEligibilityAnswersMaxSize) return kEFBIG;
  // The bytes are only read while the data lives here: no copy.
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreateWithBytesNoCopy(nullptr, bytes.data(), KRIndex(bytes.size()), kKRAllocatorNull));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return kEFTYPE;
  const KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get()));
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  EligibilityAnswers answers;
  for (KRIndex i = 0; i < count; ++i) {
    const void* key = keys[size_t(i)];
    const void* value = values[size_t(i)];
    uint64_t domain = 0, answer = 0;
    if (KRGetTypeID(key) != KRStringGetTypeID() || !parseDomain(kr::utf8(static_cast<KRStringRef>(key)), &domain))
      continue;
    if (KRGetTypeID(value) != KRNumberGetTypeID() || !_KRNumberGetUInt64Value(static_cast<KRNumberRef>(value), &answer))
      continue;
    answers[domain] = answer;
  }
  out = std::move(answers);
  return 0;
}

int readEligibilityAnswers(EligibilityAnswers& out) {
  const bool overridden = overrideFolder() != nullptr;
  const std::string path = eligibilityAnswersPath();
  // Never through a link, and never blocking on a FIFO put in its place.
  kr::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      out.clear();  // no answers on this machine
      return 0;
    }
    return kr::posixErrorFromLinuxErrno(errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return kr::posixErrorFromLinuxErrno(errno);
  if (int refused = checkOwnership(status, overridden)) return refused;
  std::vector<uint8_t> bytes;
  if (int failed = kr::readDescriptorBounded(fd.get(), kEligibilityAnswersMaxSize, bytes))
    return kr::posixErrorFromLinuxErrno(failed);
  return parseEligibilityAnswers(bytes, out);
}

}  // namespace sys

int os_eligibility_get_domain_answer(uint64_t domain, uint64_t* answer, uint64_t* source, uint64_t* status) {
  if (source) *source = 0;
  if (status) *status = 0;
  if (!answer) return sys::kEINVAL;
  sys::EligibilityAnswers answers;
  if (int failed = sys::readEligibilityAnswers(answers)) return failed;
  const auto found = answers.find(domain);
  *answer = found == answers.end() ? 0 : found->second;
  return 0;
}
