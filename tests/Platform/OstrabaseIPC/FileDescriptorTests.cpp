// Descriptors as arguments of remote calls: they reach the other side as
// descriptors of the same open file, and only through a message.
#include "OstrabaseIPC/RZDWQFileDescriptor.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

// Serves one descriptor that it borrows and never closes. The test must keep it open for as long
// as calls can arrive.
class ServeDescriptor final : public RZDWQListenerDelegate {
 public:
  explicit ServeDescriptor(int fd) : fd_(fd) {}
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    kr::Ref<RZDWQInterface> i = RZDWQInterface::interfaceWithProtocol("FD");
    // The empty group is for the arguments, the last one names the class allowed in the reply. The
    // caller declares the same signature on its side.
    i->addSelector("file:", {}, {{RZDWQFileDescriptor::staticClass()}});
    // A local copy lets the handler capture the number alone, so it does not depend on this
    // delegate's lifetime.
    int fd = fd_;
    i->setHandler("file:", [fd](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
      reply({RZDWQFileDescriptor::descriptorWithFileDescriptor(fd)});
    });
    connection.setExportedInterface(i);
    connection.resume();
    return true;
  }

 private:
  int fd_;
};

TEST(RZDWQFileDescriptor, ReachesTheCallerAsADescriptorOfTheSameFile) {
  int memfd = memfd_create("fd-test", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  // Writing leaves the file offset at 8, and duplicated descriptors share that offset. This is why
  // the contents are later read with pread at position 0: a plain read would start at the end and
  // return nothing.
  ASSERT_EQ(write(memfd, "contents", 8), 8);
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  listener->setDelegate(std::make_shared<ServeDescriptor>(memfd));
  listener->resume();
  kr::Ref<RZDWQConnection> c = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
  kr::Ref<RZDWQInterface> remote = RZDWQInterface::interfaceWithProtocol("FD");
  remote->addSelector("file:", {}, {{RZDWQFileDescriptor::staticClass()}});
  c->setRemoteObjectInterface(remote);
  c->resume();
  kr::Ref<const RZDWQFileDescriptor> received;
  kr::Ref<const RZError> error;
  // Both blocks store references in locals, so that the error and the descriptor can still be
  // examined once the call has returned.
  c->synchronousRemoteObjectProxyWithErrorHandler([&](const RZError* e) { error = kr::Ref<const RZError>(e); })
      ->call("file:", {}, [&](RZDWQArguments args) {
        received = kr::Ref<const RZDWQFileDescriptor>(rz::cast<RZDWQFileDescriptor>(args[0].get()));
      });
  ASSERT_TRUE(received) << (error ? error->code() : 0);
  // The sender is the kernel's peer of the message: here this very process.
  EXPECT_EQ(audit_token_to_euid(received->senderAuditToken()), geteuid());
  EXPECT_EQ(pid_t(received->senderAuditToken().val[sys::kAuditTokenProcessID]), getpid());
  EXPECT_TRUE(sys::isNullAuditToken(RZDWQFileDescriptor::descriptorWithFileDescriptor(memfd)->senderAuditToken()))
      << "a descriptor made here names no sender";
  EXPECT_FALSE(RZDWQFileDescriptor::canTravel()) << "outside the encoding of a call";
  // The duplicate belongs to the test and is closed here, apart from the descriptor that the
  // received object holds.
  int fd = received->dup();
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  EXPECT_EQ(pread(fd, buffer, 8, 0), 8);
  EXPECT_EQ(std::memcmp(buffer, "contents", 8), 0);
  close(fd);
  c->invalidate();
  listener->invalidate();
  close(memfd);
}

// Archiving succeeds and yields data; the refusal comes when that data is read back, as a
// corrupt-read error.
TEST(RZDWQFileDescriptor, CannotTravelInAPlainArchive) {
  // Standard error serves only as a descriptor number that is normally open. A negative number
  // gives no object at all.
  kr::Ref<const RZDWQFileDescriptor> descriptor = RZDWQFileDescriptor::descriptorWithFileDescriptor(STDERR_FILENO);
  ASSERT_TRUE(descriptor);
  EXPECT_FALSE(RZDWQFileDescriptor::descriptorWithFileDescriptor(-1));
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(descriptor.get(), true, &error);
  ASSERT_TRUE(data);
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClass(RZDWQFileDescriptor::staticClass(), data, &error);
  EXPECT_FALSE(back);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), RZCoderReadCorruptError);
}

}  // namespace
