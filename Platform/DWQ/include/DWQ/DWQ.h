// DWQ.h — the whole IPC message layer: values, connections, transactions.
#pragma once

#include "DWQ/DWQBase.h"
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQReplyHandler.h"
#include "DWQ/DWQTransaction.h"
#include "DWQ/DWQValues.h"
#include "DWQ/DWQEntitlements.h"
