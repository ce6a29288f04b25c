// Finding or registering the container of a node.
#include "tables/QBContainerRegistration.h"

#include "DWQ/DWQTransaction.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "base/QBAssertions.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNodeBookmark.h"
#include "tables/QBContainerData.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"

namespace Quaybell::Containers {

namespace {

// Maps a node to the container unit of its volume and records a unit when none exists.
// createNodesAndFlagsForNode works out the volume node, the disk image node and the flags; the
// searches compare those flags with stored records for equality, so a change in how they are
// computed keeps older records from matching. _QBContainerFindOrRegisterWithNode searches first
// and, finding nothing, calls _QBContainerAddWithNode synchronously. That function forwards to the
// daemon or reads the volume and lets addContainer search again and write. The outcome travels
// through the completion, where unit 0 means failure.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// Puts the given text into the error as its debug description, so the log shows which argument was
// refused.
kr::Ref<const RZError> parameterError(const char* function, const char* description) {
  kr::Ref<KRStringRef> text = kr::makeString(description);
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, text.get(), nullptr, nullptr));
  return makeRZError(RZOSStatusErrorDomain, kQBParamErr, function, __LINE__, info.get());
}

// What the work of a registration found out about the volume.
struct Volume {
  kr::Ref<FSNode> node;
  QBContainerFlags flags = 0;
  kr::Ref<KRDataRef> bookmark;
  // Empty when there is no image node and also when the image's bookmark could not be made;
  // addContainer then records no image alias.
  kr::Ref<KRDataRef> diskImageBookmark;
  uint64_t volumeID = 0;
};

using Completion = DaemonServices::RegistrationCompletion;

// Finds the volume's container among the units, or records a new one; in a
// write of the database (or in a process without a daemon).
void addContainer(QBContext* callersContext, const Volume& volume, const Completion& completion) {
  Database::Context context(callersContext);
  // The caller's context is preferred. An asynchronous write passes null and works with the one
  // the local object supplies, which therefore has to live as long as c.
  QBContext* c = callersContext ? callersContext : static_cast<QBContext*>(context);
  if (!c) {
    completion(0, context.error());
    return;
  }
  _QBDatabase* db = c->db.get();
  QB_LOG_DEBUG(log(), "Cheaply searching for volume %{private}@ in existing records", volume.node.get());
  QBContainerID found = 0;
  // Compares stored values alone and resolves no alias. The volume ID counts just for units
  // recorded as mounted.
  forEach(db, [&](QBContainerID unit, const QBContainerData& data, bool* stop) {
    if (data.flags == volume.flags && data.isMounted() && data.volumeID == volume.volumeID) found = unit, *stop = true;
  });
  if (!found) {
    QB_LOG_DEBUG(log(), "Expensively searching for volume %{private}@ in existing records", volume.node.get());
    // Ignores the mounted state and the stored ID and asks whether the path alias leads to this
    // volume. A volume recorded with ID 7 that now has ID 9 is missed by the first search and
    // found by this one.
    forEach(db, [&](QBContainerID unit, const QBContainerData& data, bool* stop) {
      if (data.flags == volume.flags && aliasDesignates(db, data.pathAlias, data.volumeID, 0, volume.node.get()))
        found = unit, *stop = true;
    });
    // Passes on the present ID, 9 in that case, so that the record can follow the volume.
    if (found) _QBContainerSetMounted(db, found, volume.volumeID);
  }
  if (found) {
    QB_LOG_DEBUG(log(), "Found database record for volume %{private}@ with volume ID %llu", volume.node.get(),
                 static_cast<unsigned long long>(volume.volumeID));
    completion(found, nullptr);
    return;
  }
  QB_LOG_DEBUG(log(), "Adding database record for volume %{private}@ with volume ID %llu", volume.node.get(),
               static_cast<unsigned long long>(volume.volumeID));
  kr::Ref<const RZError> error;
  QBContainerData record{volume.flags, kQBContainerStateUnknown, 0, 0, volume.volumeID, 0, 0};
  record.pathAlias = aliasAdd(db, volume.bookmark.get(), &error);
  // The image alias is tried after the path alias has succeeded, so a failure of the first leaves
  // nothing to undo.
  if (record.pathAlias && volume.diskImageBookmark) record.diskImageAlias = aliasAdd(db, volume.diskImageBookmark.get(), &error);
  QBContainerID unit = 0;
  // With an image bookmark both aliases must have been stored; without one the path alias is
  // enough.
  if (record.pathAlias && (record.diskImageAlias || !volume.diskImageBookmark)) {
    if (OSStatus status = _QBContainerAdd(db, &unit, record))
      _QBGetRZErrorFromOSStatusImpl(status, &error, "_QBContainerAdd_block_invoke", __LINE__);
  }
  // A unit of 0 covers all the ways to fail above: either alias missing, or the add refused.
  if (!unit) {
    // Nothing of a failed registration stays in the store.
    if (record.pathAlias) (void)aliasRemove(db, record.pathAlias);
    if (record.diskImageAlias) (void)aliasRemove(db, record.diskImageAlias);
    // Supplies a general error when the failing call left none, so that the completion does not
    // get unit 0 without a reason.
    if (!error) _QBGetRZErrorFromOSStatusImpl(kQBUnknownError, &error, "_QBContainerAdd_block_invoke", __LINE__);
    QB_LOG_ERROR(log(), "Error adding database record for volume %{private}@ with volume ID %llu: %{public}@",
                 volume.node.get(), static_cast<unsigned long long>(volume.volumeID), error.get());
    completion(0, error.get());
    return;
  }
  // Comes after the add, which yields the unit number, and before the completion, because the
  // record was added in the unknown state.
  _QBContainerSetMounted(db, unit, volume.volumeID);
  completion(unit, nullptr);
}

// Reads what a registration needs of the node's volume; false with the error.
QB_NODISCARD bool readVolume(const FSNode* node, Volume* volume, kr::Ref<const RZError>* error) {
  kr::Ref<FSNode> diskImageNode;
  if (!createNodesAndFlagsForNode(node, &volume->node, &diskImageNode, &volume->flags, error)) return false;
  volume->bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*volume->node, nullptr, error);
  if (!volume->bookmark) return false;
  if (diskImageNode) {
    // Kept apart from the caller's error: a missing image bookmark does not fail the registration,
    // and a true result should not come with an error.
    kr::Ref<const RZError> ignored;
    volume->diskImageBookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*diskImageNode, nullptr, &ignored);
    if (!volume->diskImageBookmark)
      QB_LOG_DEFAULT(log(),
                     "_QBContainerAddWithNode(%{private}@, failed to get bookmarkData for diskImageNode %{private}@ but "
                     "registering this container anyway.",
                     node, diskImageNode.get());
  }
  // The ID is required, because addContainer compares and stores it.
  return volume->node->getVolumeIdentifier(&volume->volumeID, error);
}

// Whether the unit is the container of the volume: same flags, and (but for
// the root volume, of which there is one) a path alias that designates the
// volume node.
bool designatesVolume(_QBDatabase* db, const QBContainerData& data, QBContainerFlags flags, uint64_t volumeID,
                      const FSNode* volumeNode) {
  // The flags go first as the cheap test, so an alias is resolved just for a unit whose flags
  // agree and that is not the root volume.
  return data.flags == flags &&
         ((flags & kQBContainerFlagRoot) || aliasDesignates(db, data.pathAlias, volumeID, 0, volumeNode));
}

}  // namespace

bool createNodesAndFlagsForNode(const FSNode* node, kr::Ref<FSNode>* outVolumeNode, kr::Ref<FSNode>* outDiskImageNode,
                                QBContainerFlags* outFlags, kr::Ref<const RZError>* outError) {
  if (!node) {
    if (outError) *outError = parameterError("_QBCreateContainerNodesAndFlagsForNode", "inNode");
    return false;
  }
  kr::Ref<FSNode> volume = node->volumeNodeWithFlags(0, outError);
  if (!volume) return false;
  QBContainerFlags flags = 0;
  const FSNode* root = FSNode::rootVolumeNode();
  const FSNode* preboot = FSNode::prebootVolumeNode();
  // Either fixed node may be null, which skips its test. Root is tested first and gets both flags,
  // preboot just the system-managed one.
  if (root && volume->equals(*root))
    flags = kQBContainerFlagRoot | kQBContainerFlagSystemManaged;
  else if (preboot && volume->equals(*preboot))
    flags = kQBContainerFlagSystemManaged;
  Boolean translocated = false;
  if (!securityServices()._QBIsNodeTranslocatedMountPoint(volume.get(), &translocated, outError)) return false;
  if (translocated) flags |= kQBContainerFlagTranslocationMount;
  kr::Ref<FSNode> diskImage;
  if (volume->isOnDiskImage()) {
    flags |= kQBContainerFlagDiskImage;
    // The flag is set whether or not the caller wants the image node. A missing URL or a scheme
    // other than file leaves the node null and is no failure.
    if (outDiskImageNode) {
      kr::Ref<KRURLRef> url = volume->diskImageURLWithFlags(1, nullptr);
      kr::Ref<KRStringRef> scheme = url ? kr::adopt(KRURLCopyScheme(url.get())) : nullptr;
      if (scheme && KREqual(scheme.get(), KRSTR("file"))) diskImage = FSNode::nodeWithURL(url.get(), 0, nullptr);
    }
  }
  if (volume->isOnLocalVolume()) {
    flags |= kQBContainerFlagLocal;
    // Must follow the other flag tests. The disk image bit is masked out before comparing, so
    // Local with DiskImage becomes Local and the volume is asked about, while Local with Root
    // keeps its extra bits and is not.
    if ((flags & ~kQBContainerFlagDiskImage) == kQBContainerFlagLocal && volume->isOnEbbvaultVolume())
      flags |= kQBContainerFlagBackupSnapshot;
  }
  // The results are written here, after the last check that can fail, so a false return leaves
  // them untouched.
  if (outVolumeNode) *outVolumeNode = volume;
  if (outDiskImageNode) *outDiskImageNode = diskImage;
  if (outFlags) *outFlags = flags;
  return true;
}

}  // namespace Quaybell::Containers

using namespace Quaybell;
using namespace Quaybell::Containers;

void _QBContainerAddWithNode(QBContext* context, const FSNode* node, Boolean synchronous, Completion completion) {
  // An empty completion is replaced by one that does nothing, so the calls below need no test.
  if (!completion) completion = [](QBContainerID, const RZError*) {};
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (defaults->hasServer()) {
    // A client: the daemon registers.
    if (!node) {
      completion(0, parameterError("_QBContainerAddWithNode", "inNode").get());
      return;
    }
    daemonServices()._QBDModifyService_registerContainerURL(node->URL(), synchronous, std::move(completion));
    return;
  }
  // Queued work could outlive the caller's context, which is captured below as a bare pointer, so
  // this combination is a programming error.
  if (!synchronous && context)
    raiseAssertionFailure("_QBContainerAddWithNode", "QBContainerRegistration",
                          "if asyncing _QBContainerAddWithNode it cannot use a caller's context");
  // Opened before the work can be queued, so the process counts as busy until the work has run;
  // both ways out of the lambda end it.
  dwq_transaction_begin();
  // Keeps the node alive for queued work, since the caller may drop its own reference as soon as
  // this returns.
  kr::Ref<const FSNode> held(node);
  auto work = [context, held, synchronous, completion = std::move(completion)]() mutable {
    Volume volume;
    kr::Ref<const RZError> error;
    if (!readVolume(held.get(), &volume, &error)) {
      QB_LOG_ERROR(log(), "_QBContainerAddWithNode(%{private}@ sync=%{BOOL}d) failed to add container.", held.get(),
                   int(synchronous));
      completion(0, error.get());
      dwq_transaction_end();
      return;
    }
    // A second transaction covers the recording. An asynchronous write ends it in its own block,
    // which may run after the outer one has ended.
    dwq_transaction_begin();
    QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
    if (synchronous || !execution) {
      addContainer(context, volume, completion);
      dwq_transaction_end();
    } else {
      // Volume and completion are copied into the block, because the locals of the work may be
      // gone when the write runs.
      execution->performAsyncWrite([volume, completion](QBDBExecutionContext*, const RZError*) {
        addContainer(nullptr, volume, completion);
        dwq_transaction_end();
      });
    }
    dwq_transaction_end();
  };
  // An empty queue makes the work run before this function returns. Synchronous callers depend on
  // that, as they read the result straight after the call.
  dispatch::Queue queue = synchronous ? dispatch::Queue() : registrationServices()._QBServer_GetIOQueue();
  if (queue)
    queue.async(std::move(work));
  else
    work();  // synchronous, or no registration queue in this process
}

Boolean _QBContainerFindOrRegisterWithNode(QBContext* context, const FSNode* node, uint32_t options,
                                           QBContainerID* outUnit, QBContainerData* outData,
                                           kr::Ref<FSNode>* outVolumeNode, kr::Ref<const RZError>* outError) {
  if (!context || !node || !context->db) {
    if (outError) *outError = parameterError("_QBContainerFindOrRegisterWithNode", "invalid input parameters");
    return false;
  }
  kr::Ref<FSNode> volumeNode, diskImageNode;
  QBContainerFlags flags = 0;
  if (!createNodesAndFlagsForNode(node, &volumeNode, &diskImageNode, &flags, outError)) return false;
  _QBDatabase* db = context->db.get();
  QBContainerID found = 0;
  uint64_t volumeID = 0;
  // An unreadable volume ID is no failure yet: both searches are skipped, and the registration,
  // which reads the ID again, decides.
  if (volumeNode->getVolumeIdentifier(&volumeID, nullptr)) {
    forEach(db, [&](QBContainerID unit, const QBContainerData& data, bool* stop) {
      if (!data.isMounted() || data.volumeID != volumeID || !designatesVolume(db, data, flags, volumeID, volumeNode.get()))
        return;
      // A record with an image alias needs the same image, and a record without one needs a volume
      // without an image node.
      const bool sameImage = data.diskImageAlias
                                 ? diskImageNode && aliasDesignates(db, data.diskImageAlias, 0, 0, diskImageNode.get())
                                 : !diskImageNode;
      if (sameImage) found = unit, *stop = true;
    });
    // Second try for units whose stored state may be out of date: the state and ID that
    // _QBContainerCheckState reports are compared in place of the stored ones.
    if (!found) forEach(db, [&](QBContainerID unit, const QBContainerData& data, bool* stop) {
        if (data.flags != flags) return;
        QBContainerState state = kQBContainerStateUnknown;
        uint64_t mounted = 0;
        if (_QBContainerCheckState(db, unit, &data, &state, &mounted) == 0 && state == kQBContainerStateMounted &&
            mounted == volumeID && designatesVolume(db, data, flags, volumeID, volumeNode.get()))
          found = unit, *stop = true;
      });
  }
  if (!found) {
    kr::Ref<const RZError> error;
    // The lambda writes to locals by reference, which relies on the completion having run by the
    // time this synchronous call returns.
    _QBContainerAddWithNode(context, node, true, [&](QBContainerID unit, const RZError* e) {
      found = unit;
      error = kr::Ref<const RZError>(e);
    });
    if (!found) {
      if (outError) *outError = error;
      return false;
    }
    // Of the two masked bits, the higher must be set and the lower clear: 0x2000000 updates the
    // context, 0x1000000 and 0x3000000 do not. A failed update returns false although the unit has
    // been registered.
    if ((options & 0x3000000) == 0x2000000 && !_QBContextUpdate(context, true, outError)) return false;
    // The update may have given the context another database, so the pointer is fetched again
    // before the read below.
    db = context->db.get();
  }
  if (outUnit) *outUnit = found;
  // A record that cannot be read gives default data, and the call still succeeds with the unit.
  if (outData && !read(db, found, outData)) *outData = QBContainerData{};
  if (outVolumeNode) *outVolumeNode = volumeNode;
  return true;
}
