// RZImage.h — the image of an icon reference, as the database visualizer
// hands a unit's icon to a viewer. This platform renders no icon pixels:
// the image is an opaque object over the icon reference, on which it holds
// one icon-reference count for its whole life, so the icon stays registered
// as long as a viewer holds its image.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/icons/IconRef.h"

class RZImage;

// The image of a live icon reference (taking one count on it); null for 0
// or a reference that is not registered.
QB_EXPORT kr::Ref<const RZImage> _RZURLCreateRZImageWithIconRef(IconRef iconRef);

class QB_EXPORT RZImage final : public RZObject {
  RZ_DECLARE_CLASS(RZImage);

  // The icon reference the image shows.
  IconRef iconRef() const noexcept { return iconRef_; }

 private:
  friend kr::Ref<const RZImage> _RZURLCreateRZImageWithIconRef(IconRef iconRef);
  explicit RZImage(IconRef iconRef) noexcept : iconRef_(iconRef) {}
  ~RZImage() override;

  IconRef iconRef_;
};
