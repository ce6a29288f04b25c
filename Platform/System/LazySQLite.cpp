// LazySQLite.cpp — the table of SQLite's functions (System/LazySQLite.h),
// filled when first asked for.
#define KR_LAZY_NO_REDIRECT
#include "System/LazySQLite.h"

namespace sys::lazy {

KR_LAZY_DEFINE_TABLE(SQLiteFunctions, sqlite, SYS_SQLITE_LIBRARY, SYS_SQLITE_FUNCTIONS)

}  // namespace sys::lazy
