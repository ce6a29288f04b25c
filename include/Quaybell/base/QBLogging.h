// QBLogging.h — Quaybell's log handles, its printf-style log entry point for
// other programs, and the crash-report message of the plain-function form.
//
// Every handle is of subsystem "com.orvane.quaybell" and one category; each
// getter makes its handle once (thread-safe) and the handle lives until the
// process ends. Use them with the QB_LOG_… macros of Log/Log.h.
//
// The crash-report message is the text that a crash report of this process
// shows (Log/CrashReport.h): set it before an operation that may hang or
// crash, clear it afterwards. _QBSetCrashMessage and _QBClearCrashMessage are
// serialised on their own queue and return once the message is in place.
#pragma once

#include "Log/Log.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT const Log::Handle* _QBDefaultLog(void);         // "default"
QB_EXPORT const Log::Handle* _QBAppCheckInLog(void);      // "appcheckin"
QB_EXPORT const Log::Handle* _QBExtensionsLog(void);      // "extensions"
QB_EXPORT const Log::Handle* _QBInstallLog(void);         // "appinstallation"
QB_EXPORT const Log::Handle* _QBProgressLog(void);        // "progress"
QB_EXPORT const Log::Handle* _QBDisseminationLog(void);   // "dissemination"
QB_EXPORT const Log::Handle* _QBDataSeparationLog(void);  // "datasep"
QB_EXPORT const Log::Handle* _QBDatabaseGetLog(void);     // "db"
QB_EXPORT const Log::Handle* _QBOpenLog(void);            // "open"
QB_EXPORT const Log::Handle* _QBRecordLog(void);          // "record"
QB_EXPORT const Log::Handle* _QBEnumeratorLog(void);      // "enumeration"
QB_EXPORT const Log::Handle* _QBRegistrationLog(void);    // "registration"
QB_EXPORT const Log::Handle* _QBTemplateAppLog(void);     // "templateapp"
QB_EXPORT const Log::Handle* _QBBindingLog(void);         // "binding"
QB_EXPORT const Log::Handle* _QBVXUILog(void);            // "vxui"
QB_EXPORT const Log::Handle* _QBErrorLog(void);           // "error"

// Logs a printf-style message on the "rqe" handle. level is a syslog-style
// severity: 0 to 2 fault, 3 error, 4 and 5 default, 6 info, 7 debug, anything
// else (taken as unsigned) default. The text is cut to 8,191 bytes and logged
// as private data; an empty text logs nothing.
QB_EXPORT void _QBLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The crash-report message of the plain-function form: a copy of message
// (NULL clears it).
QB_EXPORT void _QBSetCrashMessage(KRStringRef message);
QB_EXPORT void _QBClearCrashMessage(void);
// Clears the message after that many seconds; returns at once.
QB_EXPORT void _QBClearCrashMessageAfterDelay(double seconds);
// Sets the message at once on the calling thread (the worker of the three above).
QB_EXPORT void _QBSetFaultscribeMessage(KRStringRef message);

// Logs the warnings that registration collected for a path.
QB_EXPORT void _QBRegistrationWarningPath(KRStringRef path, KRStringRef warnings);

QB_EXTERN_C_END
