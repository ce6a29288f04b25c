// The names of session notification codes, as logs print them.
#include "Quaybell/session/QBNotificationCode.h"

#include <gtest/gtest.h>

namespace {

TEST(NotificationCodes, NamesAndUnknownValues) {
  // Texts are compared exactly, including the trailing space of the unknown form. That form prints
  // the code as unsigned 32-bit hexadecimal: 264 becomes 0x108 and -2 becomes 0xfffffffe.
  const struct {
    QBNotificationCode code;
    const char* text;
  } cases[] = {
      {0, "kQBNotifyInvalidNotification"},
      {256, "kQBNotifyApplicationLaunch"},
      {258, "kQBNotifyApplicationDeath"},
      {289, "kQBNotifyAllTALAppsRegistered"},
      {566, "kQBNotificationApplicationProgresssChanged"},
      {657, "kQBNotifyPerstistenceSupressRelaunchAtLoginChanged"},
      {1153, "kQBNotifyHighestNotificationCode"},
      {0x7ffffffd, "kQBNotifyNotificationResetSequenceNumber"},
      {0x7fffffff, "kQBNotifyNotificationsTerminated"},
      {-1, "kQBNotifyAllNotifications"},
      {264, "(Unknown notification 0x108) "},
      {1154, "(Unknown notification 0x482) "},
      {-2, "(Unknown notification 0xfffffffe) "},
  };
  for (const auto& c : cases) EXPECT_EQ(Quaybell::asString(c.code), c.text) << c.code;
  // The name lookup returns null for a code it does not know; the "(Unknown notification ...)"
  // text comes from asString alone.
  EXPECT_EQ(Quaybell::notificationCodeName(264), nullptr);
}

}  // namespace
