// Eligibility.h — the platform's eligibility answers: for a numbered domain
// (a feature that may be offered only in some regions or on some devices) a
// numbered answer. Answer 4 means eligible, 2 not eligible; any other answer
// counts as not eligible too.
//
// The answers are one property list, a dictionary from the domain written as
// a decimal number ("122", no sign, no leading zero) to its answer (a whole
// number from 0 to 2^64 - 1). It is the file
// "<root>/var/db/os_eligibility/answers.plist" (the platform root,
// Kelvane/KRPlaces.h), which only root may change: the file is read only when
// it is a regular file (not reached through a link) owned by root and
// writable by nobody else. QB_ELIGIBILITY_DIR names a folder whose
// "answers.plist" is read instead and may also belong to the effective user
// (tests, demos); it is read through Kelvane's environment reader, so a
// privileged program ignores it.
//
// What the reader guarantees:
// - Nothing larger than kEligibilityAnswersMaxSize bytes is read; data that
//   is not a property list whose root is a dictionary is refused (EFTYPE).
//   Entries whose key is not a canonical decimal domain or whose value is not
//   a whole number in range are left out; every other entry is taken.
// - A domain the answers do not name answers 0 (not eligible), and so does
//   every domain when there is no answers file at all (the machine has no
//   eligibility answers).
// - Status results are the platform's POSIX numbers (BSD numbering): 0, EPERM
//   1 for a file of another owner or writable by others, EACCES 13, ELOOP 62
//   for a link, EFBIG 27, EFTYPE 79, EINVAL 22 for no answer pointer or an
//   item that is no regular file, or the system's error of the read.
// - The file is read afresh at every call (the callers cache the answers);
//   whoever changes it posts kEligibilityDomainChangeNotification, so that
//   they ask again. Every function is thread-safe.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

KR_EXTERN_C_BEGIN

// The domain's answer into *answer (0 for an unnamed domain); the further
// outputs (either may be NULL) are the platform's answer source and status
// words, which this platform does not keep: they are set to 0. Answers 0 or
// a POSIX number (above).
KR_EXPORT int os_eligibility_get_domain_answer(uint64_t domain, uint64_t* answer, uint64_t* source,
                                               uint64_t* status);

KR_EXTERN_C_END

namespace sys {

// "com.orvane.os-eligibility-domain.change": posted when answers change.
KR_EXPORT extern const char* const kEligibilityDomainChangeNotification;
inline constexpr size_t kEligibilityAnswersMaxSize = 1024 * 1024;

using EligibilityAnswers = std::map<uint64_t, uint64_t>;

// The file the answers are read from: "$QB_ELIGIBILITY_DIR/answers.plist"
// when the variable is an absolute path, else the root-owned file above.
KR_EXPORT std::string eligibilityAnswersPath();
// The answers of property-list bytes (any of the three forms) into out: 0,
// EFBIG for more than kEligibilityAnswersMaxSize bytes, EFTYPE for data that
// is not a dictionary. out is left untouched on failure.
KR_EXPORT int parseEligibilityAnswers(std::span<const uint8_t> bytes, EligibilityAnswers& out);
// The answers of the file (above): 0 with them (none when there is no file),
// or the status of the refusal or failure.
KR_EXPORT int readEligibilityAnswers(EligibilityAnswers& out);

}  // namespace sys
