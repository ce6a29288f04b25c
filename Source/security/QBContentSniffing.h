// QBContentSniffing.h — guessing a MIME type from the first bytes of a
// download, and the check for applications that would open an unclaimed
// document unsafely.
//
// Sniffer input is a buffer whose last byte is a zero byte the caller appends
// after the content: N is the buffer's full length, the content its first
// N − 1 bytes. Every prefix comparison is also bounded by N itself, so a
// buffer without the zero byte is read safely too (it then only loses its
// last byte of content). Markup is looked for in the first 1024 bytes only.
// The sniffers keep no state, allocate nothing (their answers are constant
// strings) and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;

namespace Quaybell::security {

// The buffer starts with "<?xml " (without case) and is at least 7 bytes long.
bool isXMLData(std::span<const uint8_t> buffer) noexcept;
// The guessed MIME type (a constant string, borrowed), or none.
KRStringRef guessWebMIMEType(std::span<const uint8_t> buffer) noexcept;
// The guessed MIME type of XML content (a constant string), never none.
KRStringRef guessWebMIMETypeForXML(std::span<const uint8_t> buffer) noexcept;

// Whether the application (its bundle unit and data) might execute the
// document at node although it does not claim it: it has the shell role and
// the node is an executable-mode file; or, without the wildcard bundle flag,
// one of its claims names a type, extension or type code listed at level 6 and
// the document's binding restricted to this application has no claim.
// Under the process's policy; yes without a policy (decisions are then
// paranoid).
bool appMayTreatUnclaimedDocumentUnsafely(QBContext* context, uint32_t bundleUnit, const QBBundleData* bundleData,
                                          const FSNode* node);
struct RiskPolicy;
bool appMayTreatUnclaimedDocumentUnsafely(QBContext* context, uint32_t bundleUnit, const QBBundleData* bundleData,
                                          const FSNode* node, const RiskPolicy& policy);

}  // namespace Quaybell::security

// The same over data objects, with the create rule (a retained result).
bool isXMLData(KRDataRef data);
KRStringRef CreateWebGuessedMIMEType(KRDataRef data, KRAllocatorRef allocator);
KRStringRef CreateWebGuessedMIMETypeForXML(KRDataRef data, KRAllocatorRef allocator);
