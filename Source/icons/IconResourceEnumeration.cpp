// Icon-resource enumeration: the common step (badges, then the override or
// the class's own resources) and each binding class's offers in order.

#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingBlueprint.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconResource.h"
#include "Quaybell/icons/SidebarVariant.h"
#include "Quaybell/icons/VolumeBindings.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "icons/BindingDatabase.h"
#include "icons/BindingSupport.h"
#include "icons/FourCharCode.h"

namespace Quaybell::Icons {

namespace {

// Offers candidate icons to a caller's block, starting with the most specific, until the block
// accepts one. The public step on Binding offers badges, then passes control either to an override
// or to the class's own _enumerateIconResources. Bindings that wrap another one call the public
// step on it, so the inner badges and override count as well. One options object travels through
// the whole chain: a badge group that was accepted is cleared there and not offered again further
// in. Classes with their own icons end in a generic one, and template requests go through sidebar
// codes instead of the ordinary ones.
constexpr uint32_t kNoSidebarType = fourCC("????");
constexpr uint64_t kTemplate = kVariantFlagTemplate;

// The codes of the badge word's bytes 0 to 2 by their values; 0 for a value
// without a code.
uint32_t badgeCode(int byte, uint8_t value) {
  static constexpr uint32_t kCodes[3][4] = {
      {fourCC("cbdg"), fourCC("ubdg"), 0, 0},
      {fourCC("lbdg"), fourCC("abdg"), 0, 0},
      {fourCC("nfbg"), fourCC("drfb"), fourCC("rofb"), fourCC("prfb")},
  };
  // Values start at 1, hence the subtraction: byte 2 with value 3 gives "rofb", and byte 0 with
  // value 3 gives 0. The byte index is not checked, so callers must keep it between 0 and 2.
  return value >= 1 && value <= 4 ? kCodes[byte][value - 1] : 0;
}

// The class methods take the block as an untyped pointer. It has to point to an IconResourceBlock,
// and the const removed for the call is restored here.
const IconResourceBlock& blockOf(void* block) { return *static_cast<const IconResourceBlock*>(block); }

// Runs the common step on a binding held with one binding count, then
// gives the count back.
void enumerateHeld(Binding* binding, IconResourceOptions& options, const IconResourceBlock& block) {
  // The caller hands over its count with the pointer and must not use the binding afterwards. Null
  // is accepted and offers nothing.
  if (!binding) return;
  binding->enumerateIconResources(options, block);
  BindingManager::Release(binding, false);
}

}  // namespace

void Binding::enumerateIconResources(IconResourceOptions& options, const IconResourceBlock& block) {
  bool stop = false;
  const uint64_t badge = getBadge();
  uint64_t badgeable = options.badgeable;
  if (badge && !(options.variantFlags & kVariantFlagNoBadge)) {
    for (int byte = 0; byte < 3 && !stop; ++byte) {
      const int shift = 8 * byte;
      // For a badge word of 0x0201, byte 0 has value 1 and gives "cbdg"; byte 1 has mask 0xFF00
      // and value 2 and gives "abdg"; byte 2 is 0 and is skipped.
      const uint64_t mask = uint64_t(0xFF) << shift;
      const uint8_t value = uint8_t(badge >> shift);
      if (!(badgeable & mask) || !value) continue;
      const uint32_t code = badgeCode(byte, value);
      if (!code) continue;
      IconResource resource(code, options.variantFlags);
      // The group is cleared only when the block accepts the badge. A badge that was empty or
      // turned down leaves the group open for a binding further in.
      if (!resource.empty() && block(resource, &stop)) badgeable &= ~mask;
    }
  }
  // Must be written back before the override or the class method runs, since they read the
  // remaining groups from the same options.
  options.badgeable = badgeable;
  if ((options.variantFlags & kVariantFlagBadgeOnly) || stop) return;
  // An override replaces the class's own resources entirely. It goes through the common step
  // again, so its badges can fill the groups still open.
  if (Binding* over = copyOverride())
    enumerateHeld(over, options, block);
  else
    _enumerateIconResources(options, const_cast<IconResourceBlock*>(&block));
}

void FileInfoBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  const IconResourceBlock& block = blockOf(blockPointer);
  bool stop = false;
  const uint64_t variantFlags = options.variantFlags;
  const uint64_t flags = getBindingFlags();
  kr::Ref<KRStringRef> type = copyJWX();
  IconResource resource;
  // Template requests map the type to a sidebar code. When there is none, the flags choose, with
  // package tested before directory so that a package directory gets the file code, not the folder
  // code.
  if (variantFlags & kTemplate) {
    uint32_t code = GetSidebarVariantType(fileType_, extension_, type.get(), flags);
    if (code == kNoSidebarType)
      code = (flags & kBindingFlagPackage) ? fourCC("sbFl") : (flags & kBindingFlagDirectory) ? fourCC("sbFd")
                                                                                            : fourCC("sbFl");
    resource = IconResource(code, variantFlags & ~kTemplate);
  } else {
    bool claimed = false;
    // The "root" type skips the search for claims and takes its icon from the type identifier
    // below.
    if (fileType_ != fourCC("root")) {
      QBContext context;
      if (openValidationContext(&context)) {
        QBBinding binding;
        if (findClaimLevelBinding(&context, fileType_, extension_, flags, &binding)) {
          resource = IconResource(&context, binding, variantFlags);
          claimed = true;
        }
        // The context is closed before the block is called, so the block does not run inside an
        // open lookup; the resource keeps its own references.
        closeValidationContext(&context);
      }
    }
    // Also reached when a claim was found but gave no icon. The fallback type chosen here matters
    // only if the item's own type is not declared, and the order of the tests decides when several
    // flags are set.
    if (!claimed || resource.empty()) {
      KRStringRef fallback = KRSTR("public.data");
      if (flags & kBindingFlagPackage)
        fallback = KRSTR("public.data");
      else if (flags & kBindingFlagDirectory)
        fallback = KRSTR("public.folder");
      else if (flags & kBindingFlagExecutable)
        fallback = KRSTR("public.unix-executable");
      else if (flags & kBindingFlagApplication)
        fallback = KRSTR("com.orvane.application");
      resource = IconResource(type.get(), fallback, variantFlags);
    }
  }
  // Acceptance and a request to stop both end the list. The resource may be empty at this point,
  // so a block has to cope with that.
  if (block(resource, &stop) || stop) return;
  if (variantFlags & kTemplate) {
    const uint32_t code = GetSidebarVariantType(fourCC("docu"), nullptr, type.get(), flags);
    // If the code is still "docu", no separate sidebar variant was found and the template flag
    // stays on; for any other code it is removed.
    const uint64_t documentFlags = code == fourCC("docu") ? variantFlags : variantFlags & ~kTemplate;
    block(IconResource(code, documentFlags), &stop);
  } else {
    block(IconResource(fourCC("docu"), variantFlags), &stop);
  }
}

void LinkBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  const IconResourceBlock& block = blockOf(blockPointer);
  bool stop = false;
  const uint64_t flags = getFlags();
  // A custom icon on the link itself comes before the target's icon, with the link's URL as the
  // resource. Links of type "fdrp" are left out of this.
  if ((flags & kBindingFlagCustomIcon) && getType() != fourCC("fdrp")) {
    if (block(IconResource(static_cast<KRTypeRef>(url_.get()), options.variantFlags), &stop)) return;
  }
  if (Binding* target = copyLinkedBinding()) {
    if (!stop) {
      // The target takes over the rest of the enumeration, including its own badges and generic
      // icon, so the link's generic icon is not offered after it.
      enumerateHeld(target, options, block);
      return;
    }
    BindingManager::Release(target, false);
  }
  // For a link without a target, the flags pick the generic icon, and directory wins over
  // executable.
  const uint32_t code = (flags & kBindingFlagDirectory)    ? fourCC("fldr")
                        : (flags & kBindingFlagExecutable) ? fourCC("xTol")
                                                           : fourCC("docu");
  block(IconResource(code, options.variantFlags), &stop);
}

void BundleBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  const IconResourceBlock& block = blockOf(blockPointer);
  bool stop = false;
  const uint64_t variantFlags = options.variantFlags;
  const bool application = (getBindingFlags() & kBindingFlagApplication) != 0;
  if (variantFlags & kTemplate) {
    kr::Ref<KRStringRef> last = url_ ? kr::adopt(KRURLCopyLastPathComponent(url_.get())) : nullptr;
    // This one bundle is recognised by its last path component and shown as an item of type
    // "amff". The temporary lives on the stack, so it takes no binding count and needs no release.
    if (last && last->utf8() == "myDocuments.cannedSearch") {
      FileInfoBinding recent(nullptr, fourCC("amff"), 0);
      recent.enumerateIconResources(options, block);
      return;
    }
    if (block(IconResource(url_.get(), identifier_.get(), version_, variantFlags | 0x20), &stop)) return;
    const uint32_t code = !application                ? fourCC("sbFl")
                          : (variantFlags & 0x40)     ? fourCC("sbFd")
                                                      : fourCC("sbAp");
    block(IconResource(code, variantFlags & ~kTemplate), &stop);
    return;
  }
  if (block(IconResource(url_.get(), identifier_.get(), version_, variantFlags), &stop)) return;
  // The remaining offers are derived from the item at the URL, so a bundle known by identifier
  // alone ends here.
  if (!url_) return;
  const BindingBlueprint blueprint(url_.get());
  // An application gets the generic application icon. Anything else is treated as an ordinary file
  // item, built from the blueprint, and goes through that item's full enumeration.
  if (blueprint.flags() & kBindingFlagApplication) {
    block(IconResource(KRSTR("com.orvane.application-bundle"), nullptr, variantFlags), &stop);
    return;
  }
  FileInfoBinding item(blueprint.extension(), blueprint.fileType(), blueprint.flags());
  item.enumerateIconResources(options, block);
}

void JWXBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  const IconResourceBlock& block = blockOf(blockPointer);
  bool stop = false;
  const uint64_t variantFlags = options.variantFlags;
  // Without an identifier the broadest type stands in, so the lookups below have a type to work
  // with.
  KRStringRef type = identifier_ ? identifier_.get() : KRSTR("public.item");
  IconResource resource;
  bool sidebar = false;
  QBContext context;
  const bool opened = openValidationContext(&context);
  if (variantFlags & kTemplate) {
    const uint32_t code = GetSidebarVariantType(0, nullptr, type, 0);
    if (code != kNoSidebarType) {
      // Set as soon as a sidebar code exists, even if no binding is found for it. The lookup by
      // type is then skipped, and the block may receive an empty resource before the document
      // icon.
      sidebar = true;
      QBBinding binding;
      if (opened && findIconBinding(&context, code, nullptr, &binding))
        resource = IconResource(&context, binding, variantFlags & ~kTemplate);
    }
  }
  if (!sidebar) {
    QBBinding binding;
    bool found = false;
    if (opened && findIconBinding(&context, 0, type, &binding)) {
      resource = IconResource(&context, binding, variantFlags);
      found = true;
    }
    // With a null fallback, an undeclared type goes directly to the generic data or folder icon.
    if (!found || resource.empty()) resource = IconResource(type, nullptr, variantFlags);
  }
  if (opened) closeValidationContext(&context);
  if (block(resource, &stop) || stop) return;
  if (variantFlags & kTemplate) {
    const uint32_t code = GetSidebarVariantType(fourCC("docu"), nullptr, nullptr, 0);
    block(IconResource(code, code == fourCC("docu") ? variantFlags : variantFlags & ~kTemplate), &stop);
  } else {
    block(IconResource(fourCC("docu"), variantFlags), &stop);
  }
}

void VolumeBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  const IconResourceBlock& block = blockOf(blockPointer);
  bool stop = false;
  const uint64_t variantFlags = options.variantFlags;
  if (variantFlags & kTemplate) {
    const uint64_t flags = variantFlags & ~kTemplate;
    const uint32_t code = GetSidebarVariantType(volumeType_, nullptr, nullptr, 0);
    IconResource resource;
    if (code != kNoSidebarType) resource = IconResource(code, flags);
    // Covers both a volume type without a sidebar code and a code without an icon; "sbIn" is
    // mapped through the same function before it is offered directly as the last resort.
    if (resource.empty()) resource = IconResource(GetSidebarVariantType(fourCC("sbIn"), nullptr, nullptr, 0), flags);
    if (block(resource, &stop) || stop) return;
    block(IconResource(fourCC("sbIn"), flags), &stop);
    return;
  }
  IconResource resource;
  // An icon from a kernel extension needs both the identifier and the icon name, and it comes
  // before the icon of the volume type.
  if (kextIdentifier_ && kextIconName_) {
    kr::Ref<KRURLRef> url = kr::adopt(CopyResourceURLForKextIcon(kextIdentifier_, kextIconName_));
    if (url) resource = IconResource(static_cast<KRTypeRef>(url.get()), variantFlags);
  }
  if (resource.empty()) resource = IconResource(volumeType_, variantFlags);
  // As a last attempt for this volume type, the four-character code is converted to a string and
  // then to a type identifier, whose icon file is used.
  if (resource.empty()) {
    kr::Ref<KRStringRef> code = kr::adopt(JWCreateStringForOSType(volumeType_));
    kr::Ref<KRStringRef> type =
        code ? kr::adopt(JWTypeCreatePreferredIdentifierForTag(KRSTR("com.orvane.ostype"), code.get(), nullptr))
             : nullptr;
    if (type) resource = IconResource(type.get(), nullptr, variantFlags);
  }
  if (block(resource, &stop) || stop) return;
  block(IconResource(fourCC("hdsk"), variantFlags), &stop);
}

void CustomBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  const IconResourceBlock& block = blockOf(blockPointer);
  bool stop = false;
  // With a base, a template request bypasses the custom resource; without one, the custom resource
  // is offered regardless.
  if ((options.variantFlags & kTemplate) && base_) {
    base_->enumerateIconResources(options, block);
    return;
  }
  if (block(IconResource(resource_.get(), options.variantFlags), &stop)) return;
  if (base_) base_->enumerateIconResources(options, block);
}

void CompositeBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  const IconResourceBlock& block = blockOf(blockPointer);
  // Both parts are enumerated, foreground first, whatever the block answered for the first. They
  // share the options, so a badge group filled by the foreground is closed for the background.
  if (foreground_) foreground_->enumerateIconResources(options, block);
  if (background_) background_->enumerateIconResources(options, block);
}

void VariantBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  if (!base_) return;
  // The flags are added to the shared options, so they stay set after the return. The badge step
  // of this binding has already run without them; the one of the base runs with them, and a
  // no-badge flag added here silences the base's badges.
  options.variantFlags |= variantFlags_;
  base_->enumerateIconResources(options, blockOf(blockPointer));
}

void SideFaultFileBinding::_enumerateIconResources(IconResourceOptions& options, void* blockPointer) {
  // A pure pass-through: the inner binding decides everything, and without one nothing is offered
  // beyond this binding's own badges.
  if (inner_) inner_->enumerateIconResources(options, blockOf(blockPointer));
}

}  // namespace Quaybell::Icons
