// FSMimicPopulator.h — fills a mimic (FSMimic.h) with a live node's answers,
// one operation, resource key or child path at a time.
//
// Guarantees: each fact is read from the node once; capturing an operation or
// key that the mimic already holds keeps the first answer and reads nothing.
// A failure leaves the mimic as it was and hands out the node's error. A
// populator and its mimic are used by one thread.
#pragma once

#include "filesystem/FSMimic.h"
#include "filesystem/FSNode.h"

class FSMimicPopulator final : public RZObject {
  RZ_DECLARE_CLASS(FSMimicPopulator);

  // A populator whose mimic is a new one for the node's URL.
  static kr::Ref<FSMimicPopulator> initWithNode(const FSNode* node);

  // Captures an operation of categories 0 to 4; others fail with -50 (the
  // operation's name as debug description).
  QB_NODISCARD bool populateSimpleSelector(FSNodeSelector selector, FSNodePropertyProviding::ErrorOut error);
  // Captures a resource value (null as RZNull), read with I/O.
  QB_NODISCARD bool populateValueForKey(KRStringRef key, FSNodePropertyProviding::ErrorOut error);
  // Notes the child path when the node has it; does nothing otherwise.
  void populateHasChildNodeWithRelativePath(KRStringRef relativePath);
  // Captures the type and creator codes, or that the item has none (-10813).
  QB_NODISCARD bool populateHFSTypeAndCreatorWithError(FSNodePropertyProviding::ErrorOut error);

  const FSNode* node() const noexcept { return node_.get(); }
  FSMimic* mimic() const noexcept { return mimic_.get(); }

 private:
  FSMimicPopulator() noexcept;
  ~FSMimicPopulator() override;

  kr::Ref<const FSNode> node_;
  kr::Ref<FSMimic> mimic_;
};
