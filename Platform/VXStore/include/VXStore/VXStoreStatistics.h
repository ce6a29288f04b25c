// VXStoreStatistics.h — the store's own descriptions for a database dump's
// header: raw bytes of the image, how the image's memory is used, and a map.
// Each answers a new attributed text (fixed-width), or null without a store.
// They are text for a person; their form may change.
#pragma once

#include "Ostrabase/RZMutableAttributedString.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXStoreBase.h"

// "Bytes 0x0-0x10:" and the bytes of [offset, offset + length) of the image,
// 16 a line, in hexadecimal and as ASCII; only the part inside the image.
KR_EXPORT kr::Ref<RZMutableAttributedString> _VXStoreCopyDebugDescriptionOfBytesInRange(VXStoreRef store,
                                                                                        uint64_t offset,
                                                                                        uint64_t length);
// The image's size, its table count and, per table, its units and their bytes.
KR_EXPORT kr::Ref<RZMutableAttributedString> _VXStoreCopyMemoryStatistics(VXStoreRef store);
// "<map Name (0x1c): 12 entries of 4 bytes>".
KR_EXPORT kr::Ref<RZMutableAttributedString> _VXMapCopyDebugDescription(VXStoreRef store, const VXMap* map);
