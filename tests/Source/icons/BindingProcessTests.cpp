// A binding flattened in one process reads back equal in another: the child
// reads the flattened bytes, flattens what it read and answers the bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Support/RunSelf.h"

using namespace Quaybell::Icons;

namespace {

// Two lowercase digits per byte, so bytes of value zero pass through an environment variable as
// text; buf holds the two digits and the terminator snprintf adds.
std::string hex(KRDataRef data) {
  std::string out;
  char buf[3];
  for (KRIndex i = 0; i < KRDataGetLength(data); ++i) {
    snprintf(buf, sizeof buf, "%02x", KRDataGetBytePtr(data)[i]);
    out += buf;
  }
  return out;
}

// Takes the digits in pairs, so "0a7f" gives the bytes 0x0a and 0x7f. A last unpaired digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
kr::Ref<KRDataRef> unhex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size())));
}

kr::Ref<KRStringRef> S(const char* text) { return kr::adopt(KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8)); }

}  // namespace

// Runs in the child. Exit status 2 means the variable is unset and 3 that the bytes gave no
// binding, so the parent's check for 0 tells these apart.
QB_TEST_ROLE_MAIN(bindingReader) {
  const char* text = std::getenv("QB_TEST_BINDING_HEX");
  if (!text) return 2;
  Binding* binding = BindingManager::CreateWithData(unhex(text), false);
  if (!binding) return 3;
  // Class number, one space, then the hex without a newline: the parent compares the whole output
  // with a string built the same way.
  std::printf("%u %s", static_cast<unsigned>(binding->getBindingClass()), hex(binding->getDataRepresentation(0)).c_str());
  std::fflush(stdout);
  return 0;
}

TEST(BindingProcesses, AFlattenedBindingReadsBackEqualInAnotherProcess) {
  Binding* file = BindingManager::FindOrRegister(new FileInfoBinding(S("txt"), 0x54455854, 0x80), false);
  Binding* type = BindingManager::CreateWithJWX(S("public.plain-text"), false);
  kr::Ref<KRDataRef> icon = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("icns"), 4));
  Binding* custom = BindingManager::CreateWithResourceData(icon, false);
  type->overrideWithBinding(custom);
  Binding* variant = BindingManager::CreateVariant(type, kVariantFlagSelected, 0, false);
  Binding* composite = BindingManager::CreateWithCompositeComponents(variant, file, false);
  // type is flattened while its override is set, so its record carries custom along.
  for (Binding* b : {file, type, custom, variant, composite}) {
    const std::string bytes = hex(b->getDataRepresentation(0));
    SCOPED_TRACE(bytes);
    qbtest::RoleOutcome outcome = qbtest::runSelf({"QB_TEST_ROLE=bindingReader", "QB_TEST_BINDING_HEX=" + bytes});
    ASSERT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.output, std::to_string(b->getBindingClass()) + " " + bytes);
  }
  // Taken off before the releases, so that type no longer refers to custom when custom's count is
  // given back.
  type->overrideWithBinding(nullptr);
  for (Binding* b : {composite, variant, custom, type, file}) BindingManager::Release(b, false);
}
