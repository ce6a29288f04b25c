// KRLazyTables.cpp — the tables of ICU's and libxml2's functions
// (Kelvane/KRLazyICU.h, KRLazyXML.h), filled when first asked for.
#define KR_LAZY_NO_REDIRECT
#include "KRLazyXML.h"
#include "Kelvane/KRLazyICU.h"

namespace kr::lazy {

KR_LAZY_DEFINE_TABLE(ICUCommonFunctions, icuCommon, KR_ICU_COMMON_LIBRARY, KR_ICU_COMMON_FUNCTIONS)
KR_LAZY_DEFINE_TABLE(ICUI18nFunctions, icuI18n, KR_ICU_I18N_LIBRARY, KR_ICU_I18N_FUNCTIONS)
KR_LAZY_DEFINE_TABLE(LibXML2Functions, libxml2, KR_LIBXML2_LIBRARY, KR_LIBXML2_FUNCTIONS)

}  // namespace kr::lazy
