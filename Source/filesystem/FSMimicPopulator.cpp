// FSMimicPopulator.cpp — capturing a node's answers into a mimic.
#include "filesystem/FSMimicPopulator.h"

#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"

#include <string>

using namespace Quaybell::fsnode;

// Asks a live node one question per call and stores the answer in a mimic. For operations and
// resource keys a fact already held ends the call before the node is asked, so repeating a request
// costs little. When the node fails, nothing is stored and its error goes back to the caller; the
// one exception is unavailable type codes, which are themselves a fact.
RZ_REGISTER_CLASS(FSMimicPopulator, RZObject);

FSMimicPopulator::FSMimicPopulator() noexcept = default;
FSMimicPopulator::~FSMimicPopulator() = default;

// A null node yields a mimic without a URL, but the populate methods use node_ unchecked and need
// a real one.
Ref<FSMimicPopulator> FSMimicPopulator::initWithNode(const FSNode* node) {
  Ref<FSMimicPopulator> populator = Ref<FSMimicPopulator>::adopt(new FSMimicPopulator());
  populator->node_ = Ref<const FSNode>(node);
  populator->mimic_ = FSMimic::initWithURL(node ? node->URL() : nullptr);
  return populator;
}

namespace {

// Widened to a signed 64-bit number so that large values stay positive: 4294967295 is stored as
// such, not as -1.
Ref<const kr::Object> numberOf(uint32_t value) {
  const int64_t wide = value;
  return Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &wide)));
}
Ref<const kr::Object> numberOf(uint64_t value) {
  // Unsigned 64-bit values above the signed range keep their bits.
  return Ref<const kr::Object>::adopt(rz::object(_KRNumberCreateWithUInt64(nullptr, value)));
}
Ref<const kr::Object> numberOf(double value) {
  return Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberFloat64Type, &value)));
}

}  // namespace

bool FSMimicPopulator::populateSimpleSelector(FSNodeSelector selector, ErrorOut error) {
  if (mimic_->hasObjectValueForSelector(selector)) return true;
  const FSNodeSelectorGetters& getters = FSNodeSelectorGettersFor(selector);
  Ref<const kr::Object> value;
  // The category decides which getter of the table is called and the type it writes, so the two
  // must agree for each selector.
  switch (categorizeSelector(selector)) {
    case kFSMimicSelectorCategoryBool:
      value = Ref<const kr::Object>(rz::object(getters.boolGetter(*node_) ? kKRBooleanTrue : kKRBooleanFalse));
      break;
    case kFSMimicSelectorCategoryObject:
      value = getters.objectGetter(*node_, error);
      if (!value) return false;
      break;
    case kFSMimicSelectorCategoryUInt32: {
      uint32_t out = 0;
      if (!getters.uint32Getter(*node_, &out, error)) return false;
      value = numberOf(out);
      break;
    }
    case kFSMimicSelectorCategoryUInt64: {
      uint64_t out = 0;
      if (!getters.uint64Getter(*node_, &out, error)) return false;
      value = numberOf(out);
      break;
    }
    case kFSMimicSelectorCategoryDouble: {
      double out = 0;
      if (!getters.doubleGetter(*node_, &out, error)) return false;
      value = numberOf(out);
      break;
    }
    default: {
      const std::string name(FSNodeSelectorName(selector));
      FSNODE_FAIL(error, kQBParamErr, name.c_str());
      return false;
    }
  }
  mimic_->setObjectValue(value.get(), selector);
  return true;
}

bool FSMimicPopulator::populateValueForKey(KRStringRef key, ErrorOut error) {
  if (mimic_->hasResourceValueForKey(key)) return true;
  Ref<const kr::Object> value;
  // Nil is allowed so that a value the node lacks is a success, stored below as RZNull, and not a
  // failure.
  if (!node_->getResourceValue(&value, key, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, error))
    return false;
  mimic_->setResourceValue(value ? value.get() : rz::object(kKRNull), key);
  return true;
}

void FSMimicPopulator::populateHasChildNodeWithRelativePath(KRStringRef relativePath) {
  if (node_->childNodeWithRelativePathExists(relativePath)) mimic_->noteExtantChildNodeWithRelativePath(relativePath);
}

bool FSMimicPopulator::populateHFSTypeAndCreatorWithError(ErrorOut error) {
  uint32_t type = 0, creator = 0;
  Ref<const RZError> failure;
  if (node_->getHFSType(&type, &creator, &failure)) {
    mimic_->setHFSType(type, creator);
    return true;
  }
  // The domain is compared too, because the same code elsewhere would be a real failure to pass
  // on.
  if (failure && failure->code() == kQBDataUnavailableErr && KREqual(failure->domain(), RZOSStatusErrorDomain)) {
    mimic_->setHFSTypesUnavailable();
    return true;
  }
  if (error) *error = std::move(failure);
  return false;
}
