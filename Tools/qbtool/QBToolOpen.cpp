/*
 * Turns each item into a URL with urlForItem and hands all the usable ones to a single
 * QBOpenURLsWithRole call, so one status stands for the whole batch. Items without a URL are
 * reported and left out.
 */
#include "QBToolOpen.h"
#include "QBToolText.h"

#include "QBToolQuery.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOpen.h"

namespace qbtool {

int openItems(const std::vector<std::string>& items, std::string& out, std::string& err) {
  int result = 0;
  // Points into `items`, which stays unchanged here, and grows in step with `urls`.
  std::vector<const std::string*> opened;
  kr::Ref<KRMutableArrayRef> urls = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& item : items) {
    kr::Ref<KRURLRef> url = urlForItem(item);
    if (!url) {
      // The others are still opened.
      err += "cannot open " + shown(item) + ": no such file or folder, and no URL\n";
      result = 1;
      continue;
    }
    KRArrayAppendValue(urls.get(), url.get());
    opened.push_back(&item);
  }
  // With no usable item the open is not called: 1 after reported items, 0 for an empty list.
  if (opened.empty()) return result;
  if (const OSStatus status = QBOpenURLsWithRole(urls.get(), _kQBOpenRoleMask, nullptr, nullptr, nullptr, 0)) {
    err += "cannot open " + shown(*opened.front()) + (opened.size() > 1 ? " and the other items" : "") + ": " +
           Quaybell::statusInWords(status) + "\n";
    return 1;
  }
  for (const std::string* item : opened) out += "opened " + shown(*item) + "\n";
  return result;
}

}  // namespace qbtool
