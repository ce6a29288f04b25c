// Values.h — the classes behind each kind of DWQ value (internal).
//
// Scalars and descriptor values are immutable once made. Arrays and
// dictionaries are changed only through their owner (see DWQBase.h). A
// dictionary that arrived as a message also records where it came from: the
// connection (for replies and dwq_dictionary_get_remote_connection), its
// message ID and whether its sender waits for a reply.
#pragma once

#include "DWQ/DWQBase.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dwq {

KRTypeID typeIDOf(Kind kind) noexcept;
const dwq_type_s* typeOf(Kind kind) noexcept;

using ValueRef = kr::Ref<Value>;

inline ValueRef adoptValue(Value* v) noexcept { return ValueRef::adopt(v); }

// The value when it has kind `K`'s class, else null.
template <class T>
inline T* valueAs(dwq_object_t object) noexcept {
  return object && T::matches(object->kind()) ? static_cast<T*>(object) : nullptr;
}

// An object that lives for ever: its last release does nothing.
template <class T>
class Immortal final : public T {
 public:
  using T::T;

 protected:
  void destroy() const noexcept override {}
};

// The hash of a dictionary key, keyed per process (see DWQValues.cpp).
KRHashCode hashKey(std::string_view key) noexcept;

// Appends a string in double quotes, with quotes, backslashes, control
// characters and bytes that are not UTF-8 escaped.
void appendQuoted(std::string& out, std::string_view text);
// A new line at `depth` levels of indentation.
void appendNewline(std::string& out, unsigned depth);
// Descriptions stop descending past this depth (a value that holds itself
// would otherwise never end).
inline constexpr unsigned kMaxDescriptionDepth = 64;
void describeChild(std::string& out, const Value* value, unsigned depth);

class Null final : public Value {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == Kind::Null; }
  static Null* shared() noexcept;
  bool sameValue(const Value&) const noexcept override { return true; }
  KRHashCode valueHash() const noexcept override { return 0x6e756c6c; }
  void describe(std::string& out, unsigned depth) const override;

 protected:
  void destroy() const noexcept override {}  // a singleton

 private:
  Null() noexcept : Value(Kind::Null) {}
};

class Bool final : public Value {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == Kind::Bool; }
  static Bool* shared(bool value) noexcept;
  bool value() const noexcept { return value_; }
  bool sameValue(const Value& o) const noexcept override { return value_ == static_cast<const Bool&>(o).value_; }
  KRHashCode valueHash() const noexcept override { return value_ ? 1 : 2; }
  void describe(std::string& out, unsigned depth) const override;

 protected:
  void destroy() const noexcept override {}  // the two singletons

 private:
  explicit Bool(bool value) noexcept : Value(Kind::Bool), value_(value) {}
  bool value_;
};

// Int64, UInt64, Double and Date: one number each.
template <class T, Kind K>
class Number final : public Value {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == K; }
  explicit Number(T value) noexcept : Value(K), value_(value) {}
  T value() const noexcept { return value_; }
  bool sameValue(const Value& o) const noexcept override;
  KRHashCode valueHash() const noexcept override;
  void describe(std::string& out, unsigned depth) const override;

 private:
  T value_;
};
using Int64 = Number<int64_t, Kind::Int64>;
using UInt64 = Number<uint64_t, Kind::UInt64>;
using Double = Number<double, Kind::Double>;
using Date = Number<int64_t, Kind::Date>;

// String and Data: bytes. A String never holds a NUL.
template <Kind K>
class Bytes final : public Value {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == K; }
  explicit Bytes(std::string_view bytes) : Value(K), bytes_(bytes) {}
  const std::string& bytes() const noexcept { return bytes_; }
  bool sameValue(const Value& o) const noexcept override { return bytes_ == static_cast<const Bytes&>(o).bytes_; }
  KRHashCode valueHash() const noexcept override;
  void describe(std::string& out, unsigned depth) const override;

 private:
  std::string bytes_;
};
using String = Bytes<Kind::String>;
using Data = Bytes<Kind::Data>;

class UUID final : public Value {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == Kind::UUID; }
  explicit UUID(const uint8_t* bytes) noexcept : Value(Kind::UUID) { std::memcpy(bytes_, bytes, 16); }
  const uint8_t* bytes() const noexcept { return bytes_; }
  bool sameValue(const Value& o) const noexcept override {
    return std::memcmp(bytes_, static_cast<const UUID&>(o).bytes_, 16) == 0;
  }
  KRHashCode valueHash() const noexcept override;
  void describe(std::string& out, unsigned depth) const override;

 private:
  uint8_t bytes_[16];
};

class Array final : public Value {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == Kind::Array; }
  Array() noexcept : Value(Kind::Array) {}
  std::vector<ValueRef>& items() noexcept { return items_; }
  const std::vector<ValueRef>& items() const noexcept { return items_; }
  bool sameValue(const Value& o) const noexcept override;
  KRHashCode valueHash() const noexcept override { return items_.size() * 31 + 7; }
  void describe(std::string& out, unsigned depth) const override;

 private:
  std::vector<ValueRef> items_;
};

// What a dictionary that arrived as a message knows of its origin.
enum MessageFlags : uint8_t {
  kMessageNone = 0,
  kMessageWantsReply = 0x1,  // the sender waits for a reply to messageID
  kMessageIsReply = 0x2,     // made by dwq_dictionary_create_reply for messageID
};

class Dictionary : public Value {
 public:
  struct Entry {
    std::string key;
    ValueRef value;
  };

  static constexpr bool matches(Kind k) noexcept { return k == Kind::Dictionary || k == Kind::Error; }
  Dictionary() noexcept : Value(Kind::Dictionary) {}

  size_t count() const noexcept { return entries_.size(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  Value* find(std::string_view key) const noexcept;
  // Sets or replaces; returns false when the key was already present and
  // `unique` was asked for (the value is then left as it was).
  bool set(std::string_view key, ValueRef value, bool unique = false);
  void remove(std::string_view key);
  void reserve(size_t count) { entries_.reserve(count); }

  // Message metadata.
  Value* remote() const noexcept { return remote_.get(); }
  uint64_t messageID() const noexcept { return messageID_; }
  uint8_t messageFlags() const noexcept { return messageFlags_; }
  void setOrigin(Value* remote, uint64_t id, uint8_t flags) noexcept {
    remote_ = ValueRef(remote);
    messageID_ = id;
    messageFlags_ = flags;
  }

  bool sameValue(const Value& o) const noexcept override;
  KRHashCode valueHash() const noexcept override { return entries_.size() * 131 + 3; }
  void describe(std::string& out, unsigned depth) const override;

 protected:
  explicit Dictionary(Kind kind) noexcept : Value(kind) {}

 private:
  static constexpr size_t kIndexThreshold = 8;
  size_t slotOf(std::string_view key) const noexcept;
  void rebuildIndex();
  void indexInsert(uint32_t entry);

  std::vector<Entry> entries_;
  // Open addressing over entries_: 0 is empty, i + 1 names entries_[i].
  // Present only while there are more than kIndexThreshold entries.
  std::vector<uint32_t> index_;
  ValueRef remote_;
  uint64_t messageID_ = 0;
  uint8_t messageFlags_ = kMessageNone;
};

// An error object: a dictionary that holds its description.
class Error : public Dictionary {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == Kind::Error; }
  explicit Error(const char* description);
  const char* description() const noexcept;
  void describe(std::string& out, unsigned depth) const override;
};
// A fresh error object (+1) with the given description.
Value* makeError(const std::string& description);

// FD, Port, Shmem and Endpoint: an owned descriptor, closed on destruction.
class DescriptorValue : public Value {
 public:
  static constexpr bool matches(Kind k) noexcept {
    return k == Kind::FD || k == Kind::Port || k == Kind::Shmem || k == Kind::Endpoint;
  }
  // Takes ownership of `fd`.
  DescriptorValue(Kind kind, int fd) noexcept : Value(kind), fd_(fd) {}
  int fd() const noexcept { return fd_; }
  void describe(std::string& out, unsigned depth) const override;

 protected:
  ~DescriptorValue() override;

 private:
  int fd_;
};

template <Kind K>
class Descriptor final : public DescriptorValue {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == K; }
  explicit Descriptor(int fd) noexcept : DescriptorValue(K, fd) {}
};
using FD = Descriptor<Kind::FD>;
using Port = Descriptor<Kind::Port>;
using Endpoint = Descriptor<Kind::Endpoint>;

class Shmem final : public DescriptorValue {
 public:
  static constexpr bool matches(Kind k) noexcept { return k == Kind::Shmem; }
  Shmem(int fd, uint64_t length) noexcept : DescriptorValue(Kind::Shmem, fd), length_(length) {}
  uint64_t length() const noexcept { return length_; }
  void describe(std::string& out, unsigned depth) const override;

 private:
  uint64_t length_;
};

// Duplicates a descriptor (close-on-exec); -1 on failure.
int duplicateDescriptor(int fd) noexcept;
// Whether a value of this kind may be stored in a container (and sent).
inline bool storable(Kind k) noexcept { return k != Kind::Connection && k != Kind::Error; }

}  // namespace dwq
