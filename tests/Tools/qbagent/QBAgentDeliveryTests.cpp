// What qbagent delivers after a consented quarantine resolution: the items
// that name an application and have documents or URLs withheld from it, read
// from another process's property list with every malformed item skipped.
#include "QBAgentDelivery.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Wraps a body in the XML property list frame, so the cases show only the items that matter.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

// Passes the bytes with their length, as they would come from another process; an empty string
// therefore arrives as zero bytes.
std::vector<qbagent::Delivery> read(const std::string& text) {
  return qbagent::deliveriesOf(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The serial number is one 64-bit integer that is split into two halves: 4294971956 is 4294967296
// + 4660, which gives high 1 and low 0x1234. The second item's 9 fits in the low half and leaves
// high at 0. Paths keep their order within an item, and documents to open, documents to print and
// URLs are kept in separate lists.
TEST(AgentDelivery, ReadsTheWithheldItemsOfEachApplication) {
  const auto deliveries = read(plist(
      "<array><dict><key>QBQAppPSN</key><integer>4294971956</integer>"
      "<key>QBQItemPathsOVodoc</key><array><string>/d/a.sh</string><string>/d/b.sh</string></array>"
      "<key>QBQItemPathsOVpdoc</key><array><string>/d/p.txt</string></array>"
      "<key>QBQItemURLsOVGURL</key><array><string>https://example.com/x</string></array>"
      "<key>QBQItemPathsSuspended</key><array><string>/d/already.sh</string></array></dict>"
      "<dict><key>QBQAppPSN</key><integer>9</integer>"
      "<key>QBQItemURLsOVGURL</key><array><string>mailto:a@example.com</string></array></dict></array>"));
  // Must stop the test on a mismatch, since the lines below index both deliveries.
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].high, 1u);
  EXPECT_EQ(deliveries[0].low, 0x1234u);
  EXPECT_EQ(deliveries[0].odocPaths, (std::vector<std::string>{"/d/a.sh", "/d/b.sh"}));
  EXPECT_EQ(deliveries[0].pdocPaths, (std::vector<std::string>{"/d/p.txt"}));
  EXPECT_EQ(deliveries[0].urls, (std::vector<std::string>{"https://example.com/x"})) << "suspended items are not resent";
  EXPECT_EQ(deliveries[1].high, 0u);
  EXPECT_EQ(deliveries[1].low, 9u);
  EXPECT_EQ(deliveries[1].urls, (std::vector<std::string>{"mailto:a@example.com"}));
}

// Each malformed item is skipped alone; the sound one beside it is kept.
TEST(AgentDelivery, SkipsMalformedItemsAlone) {
  // Most malformed items carry this same serial number 5, so the path /ok is what shows which item
  // was kept.
  const std::string sound =
      "<dict><key>QBQAppPSN</key><integer>5</integer>"
      "<key>QBQItemPathsOVodoc</key><array><string>/ok</string></array></dict>";
  // Already one byte over the limit, and the slash put before it in the row adds another.
  const std::string longPath(qbagent::kMaxDeliveredStringBytes + 1, 'a');
  const struct {
    const char* why;
    std::string item;
  } cases[] = {
      {"no serial number", "<dict><key>QBQItemPathsOVodoc</key><array><string>/x</string></array></dict>"},
      {"serial number as text", "<dict><key>QBQAppPSN</key><string>5</string>"
                                "<key>QBQItemPathsOVodoc</key><array><string>/x</string></array></dict>"},
      {"serial number zero", "<dict><key>QBQAppPSN</key><integer>0</integer>"
                             "<key>QBQItemPathsOVodoc</key><array><string>/x</string></array></dict>"},
      {"paths not strings", "<dict><key>QBQAppPSN</key><integer>5</integer>"
                            "<key>QBQItemPathsOVodoc</key><array><integer>1</integer></array></dict>"},
      {"paths not an array", "<dict><key>QBQAppPSN</key><integer>5</integer>"
                             "<key>QBQItemURLsOVGURL</key><string>https://example.com</string></dict>"},
      {"empty path", "<dict><key>QBQAppPSN</key><integer>5</integer>"
                     "<key>QBQItemPathsOVodoc</key><array><string></string></array></dict>"},
      {"path too long", "<dict><key>QBQAppPSN</key><integer>5</integer>"
                        "<key>QBQItemPathsOVodoc</key><array><string>/" + longPath + "</string></array></dict>"},
      {"only suspended items", "<dict><key>QBQAppPSN</key><integer>5</integer>"
                               "<key>QBQItemPathsSuspended</key><array><string>/x</string></array></dict>"},
      {"not a dictionary", "<string>item</string>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The malformed item comes first, so a reader that gave up at the first fault would lose the
    // sound one and fail here.
    const auto deliveries = read(plist("<array>" + c.item + sound + "</array>"));
    ASSERT_EQ(deliveries.size(), 1u);
    // Compares the whole list, so a path from the malformed item merged into the sound one would
    // show as well.
    EXPECT_EQ(deliveries[0].odocPaths, (std::vector<std::string>{"/ok"}));
  }
}

// Covers no data at all, bytes that are no property list, a property list whose top is a
// dictionary, and an array without items. None of them is an error to the caller, just an empty
// result.
TEST(AgentDelivery, DataThatIsNoArrayOfItemsDeliversNothing) {
  for (const std::string& text : {std::string(), std::string("garbage"), plist("<dict/>"), plist("<array/>")})
    EXPECT_TRUE(read(text).empty()) << text;
  // The length claims ten bytes behind a null pointer, so the pointer has to be checked by itself
  // and not only the size.
  EXPECT_TRUE(qbagent::deliveriesOf(nullptr, 10).empty());
}

// The applications a consent starts: those launched and held for it, named
// by an item with the application's path or its suspended items; each once,
// and none from an item without a usable serial number.
TEST(AgentDelivery, HeldApplicationsAreThoseLaunchedForConsent) {
  const struct {
    const char* name;
    std::string items;
    // Whole serial numbers, not split into halves as in a delivery: 4294971956 is expected as
    // 0x100001234.
    std::vector<uint64_t> held;
  } cases[] = {
      {"an application record", "<dict><key>QBQAppPSN</key><integer>4294971956</integer>"
                                "<key>QBQAppPath</key><string>/A.app</string></dict>",
       {0x100001234}},
      {"suspended items", "<dict><key>QBQAppPSN</key><integer>7</integer>"
                          "<key>QBQItemPathsSuspended</key><array><string>/d</string></array></dict>",
       {7}},
      {"documents withheld from a running one",
       "<dict><key>QBQAppPSN</key><integer>7</integer>"
       "<key>QBQItemPathsOVodoc</key><array><string>/d</string></array></dict>",
       {}},
      {"twice the same", "<dict><key>QBQAppPSN</key><integer>7</integer><key>QBQAppPath</key><string>/A</string></dict>"
                         "<dict><key>QBQAppPSN</key><integer>7</integer><key>QBQAppPath</key><string>/A</string></dict>",
       {7}},
      {"no serial number", "<dict><key>QBQAppPath</key><string>/A.app</string></dict>", {}},
      {"serial number as text", "<dict><key>QBQAppPSN</key><string>7</string><key>QBQAppPath</key><string>/A</string></dict>",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = plist("<array>" + c.items + "</array>");
    EXPECT_EQ(qbagent::heldApplicationsOf(reinterpret_cast<const uint8_t*>(text.data()), text.size()), c.held);
  }
}

}  // namespace
