// Lists and records.
#include "OVFormat.h"

namespace {

// Accepts null and answers false for it.
bool isListOrRecord(const OVDesc* desc) {
  return desc && (desc->descriptorType == kOVTypeList || desc->descriptorType == kOVTypeRecord);
}

// The one section of a list or record; false when it is not one.
bool openSection(const OVDesc* list, ov::Section& section) {
  // A list or record has no second section, so null is passed for it. Only the count is checked at
  // this point.
  return isListOrRecord(list) && ov::sections(list->descriptorType, ov::bytesOf(list), &section, nullptr);
}

}  // namespace

extern "C" {

OSErr OVCreateList(const void* factoringPtr, OVSize factoredSize, Boolean isRecord, OVDescList* resultList) {
  if (!resultList) return kOVParamErr;
  // Done before the factoring arguments are checked, so a refused call still leaves a null
  // descriptor.
  OVInitializeDesc(resultList);
  // Factored headers are not kept: every item holds its own type and bytes.
  if (factoredSize < 0 || (factoredSize > 0 && !factoringPtr)) return kOVParamErr;
  // An empty list or record is just its 4-byte zero count.
  const uint32_t count = 0;
  return ov::makeDesc(isRecord ? kOVTypeRecord : kOVTypeList, &count, sizeof count, resultList);
}

// For an event this counts the parameters, not the attributes. For a list or record the number is
// the stored count, without a walk through the items.
OSErr OVCountItems(const OVDescList* theList, long* theCount) {
  if (!theList || !theCount) return kOVParamErr;
  ov::Section section;
  if (theList->descriptorType == kOVTypeEvent) {
    ov::Section params;
    if (!ov::sections(kOVTypeEvent, ov::bytesOf(theList), &section, &params)) return kOVCorruptDataErr;
    *theCount = long(params.count());
    return kOVNoErr;
  }
  // Tested apart from openSection(), whose false covers both a wrong type and damaged data, so
  // that each gets its own error.
  if (!isListOrRecord(theList)) return kOVWrongDataTypeErr;
  if (!openSection(theList, section)) return kOVCorruptDataErr;
  *theCount = long(section.count());
  return kOVNoErr;
}

// An index of 0 or one past the last item appends, and an existing index replaces that item. The
// item is stored with keyword 0, which validate() requires in a list.
OSErr OVPutPtr(OVDescList* theList, long index, DescType typeCode, const void* dataPtr, OVSize dataSize) {
  if (!theList || dataSize < 0) return kOVParamErr;
  if (!isListOrRecord(theList)) return kOVWrongDataTypeErr;
  return ov::putItem(theList, 0, ov::PutMode::byIndex, 0, index, typeCode, dataPtr, size_t(dataSize));
}

// The bytes are copied into the new data before the old is released, so a list can even be put
// into itself: it then holds its earlier state as an item.
OSErr OVPutDesc(OVDescList* theList, long index, const OVDesc* theDesc) {
  if (!theList || !theDesc) return kOVParamErr;
  if (!isListOrRecord(theList)) return kOVWrongDataTypeErr;
  const std::string_view bytes = ov::bytesOf(theDesc);
  return ov::putItem(theList, 0, ov::PutMode::byIndex, 0, index, theDesc->descriptorType, bytes.data(),
                     bytes.size());
}

OSErr OVGetNthDesc(const OVDescList* theList, long index, DescType desiredType, OVKeyword* theKeyword,
                   OVDesc* result) {
  if (!theList || !result) return kOVParamErr;
  if (!isListOrRecord(theList)) return kOVWrongDataTypeErr;
  ov::Section section;
  if (!openSection(theList, section)) return kOVCorruptDataErr;
  ov::Item item;
  // The same error covers an index below 1, one past the count, and an item that does not fit in
  // the data.
  if (!ov::findByIndex(section, index, item)) return kOVBadListItemErr;
  if (OSErr err = ov::coerce(item.type, item.bytes, item.length, desiredType, result)) return err;
  // Written only once the coercion has succeeded; for an item of a list it is 0.
  if (theKeyword) *theKeyword = item.key;
  return kOVNoErr;
}

// Replaces the first item with this keyword, or appends: a record of 3 items without it ends up
// with 4.
OSErr OVPutKeyDesc(OVRecord* theRecord, OVKeyword theKeyword, const OVDesc* theDesc) {
  if (!theRecord || !theDesc) return kOVParamErr;
  if (theRecord->descriptorType != kOVTypeRecord) return kOVWrongDataTypeErr;
  const std::string_view bytes = ov::bytesOf(theDesc);
  return ov::putItem(theRecord, 0, ov::PutMode::byKey, theKeyword, 0, theDesc->descriptorType, bytes.data(),
                     bytes.size());
}

// The caller owns the new descriptor in *result. A missing keyword gives kOVDescNotFoundErr, which
// leaves *result as it was.
OSErr OVGetKeyDesc(const OVRecord* theRecord, OVKeyword theKeyword, DescType desiredType, OVDesc* result) {
  if (!theRecord || !result) return kOVParamErr;
  if (theRecord->descriptorType != kOVTypeRecord) return kOVWrongDataTypeErr;
  ov::Section section;
  if (!openSection(theRecord, section)) return kOVCorruptDataErr;
  ov::Item item;
  if (!ov::findByKey(section, theKeyword, item)) return kOVDescNotFoundErr;
  return ov::coerce(item.type, item.bytes, item.length, desiredType, result);
}

}  // extern "C"
