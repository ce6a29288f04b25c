// Kelvane.h — the whole core-object library in one include.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRUUID.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KROrderedSet.h"
#include "Kelvane/KRURL.h"
