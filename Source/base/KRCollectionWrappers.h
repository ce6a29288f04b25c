// KRCollectionWrappers.h — small owning wrappers of core dictionaries and
// arrays for engine code.
//
// What these guarantee:
// - KRDictionary holds a dictionary or null: a value of any other type is
//   never kept. With owned set, the wrapper releases its reference when it
//   ends; otherwise the caller keeps the reference alive while the wrapper
//   lives.
// - KRMutableDictionary always owns a mutable dictionary: the one it was
//   given to adopt, or a new mutable copy, or a new empty one.
// - KRArray holds (retains) an array or null.
// - The wrappers keep no shared state; they belong to one thread at a time,
//   like the collections they hold.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"

class KRDictionary {
 public:
  // Keeps dict only when it is a dictionary; owned is stored as given.
  KRDictionary(KRTypeRef dict, bool owned) noexcept;
  ~KRDictionary();
  KRDictionary(const KRDictionary&) = delete;
  KRDictionary& operator=(const KRDictionary&) = delete;

  KRDictionaryRef get() const noexcept { return dict_; }
  bool owned() const noexcept { return owned_; }
  // The value for the key, retained for the caller; null when the key or the
  // dictionary is null or the key is absent.
  KRTypeRef CopyValue(KRTypeRef key) const noexcept;
  // Both arguments non-null, the key present and its value KREqual to value.
  bool EqualValue(KRTypeRef key, KRTypeRef value) const noexcept;

 private:
  KRDictionaryRef dict_;
  bool owned_;
};

class KRMutableDictionary {
 public:
  // With adopt and a non-null dict, takes over the caller's reference to that
  // mutable dictionary. Otherwise owns a new mutable copy of dict when it is a
  // dictionary, else a new empty mutable dictionary (retaining keys and
  // values).
  KRMutableDictionary(KRTypeRef dict, bool adopt) noexcept;
  ~KRMutableDictionary();
  KRMutableDictionary(const KRMutableDictionary&) = delete;
  KRMutableDictionary& operator=(const KRMutableDictionary&) = delete;

  KRMutableDictionaryRef get() const noexcept { return dict_; }
  bool owned() const noexcept { return owned_; }

 private:
  KRMutableDictionaryRef dict_;
  bool owned_;
};

class KRArray {
 public:
  // Calls function(value, array, context) for each value.
  typedef void (*ApplierFunction)(const void* value, KRArrayRef array, void* context);

  explicit KRArray(KRArrayRef array) noexcept : array_(array) {}

  KRArrayRef get() const noexcept { return array_.get(); }
  // Calls function for every value in order when the array is not null; a
  // null function does nothing.
  void Apply(ApplierFunction function, void* context) const;

 private:
  kr::Ref<KRArrayRef> array_;
};
