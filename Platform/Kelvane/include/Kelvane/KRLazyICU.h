// KRLazyICU.h — ICU's C functions, opened at their first use
// (Kelvane/KRLazyLibrary.h). A file that calls ICU includes this header
// instead of ICU's own: ICU's names then call through the tables below, the
// common library's and the internationalisation library's apart, so that a
// program using only the first never loads the second.
#pragma once

#include <unicode/ubidi.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/unum.h>
#include <unicode/uregex.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/utrans.h>
#include <unicode/uvernum.h>

#include "Kelvane/KRLazyLibrary.h"

// The redirections below name ICU 72's functions.
static_assert(U_ICU_VERSION_MAJOR_NUM == 72, "Kelvane/KRLazyICU.h: rename the _72 suffixes for this ICU version");

// The library files, by the major version the headers are of.
#define KR_ICU_COMMON_LIBRARY "libicuuc.so." KR_LAZY_STRING(U_ICU_VERSION_MAJOR_NUM)
// KR_LAZY_STRING takes two steps so that U_ICU_VERSION_MAJOR_NUM is expanded before it is quoted:
// with major version 72 the pieces join to "libicui18n.so.72". A single # would quote the macro's
// own name instead.
#define KR_ICU_I18N_LIBRARY "libicui18n.so." KR_LAZY_STRING(U_ICU_VERSION_MAJOR_NUM)

// Each entry is expanded three times: as a typed table member, as the exported name to look up and
// as the assignment from its slot. Entries carry no version suffix, because ICU's headers turn
// u_foldCase into u_foldCase_72 during expansion. An entry must be a function this very library
// exports: one missing name makes openLibraryOrExit end the program at the first use of the table,
// whichever function was called.
#define KR_ICU_COMMON_FUNCTIONS(X) \
  X(u_charType) \
  X(u_foldCase) \
  X(u_getCombiningClass) \
  X(u_getIntPropertyValue) \
  X(u_isUWhiteSpace) \
  X(u_isalnum) \
  X(u_memcpy) \
  X(u_strFoldCase) \
  X(u_strFromUTF8) \
  X(u_strToUTF8) \
  X(ubidi_close) \
  X(ubidi_getBaseDirection) \
  X(ubidi_getResultLength) \
  X(ubidi_getVisualMap) \
  X(ubidi_open) \
  X(ubidi_setPara) \
  X(ubidi_setReorderingOptions) \
  X(ucasemap_open) \
  X(ucasemap_utf8ToLower) \
  X(ucasemap_utf8ToUpper) \
  X(uloc_addLikelySubtags) \
  X(uloc_canonicalize) \
  X(uloc_forLanguageTag) \
  X(uloc_getCountry) \
  X(uloc_getDefault) \
  X(uloc_getLanguage) \
  X(uloc_getScript) \
  X(uloc_toLanguageTag) \
  X(unorm2_getDecomposition) \
  X(unorm2_getNFCInstance) \
  X(unorm2_getNFDInstance) \
  X(unorm2_getNFKCInstance) \
  X(unorm2_getNFKDInstance) \
  X(unorm2_normalize) \
  X(uset_addAll) \
  X(uset_addRange) \
  X(uset_add) \
  X(uset_close) \
  X(uset_contains) \
  X(uset_freeze) \
  X(uset_getItemCount) \
  X(uset_getItem) \
  X(uset_openEmpty) \
  X(uset_openPattern) \
  X(utext_close) \
  X(utext_openUTF8)

// The order of entries is free, since the names and the assignments come from the same list and so
// agree on the index: 24 entries here, with utrans_transUChars in slots[23]. Adding or moving an
// entry changes the layout of the table, so everything that includes this header has to be rebuilt
// with it.
#define KR_ICU_I18N_FUNCTIONS(X) \
  X(ucol_close) \
  X(ucol_open) \
  X(ucol_setAttribute) \
  X(ucol_setStrength) \
  X(ucol_strcollUTF8) \
  X(ucol_strcoll) \
  X(unum_close) \
  X(unum_formatInt64) \
  X(unum_open) \
  X(uregex_clone) \
  X(uregex_close) \
  X(uregex_findNext) \
  X(uregex_matches) \
  X(uregex_openUText) \
  X(uregex_open) \
  X(uregex_setText) \
  X(uregex_setTimeLimit) \
  X(uregex_setUText) \
  X(uspoof_close) \
  X(uspoof_getSkeleton) \
  X(uspoof_open) \
  X(utrans_close) \
  X(utrans_openU) \
  X(utrans_transUChars)

namespace kr::lazy {

// The tables must be declared before the redirections below. Once u_foldCase_72 is a macro, the
// member declarations and the quoted names would expand to the accessor expression instead of the
// plain function name. For the same reason, KR_LAZY_DEFINE_TABLE needs KR_LAZY_NO_REDIRECT defined
// where it is used with these lists.
KR_LAZY_DECLARE_TABLE(ICUCommonFunctions, icuCommon, KR_ICU_COMMON_FUNCTIONS, KR_EXPORT)
KR_LAZY_DECLARE_TABLE(ICUI18nFunctions, icuI18n, KR_ICU_I18N_FUNCTIONS, KR_EXPORT)

}  // namespace kr::lazy

// ICU's headers rename every function to <name>_<major version>; those
// names now go through the tables.
#ifndef KR_LAZY_NO_REDIRECT
#define u_charType_72 (::kr::lazy::icuCommon().u_charType_72)
// A call u_foldCase(c, options) becomes u_foldCase_72(c, options) through ICU's header, then
// (::kr::lazy::icuCommon().u_foldCase_72)(c, options) through this line. The inner name stays as
// it is, because a macro is not expanded again inside its own expansion; it then names the table's
// member.
#define u_foldCase_72 (::kr::lazy::icuCommon().u_foldCase_72)
#define u_getCombiningClass_72 (::kr::lazy::icuCommon().u_getCombiningClass_72)
#define u_getIntPropertyValue_72 (::kr::lazy::icuCommon().u_getIntPropertyValue_72)
#define u_isUWhiteSpace_72 (::kr::lazy::icuCommon().u_isUWhiteSpace_72)
#define u_isalnum_72 (::kr::lazy::icuCommon().u_isalnum_72)
#define u_memcpy_72 (::kr::lazy::icuCommon().u_memcpy_72)
#define u_strFoldCase_72 (::kr::lazy::icuCommon().u_strFoldCase_72)
#define u_strFromUTF8_72 (::kr::lazy::icuCommon().u_strFromUTF8_72)
#define u_strToUTF8_72 (::kr::lazy::icuCommon().u_strToUTF8_72)
// Redirections act only on text that follows them. Inline code in the ICU headers included above,
// such as the closing of a LocalUBiDiPointer, still names ubidi_close_72 directly and would need
// the library at link time.
#define ubidi_close_72 (::kr::lazy::icuCommon().ubidi_close_72)
#define ubidi_getBaseDirection_72 (::kr::lazy::icuCommon().ubidi_getBaseDirection_72)
#define ubidi_getResultLength_72 (::kr::lazy::icuCommon().ubidi_getResultLength_72)
#define ubidi_getVisualMap_72 (::kr::lazy::icuCommon().ubidi_getVisualMap_72)
#define ubidi_open_72 (::kr::lazy::icuCommon().ubidi_open_72)
#define ubidi_setPara_72 (::kr::lazy::icuCommon().ubidi_setPara_72)
#define ubidi_setReorderingOptions_72 (::kr::lazy::icuCommon().ubidi_setReorderingOptions_72)
#define ucasemap_open_72 (::kr::lazy::icuCommon().ucasemap_open_72)
#define ucasemap_utf8ToLower_72 (::kr::lazy::icuCommon().ucasemap_utf8ToLower_72)
#define ucasemap_utf8ToUpper_72 (::kr::lazy::icuCommon().ucasemap_utf8ToUpper_72)
#define uloc_addLikelySubtags_72 (::kr::lazy::icuCommon().uloc_addLikelySubtags_72)
#define uloc_canonicalize_72 (::kr::lazy::icuCommon().uloc_canonicalize_72)
#define uloc_forLanguageTag_72 (::kr::lazy::icuCommon().uloc_forLanguageTag_72)
#define uloc_getCountry_72 (::kr::lazy::icuCommon().uloc_getCountry_72)
#define uloc_getDefault_72 (::kr::lazy::icuCommon().uloc_getDefault_72)
#define uloc_getLanguage_72 (::kr::lazy::icuCommon().uloc_getLanguage_72)
#define uloc_getScript_72 (::kr::lazy::icuCommon().uloc_getScript_72)
#define uloc_toLanguageTag_72 (::kr::lazy::icuCommon().uloc_toLanguageTag_72)
#define unorm2_getDecomposition_72 (::kr::lazy::icuCommon().unorm2_getDecomposition_72)
// The normalizer instances belong to ICU and are not closed by callers, so the list has no closing
// function for them.
#define unorm2_getNFCInstance_72 (::kr::lazy::icuCommon().unorm2_getNFCInstance_72)
#define unorm2_getNFDInstance_72 (::kr::lazy::icuCommon().unorm2_getNFDInstance_72)
#define unorm2_getNFKCInstance_72 (::kr::lazy::icuCommon().unorm2_getNFKCInstance_72)
#define unorm2_getNFKDInstance_72 (::kr::lazy::icuCommon().unorm2_getNFKDInstance_72)
#define unorm2_normalize_72 (::kr::lazy::icuCommon().unorm2_normalize_72)
#define uset_addAll_72 (::kr::lazy::icuCommon().uset_addAll_72)
#define uset_addRange_72 (::kr::lazy::icuCommon().uset_addRange_72)
#define uset_add_72 (::kr::lazy::icuCommon().uset_add_72)
// To pass a function as a pointer, say as a deleter, write uset_close without &: the name is now a
// table member, and &uset_close would give the address of that member, not of the function. Nor is
// it a constant expression, so it cannot be a template argument.
#define uset_close_72 (::kr::lazy::icuCommon().uset_close_72)
#define uset_contains_72 (::kr::lazy::icuCommon().uset_contains_72)
#define uset_freeze_72 (::kr::lazy::icuCommon().uset_freeze_72)
#define uset_getItemCount_72 (::kr::lazy::icuCommon().uset_getItemCount_72)
#define uset_getItem_72 (::kr::lazy::icuCommon().uset_getItem_72)
#define uset_openEmpty_72 (::kr::lazy::icuCommon().uset_openEmpty_72)
#define uset_openPattern_72 (::kr::lazy::icuCommon().uset_openPattern_72)
#define utext_close_72 (::kr::lazy::icuCommon().utext_close_72)
// The UText made here reads the caller's bytes in place, so they must outlive it. Handing it to
// uregex_openUText or uregex_setUText uses both tables.
#define utext_openUTF8_72 (::kr::lazy::icuCommon().utext_openUTF8_72)
// From here on the names go through icuI18n(). A redirection to the wrong accessor does not
// compile, as that table has no such member.
#define ucol_close_72 (::kr::lazy::icuI18n().ucol_close_72)
#define ucol_open_72 (::kr::lazy::icuI18n().ucol_open_72)
#define ucol_setAttribute_72 (::kr::lazy::icuI18n().ucol_setAttribute_72)
#define ucol_setStrength_72 (::kr::lazy::icuI18n().ucol_setStrength_72)
// Each call passes through the accessor and its check that the table is filled, even inside a
// sort; only the first one opens the library.
#define ucol_strcollUTF8_72 (::kr::lazy::icuI18n().ucol_strcollUTF8_72)
#define ucol_strcoll_72 (::kr::lazy::icuI18n().ucol_strcoll_72)
#define unum_close_72 (::kr::lazy::icuI18n().unum_close_72)
#define unum_formatInt64_72 (::kr::lazy::icuI18n().unum_formatInt64_72)
#define unum_open_72 (::kr::lazy::icuI18n().unum_open_72)
#define uregex_clone_72 (::kr::lazy::icuI18n().uregex_clone_72)
#define uregex_close_72 (::kr::lazy::icuI18n().uregex_close_72)
#define uregex_findNext_72 (::kr::lazy::icuI18n().uregex_findNext_72)
#define uregex_matches_72 (::kr::lazy::icuI18n().uregex_matches_72)
#define uregex_openUText_72 (::kr::lazy::icuI18n().uregex_openUText_72)
#define uregex_open_72 (::kr::lazy::icuI18n().uregex_open_72)
#define uregex_setText_72 (::kr::lazy::icuI18n().uregex_setText_72)
#define uregex_setTimeLimit_72 (::kr::lazy::icuI18n().uregex_setTimeLimit_72)
#define uregex_setUText_72 (::kr::lazy::icuI18n().uregex_setUText_72)
#define uspoof_close_72 (::kr::lazy::icuI18n().uspoof_close_72)
#define uspoof_getSkeleton_72 (::kr::lazy::icuI18n().uspoof_getSkeleton_72)
#define uspoof_open_72 (::kr::lazy::icuI18n().uspoof_open_72)
#define utrans_close_72 (::kr::lazy::icuI18n().utrans_close_72)
#define utrans_openU_72 (::kr::lazy::icuI18n().utrans_openU_72)
// A new function needs both a list entry and a redirection. Without the redirection, calls bypass
// the table and need the library at link time; without the entry, they do not compile.
#define utrans_transUChars_72 (::kr::lazy::icuI18n().utrans_transUChars_72)
#endif
