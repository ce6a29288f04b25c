// QBPluginData.h — the engine's side of plug-in units.
#pragma once

#include "Quaybell/tables/QBPluginData.h"
