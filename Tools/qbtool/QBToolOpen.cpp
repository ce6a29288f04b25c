#include "QBToolOpen.h"
#include "QBToolText.h"

#include "QBToolQuery.h"
#include "Quaybell/open/QBOpen.h"

namespace qbtool {

int openItems(const std::vector<std::string>& items, std::string& out, std::string& err) {
  kr::Ref<KRMutableArrayRef> urls = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& item : items) {
    kr::Ref<KRURLRef> url = urlForItem(item);
    if (!url) {
      err += "cannot open " + shown(item) + ": no such file or folder, and no URL\n";
      return 1;
    }
    KRArrayAppendValue(urls.get(), url.get());
  }
  if (const OSStatus status = QBOpenURLsWithRole(urls.get(), _kQBOpenRoleMask, nullptr, nullptr, nullptr, 0)) {
    err += "cannot open " + shown(items.front()) + (items.size() > 1 ? " and the other items" : "") + ": status " +
           std::to_string(status) + "\n";
    return 1;
  }
  for (const std::string& item : items) out += "opened " + shown(item) + "\n";
  return 0;
}

}  // namespace qbtool
