// NotifyPayload.h — notifications that carry a user-info dictionary, posted
// to every process of the user (and, for root, of every user).
//
// notify_post_payload writes one message file (NotifyMessage.h) into the
// process's notify folder (the folder of named notifications, Notify.h): the
// name and the user info as a binary property list of at most
// NOTIFY_PAYLOAD_MAX bytes. Every process that has a payload observer for the
// name reads the file on its watcher thread and submits the observer's
// handler to the observer's queue with the name, an immutable copy of the
// user info and the poster's user. A user's folder serves all of the user's
// sessions, and every user's processes also watch the system folder, which
// only root writes: a user's post reaches all of that user's processes, a
// root's post the processes of every user.
//
// Who can post: only the folder's owner can write message files into it
// (mode 0700, or 0755 for the system folder), and a reader takes a message
// only from a regular file owned by the folder's owner, so a message always
// comes from the folder's user (for the system folder: root). The reader
// checks everything else as well (NotifyMessage.h) and ignores, with a log
// line, a file that does not pass.
//
// Order and bounds. Message files are numbered by a counter shared by the
// posters of the folder, so their names sort in post order; each observer
// gets the messages of one folder in the order the watcher sees them appear
// (for one poster, its post order). The folder keeps the last
// NOTIFY_MESSAGES_KEPT messages at most: each post removes the message
// NOTIFY_MESSAGES_KEPT posts older than itself, and every 64th post (and a
// process's first) also removes messages older than NOTIFY_MESSAGE_LIFETIME
// seconds and any left behind by posters that died. A watcher that falls
// further behind than that loses the messages removed meanwhile.
//
// Deliveries. An observer gets the messages posted after it was added (those
// whose number was taken later); a post in this process is submitted to this
// process's observers before notify_post_payload returns, and to nobody
// twice. Once notify_remove_payload_observer returns, the observer's handler
// is not started again. Message files are never synced to disk: they are
// run-time state, like the names' files.
//
// All functions are thread-safe.
#pragma once

#include "Dispatch/Queue.h"
#include "Kelvane/KRBase.h"
#include "Notify/Notify.h"

#include <cstdint>
#include <functional>
#include <sys/types.h>

enum {
  NOTIFY_PAYLOAD_MAX = 64 * 1024,  // bytes of the user info's binary property list
  NOTIFY_MESSAGES_KEPT = 256,      // message files a folder keeps at most
  NOTIFY_MESSAGE_LIFETIME = 60,    // seconds after which a message file may be removed
};

// One delivery: the name, the user info (immutable; null when posted without
// one) and the user whose folder held the message (this user, or root for
// the system folder). Valid for the duration of the handler's call.
struct notify_payload_t {
  const char* name;
  KRDictionaryRef userInfo;
  uid_t sender;
};
using notify_payload_handler_t = std::function<void(const notify_payload_t& payload)>;

KR_EXTERN_C_BEGIN

// Posts the name with the user info (null: none). NOTIFY_STATUS_INVALID_NAME
// for a name refused as by notify_post; NOTIFY_STATUS_INVALID_PAYLOAD when
// userInfo holds anything but property-list values or its binary form is
// larger than NOTIFY_PAYLOAD_MAX (nothing is written); NOTIFY_STATUS_FAILED
// when the folder cannot be used or written.
KR_EXPORT uint32_t notify_post_payload(const char* name, KRDictionaryRef userInfo);
// Adds an observer of the name's payload posts; *out_observer receives its
// number (non-negative; -1 on failure). NOTIFY_STATUS_INVALID_REQUEST without
// an out-parameter, queue or handler.
KR_EXPORT uint32_t notify_add_payload_observer(const char* name, const dispatch::Queue& queue,
                                               notify_payload_handler_t handler, int* out_observer);
// NOTIFY_STATUS_INVALID_TOKEN for a number that is not an observer's.
KR_EXPORT uint32_t notify_remove_payload_observer(int observer);

KR_EXTERN_C_END
