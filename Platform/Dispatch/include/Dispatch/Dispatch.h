// Dispatch.h — the whole work-queue library: queues, groups, semaphores,
// sources, once-only guards, locks and thread-specific values.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/Group.h"
#include "Dispatch/Locks.h"
#include "Dispatch/Once.h"
#include "Dispatch/QoS.h"
#include "Dispatch/Queue.h"
#include "Dispatch/Semaphore.h"
#include "Dispatch/Source.h"
#include "Dispatch/ThreadSpecific.h"
#include "Dispatch/Time.h"
