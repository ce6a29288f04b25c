// LazySQLite.h — the functions of SQLite that System and the Quaybell
// library call, opened at their first use (Kelvane/KRLazyLibrary.h).
// Included instead of <sqlite3.h>.
#pragma once

#include <sqlite3.h>

#include "Kelvane/KRLazyLibrary.h"

#define SYS_SQLITE_LIBRARY "libsqlite3.so.0"

#define SYS_SQLITE_FUNCTIONS(X) \
  X(sqlite3_bind_blob) \
  X(sqlite3_bind_double) \
  X(sqlite3_bind_int) \
  X(sqlite3_bind_int64) \
  X(sqlite3_bind_null) \
  X(sqlite3_bind_parameter_index) \
  X(sqlite3_bind_text) \
  X(sqlite3_busy_timeout) \
  X(sqlite3_clear_bindings) \
  X(sqlite3_close) \
  X(sqlite3_close_v2) \
  X(sqlite3_column_blob) \
  X(sqlite3_column_bytes) \
  X(sqlite3_column_count) \
  X(sqlite3_column_double) \
  X(sqlite3_column_int) \
  X(sqlite3_column_int64) \
  X(sqlite3_column_name) \
  X(sqlite3_column_text) \
  X(sqlite3_column_type) \
  X(sqlite3_db_cacheflush) \
  X(sqlite3_errcode) \
  X(sqlite3_errmsg) \
  X(sqlite3_errstr) \
  X(sqlite3_exec) \
  X(sqlite3_finalize) \
  X(sqlite3_free) \
  X(sqlite3_open_v2) \
  X(sqlite3_prepare_v2) \
  X(sqlite3_prepare_v3) \
  X(sqlite3_reset) \
  X(sqlite3_step) \
  X(sqlite3_threadsafe)

namespace sys::lazy {

KR_LAZY_DECLARE_TABLE(SQLiteFunctions, sqlite, SYS_SQLITE_FUNCTIONS, KR_EXPORT)

}  // namespace sys::lazy

#ifndef KR_LAZY_NO_REDIRECT
#define sqlite3_bind_blob (::sys::lazy::sqlite().sqlite3_bind_blob)
#define sqlite3_bind_double (::sys::lazy::sqlite().sqlite3_bind_double)
#define sqlite3_bind_int (::sys::lazy::sqlite().sqlite3_bind_int)
#define sqlite3_bind_int64 (::sys::lazy::sqlite().sqlite3_bind_int64)
#define sqlite3_bind_null (::sys::lazy::sqlite().sqlite3_bind_null)
#define sqlite3_bind_parameter_index (::sys::lazy::sqlite().sqlite3_bind_parameter_index)
#define sqlite3_bind_text (::sys::lazy::sqlite().sqlite3_bind_text)
#define sqlite3_busy_timeout (::sys::lazy::sqlite().sqlite3_busy_timeout)
#define sqlite3_clear_bindings (::sys::lazy::sqlite().sqlite3_clear_bindings)
#define sqlite3_close (::sys::lazy::sqlite().sqlite3_close)
#define sqlite3_close_v2 (::sys::lazy::sqlite().sqlite3_close_v2)
#define sqlite3_column_blob (::sys::lazy::sqlite().sqlite3_column_blob)
#define sqlite3_column_bytes (::sys::lazy::sqlite().sqlite3_column_bytes)
#define sqlite3_column_count (::sys::lazy::sqlite().sqlite3_column_count)
#define sqlite3_column_double (::sys::lazy::sqlite().sqlite3_column_double)
#define sqlite3_column_int (::sys::lazy::sqlite().sqlite3_column_int)
#define sqlite3_column_int64 (::sys::lazy::sqlite().sqlite3_column_int64)
#define sqlite3_column_name (::sys::lazy::sqlite().sqlite3_column_name)
#define sqlite3_column_text (::sys::lazy::sqlite().sqlite3_column_text)
#define sqlite3_column_type (::sys::lazy::sqlite().sqlite3_column_type)
#define sqlite3_db_cacheflush (::sys::lazy::sqlite().sqlite3_db_cacheflush)
#define sqlite3_errcode (::sys::lazy::sqlite().sqlite3_errcode)
#define sqlite3_errmsg (::sys::lazy::sqlite().sqlite3_errmsg)
#define sqlite3_errstr (::sys::lazy::sqlite().sqlite3_errstr)
#define sqlite3_exec (::sys::lazy::sqlite().sqlite3_exec)
#define sqlite3_finalize (::sys::lazy::sqlite().sqlite3_finalize)
#define sqlite3_free (::sys::lazy::sqlite().sqlite3_free)
#define sqlite3_open_v2 (::sys::lazy::sqlite().sqlite3_open_v2)
#define sqlite3_prepare_v2 (::sys::lazy::sqlite().sqlite3_prepare_v2)
#define sqlite3_prepare_v3 (::sys::lazy::sqlite().sqlite3_prepare_v3)
#define sqlite3_reset (::sys::lazy::sqlite().sqlite3_reset)
#define sqlite3_step (::sys::lazy::sqlite().sqlite3_step)
#define sqlite3_threadsafe (::sys::lazy::sqlite().sqlite3_threadsafe)
#endif
