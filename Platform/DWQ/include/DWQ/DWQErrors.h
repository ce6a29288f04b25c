// DWQErrors.h — the error objects that connections deliver in place of a
// message or a reply.
//
// An error object has the type DWQ_TYPE_ERROR and reads like a dictionary
// that cannot be changed: DWQ_ERROR_KEY_DESCRIPTION holds its text, and any
// other key reads as missing (false, 0, NULL). The three connection errors
// are immortal singletons, compared by address:
//   DWQ_ERROR_CONNECTION_INTERRUPTED  the peer of a named connection went
//       away; pending replies get it, and the next message connects to the
//       service again.
//   DWQ_ERROR_CONNECTION_INVALID  the service cannot be reached, the peer of
//       an anonymous or accepted connection went away, the peer broke the
//       protocol, or the connection was cancelled; it is the connection's
//       last event.
//   DWQ_ERROR_TERMINATION_IMMINENT  this process has announced that it is
//       about to end (dwq_set_termination_imminent).
// Other error objects (a message that could not be encoded) are made fresh
// and carry their reason in the description.
#pragma once

#include "DWQ/DWQBase.h"

KR_EXTERN_C_BEGIN

#define DWQ_ERROR_KEY_DESCRIPTION "DWQErrorDescription"

KR_EXPORT dwq_object_t _dwq_error_connection_interrupted(void);
KR_EXPORT dwq_object_t _dwq_error_connection_invalid(void);
KR_EXPORT dwq_object_t _dwq_error_termination_imminent(void);

#define DWQ_ERROR_CONNECTION_INTERRUPTED (_dwq_error_connection_interrupted())
#define DWQ_ERROR_CONNECTION_INVALID (_dwq_error_connection_invalid())
#define DWQ_ERROR_TERMINATION_IMMINENT (_dwq_error_termination_imminent())

// The description text of an error object; NULL for other values.
KR_EXPORT const char* dwq_error_get_description(dwq_object_t error);

KR_EXTERN_C_END
