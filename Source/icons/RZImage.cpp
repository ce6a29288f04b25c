// Icon images, and the factory through which the database visualizer turns
// a unit's icon binding into one.
#include "Quaybell/icons/RZImage.h"

#include "Quaybell/icons/IconRefs.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "database/QBDatabaseVisualizationHooks.h"
#include "icons/QBBodies.h"

RZ_REGISTER_CLASS(RZImage, RZObject);

// A destructor has no one to report a stale reference to.
RZImage::~RZImage() { (void)ReleaseIconRef(iconRef_); }

kr::Ref<const RZImage> _RZURLCreateRZImageWithIconRef(IconRef iconRef) {
  if (!iconRef || AcquireIconRef(iconRef) != 0) return nullptr;
  return kr::Ref<const RZImage>::adopt(new RZImage(iconRef));
}

namespace {

// A binding object with an icon reference gives that reference's image;
// anything else none.
kr::Ref<const kr::Object> imageOfBinding(KRTypeRef binding) {
  if (!binding || KRGetTypeID(binding) != _QBBindingGetTypeID()) return nullptr;
  const IconRef iconRef = _QBBindingGetIconRef(binding);
  return iconRef ? kr::Ref<const kr::Object>(_RZURLCreateRZImageWithIconRef(iconRef)) : nullptr;
}

void installBodies() {
  Quaybell::DatabaseVisualization::registerIconImageFactory(&imageOfBinding);
}

}  // namespace

void Quaybell::Installation::installRZImage() {
  ::installBodies();
}
