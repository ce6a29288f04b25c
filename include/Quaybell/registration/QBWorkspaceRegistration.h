// QBWorkspaceRegistration.h — the two registrations that the install
// machinery's synchronisation asks of the workspace: an application from its
// install dictionary and a plug-in from its install data.
//
// registerApplicationWithDictionary(dictionary, options) registers the
// bundle at the dictionary's "Path" (a string; -50 without one) through
// find-or-register with the options plus 0x2000010 (and the force bit 0x1
// unless the options hold 0x40000000), the dictionary as install
// dictionary, while the crash-report message names the bundle ("Quaybell:
// registering <path>[ (placeholder)] for <identifier>").
// _QBRegisterPluginWithInfo(URL, install data) registers the plug-in at the
// URL (reusing its unit); the install data maps the plug-in's identifier to
// its install dictionary.
// Daemon only, inside the caller's write of the database; each opens a
// context of its own.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"

QB_NODISCARD QB_EXPORT OSStatus registerApplicationWithDictionary(KRDictionaryRef dictionary, uint32_t options);
QB_NODISCARD QB_EXPORT OSStatus _QBRegisterPluginWithInfo(KRURLRef pluginURL, KRDictionaryRef installData);
