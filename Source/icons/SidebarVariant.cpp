// The sidebar type codes of template icons.
#include "Quaybell/icons/SidebarVariant.h"

#include "Quaybell/types/JWTypeConformance.h"
#include "icons/FourCharCode.h"

namespace Quaybell::Icons {
namespace {

constexpr uint32_t kNoSidebarType = fourCC("????");
constexpr uint64_t kDirectoryFlag = 0x2;

struct CodeRow {
  uint32_t typeCode;
  uint32_t sidebarCode;
};

// Searched from the top by exact type code, so the first row with a code wins and a second row for
// the same code would have no effect. Several codes may share one sidebar code: 'desk' and 'tDsk'
// both give 'sbDt'.
constexpr CodeRow kTypeCodeTable[] = {
    {fourCC("amff"), fourCC("sbAF")}, {fourCC("apps"), fourCC("sbAp")}, {fourCC("tAps"), fourCC("sbAp")},
    {fourCC("desk"), fourCC("sbDt")}, {fourCC("tDsk"), fourCC("sbDt")}, {fourCC("docs"), fourCC("sbDc")},
    {fourCC("tDoc"), fourCC("sbDc")}, {fourCC("docu"), fourCC("sbFl")}, {fourCC("down"), fourCC("sbDl")},
    {fourCC("dwnf"), fourCC("sbDl")}, {fourCC("tDwn"), fourCC("sbDl")}, {fourCC("fldr"), fourCC("sbFd")},
    {fourCC("tLib"), fourCC("sbFd")}, {0xC46C6962, fourCC("sbFd")},   {fourCC("thom"), fourCC("sbHm")},
    {fourCC("ufld"), fourCC("sbHm")}, {fourCC("tMov"), fourCC("sbMv")}, {fourCC("fvoc"), fourCC("sbMv")},
    {fourCC("tMus"), fourCC("sbMs")}, {fourCC("spki"), fourCC("sbMs")}, {fourCC("tPic"), fourCC("sbPc")},
    {0x6D6F72C4, fourCC("sbPc")},     {fourCC("tUtl"), fourCC("sbUF")}, {fourCC("gebi"), fourCC("sbEb")},
    {fourCC("hdsk"), fourCC("sbIn")}, {fourCC("qLck"), fourCC("sbIn")}, {fourCC("idsk"), fourCC("sbID")},
    {fourCC("udsk"), fourCC("sbID")}, {fourCC("edsk"), fourCC("sbED")}, {fourCC("sdsk"), fourCC("sbED")},
    {fourCC("flpy"), fourCC("sbED")}, {fourCC("fire"), fourCC("sbED")}, {fourCC("jazd"), fourCC("sbED")},
    {fourCC("pcmc"), fourCC("sbED")}, {fourCC("cddr"), fourCC("sbOD")}, {fourCC("cdda"), fourCC("sbOD")},
    {fourCC("dvd "), fourCC("sbOD")}, {fourCC("dvdr"), fourCC("sbOD")}, {fourCC("dvdw"), fourCC("sbOD")},
    {fourCC("bd  "), fourCC("sbOD")}, {fourCC("worm"), fourCC("sbOD")}, {fourCC("rmov"), fourCC("sbRm")},
    {fourCC("ramd"), fourCC("sbRm")}, {fourCC("zipd"), fourCC("sbRm")}, {fourCC("cshm"), fourCC("sbRm")},
    {fourCC("dcpy"), fourCC("sbRm")}, {fourCC("nyrc"), fourCC("sbRm")}, {fourCC("ntwk"), fourCC("sbSD")},
    {fourCC("srvr"), fourCC("sbSD")}, {fourCC("webd"), fourCC("sbSD")}, {fourCC("webp"), fourCC("sbSD")},
    {fourCC("gnet"), fourCC("sbNw")}, {kPortablePlayerTypeCode, fourCC("sbED")},
};

// Codes that already are sidebar codes and come back unchanged. Case matters: 'sbPc' and 'sbPC'
// are two different entries.
constexpr uint32_t kPassThroughCodes[] = {
    fourCC("sbAF"), fourCC("sbAp"), fourCC("sbWq"), fourCC("sbDc"), fourCC("sbDl"), fourCC("sbDt"),
    fourCC("sbED"), fourCC("sbEb"), fourCC("sbFd"), fourCC("sbFl"), fourCC("sbHm"), fourCC("sbKv"),
    fourCC("sbID"), fourCC("sbIn"), fourCC("sbMs"), fourCC("sbMv"), fourCC("sbNw"), fourCC("sbOD"),
    fourCC("sbPc"), fourCC("sbRm"), fourCC("sbSD"), fourCC("sbUF"), fourCC("sbPC"),
};

// The maker's devices. The identifiers are this system's own names; the
// first row is tested by equality, the others by conformance.
constexpr SidebarDeviceRow kDeviceTable[] = {
    {"com.orvane.peer-file-sharing-service", fourCC("sbPS"), true},
    {"com.orvane.desktop-computer", fourCC("sbCD"), true},
    {"com.orvane.compact-computer", fourCC("sbCC"), true},
    {"com.orvane.tower-computer", fourCC("sbCT"), true},
    {"com.orvane.laptop-computer", fourCC("sbCL"), true},
    {"com.orvane.server", fourCC("sbCS"), true},
    {"com.orvane.wireless-base-station", fourCC("sbWB"), true},
    {"com.orvane.wireless-storage-station", fourCC("sbWS"), true},
    {"com.orvane.phone", fourCC("sbPh"), false},
    {"com.orvane.tablet", fourCC("sbTb"), false},
    {"com.orvane.media-player", fourCC("sbPl"), false},
};

// Dereferences the string without a test, so callers check for null first.
bool equalsText(KRStringRef string, const char* text) { return string->utf8() == text; }

bool conformsToText(KRStringRef type, const char* text) { return JWTypeConformsTo(type, kr::constantString(text)); }

uint32_t directoryOrNothing(uint64_t flags) { return (flags & kDirectoryFlag) ? fourCC("sbFd") : kNoSidebarType; }

}  // namespace

// Both the pointer and the count describe static storage, so the caller frees nothing. The count
// pointer must not be null, as it is written unconditionally.
const SidebarDeviceRow* SidebarDeviceTable(size_t* count) {
  *count = sizeof(kDeviceTable) / sizeof(kDeviceTable[0]);
  return kDeviceTable;
}

// Returns at the first rule that answers. With type code 'tDsk' and extension "savedSearch" the
// result is 'sbSF', because the extension is asked before the table would give 'sbDt'.
uint32_t GetSidebarVariantType(uint32_t typeCode, KRStringRef extension, KRStringRef typeIdentifier,
                               uint64_t bindingFlags) {
  if (extension) {
    if (equalsText(extension, "cannedSearch")) return fourCC("sbAF");
    if (equalsText(extension, "savedSearch")) return fourCC("sbSF");
    if (equalsText(extension, "fpbf")) return fourCC("sbBF");
  }
  for (const CodeRow& row : kTypeCodeTable)
    if (row.typeCode == typeCode) return row.sidebarCode;
  for (uint32_t code : kPassThroughCodes)
    if (code == typeCode) return typeCode;
  // Only rows marked passesThrough accept their own sidebar code as input. 'sbCL' comes back as
  // 'sbCL', but 'sbPh' is not taken here and needs a matching type identifier.
  for (const SidebarDeviceRow& row : kDeviceTable)
    if (row.passesThrough && row.sidebarCode == typeCode) return typeCode;
  // The tests below dereference the identifier, so a null one must leave here.
  if (!typeIdentifier) return directoryOrNothing(bindingFlags);
  if (equalsText(typeIdentifier, kDeviceTable[0].typeIdentifier)) return kDeviceTable[0].sidebarCode;
  if (equalsText(typeIdentifier, "com.orvane.network-neighborhood")) return fourCC("sbNw");
  // Starts at 1 because row 0 was tested by equality above. Rows are tried in table order, so a
  // type conforming to two rows gets the earlier one.
  for (size_t i = 1; i < sizeof(kDeviceTable) / sizeof(kDeviceTable[0]); ++i)
    if (conformsToText(typeIdentifier, kDeviceTable[i].typeIdentifier)) return kDeviceTable[i].sidebarCode;
  if (conformsToText(typeIdentifier, "public.generic-pc")) return fourCC("sbPC");
  return directoryOrNothing(bindingFlags);
}

}  // namespace Quaybell::Icons
