// Ostrabase.h — the whole object library in one include.
#pragma once

#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZWeak.h"
#include "Ostrabase/RZPropertyCache.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZJSONSerialization.h"
#include "Ostrabase/RZNotification.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
