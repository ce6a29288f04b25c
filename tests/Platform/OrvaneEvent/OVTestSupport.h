// Helpers of the event library's tests: descriptors that dispose of
// themselves, and their bytes.
#pragma once

#include "OrvaneEvent/OV.h"

#include <string>

namespace ovtest {

// A descriptor disposed at scope end.
struct Desc {
  OVDesc d{kOVTypeNull, nullptr};
  Desc() = default;
  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;
  ~Desc() { OVDisposeDesc(&d); }
  OVDesc* operator&() { return &d; }
  const OVDesc* get() const { return &d; }
  DescType type() const { return d.descriptorType; }
  std::string bytes() const {
    std::string out(size_t(OVGetDescDataSize(&d)), '\0');
    OVGetDescData(&d, out.data(), OVSize(out.size()));
    return out;
  }
};

inline std::string flatten(const OVDesc* desc) {
  std::string out(size_t(OVSizeOfFlattenedDesc(desc)), '\0');
  OVSize written = 0;
  if (OVFlattenDesc(desc, out.data(), OVSize(out.size()), &written)) return {};
  out.resize(size_t(written));
  return out;
}

inline std::string described(const OVDesc* desc) {
  KRStringRef text = OVDescribeDesc(nullptr, desc, false);
  std::string out(kr::utf8(text));
  if (text) KRRelease(text);
  return out;
}

}  // namespace ovtest
