// A plain client of the library: a program that links libQuaybell.so and
// nothing of ours besides.
//
//   qb_plain_client                      prints the contract entries the
//                                        library leaves at their absent
//                                        bodies here, one a line
//   qb_plain_client attributes <path>... prints, per item, its content
//                                        type, display name, kind and
//                                        whether its extension is hidden:
//                                        "<path>\t<type>\t<name>\t<kind>\t<hidden>"
//                                        ("-" for an attribute it has none of)
#include <cstdio>
#include <cstring>
#include <string>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/library/QBLibrary.h"
#include "Quaybell/tables/QBItemFunctions.h"
#include "Quaybell/tables/QBNodeAttributes.h"

namespace {

std::string text(KRTypeRef value) {
  if (!value) return "-";
  if (KRGetTypeID(value) == KRStringGetTypeID()) return std::string(kr::utf8(static_cast<KRStringRef>(value)));
  if (KRGetTypeID(value) == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? "yes" : "no";
  return "?";
}

std::string attribute(const FSRef& ref, KRStringRef name) {
  KRTypeRef value = nullptr;
  if (QBCopyItemAttribute(&ref, QBRolesMask(0xFFFF), name, &value) != 0) return "-";
  std::string said = text(value);
  if (value) KRRelease(value);
  return said;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    _QBPrintAbsentContractEntries();
    return 0;
  }
  if (std::strcmp(argv[1], "attributes") != 0) {
    std::fprintf(stderr, "usage: qb_plain_client [attributes <path>...]\n");
    return 64;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(argv[i]), KRIndex(std::strlen(argv[i])), false));
    FSRef ref;
    if (!url || !KRURLGetFSRef(url.get(), &ref)) {
      std::printf("%s\tno such item\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%s\t%s\t%s\t%s\t%s\n", argv[i], attribute(ref, kQBItemContentType).c_str(),
                attribute(ref, kQBItemDisplayName).c_str(), attribute(ref, kQBItemDisplayKind).c_str(),
                attribute(ref, kQBItemExtensionIsHidden).c_str());
  }
  return status;
}
