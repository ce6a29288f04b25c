// QBRegistrationData.h — the registration dictionary of a bundle, a library
// item or a directory node: what registration reads from the item on disk.
//
// _QBCreateRegistrationData(context, request, item URL, installation
//   dictionary or none, child-items out or null) → a new registration
//   dictionary, or none; *childItemsOut receives the URLs of the
//   applications found in the bundle's library folders.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"

class QBRegistrationInfo;

kr::Ref<KRDictionaryRef> _QBCreateRegistrationData(QBContext* context, const QBRegistrationInfo* request, KRURLRef url,
                                                   KRDictionaryRef installationDictionary,
                                                   kr::Ref<KRArrayRef>* childItemsOut);
