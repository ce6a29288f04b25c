// Block.h — the unit of work that queues, groups and sources run.
//
// A Block is a move-only callable taking no argument. A callable of up to
// kInlineSize bytes that moves without throwing (a lambda with a few captures,
// a std::function) is stored inside the Block itself, so handing a small
// lambda to a queue allocates nothing for the callable. Larger callables are
// kept on the heap. A Block may be called any number of times; queues call an
// async block once, sources call their handlers once per event.
//
// A block may carry a quality-of-service class (makeBlock); the thread that
// runs it then answers that class from currentQoS().
#pragma once

#include "Dispatch/QoS.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace dispatch {

class Block {
 public:
  static constexpr size_t kInlineSize = 48;

  Block() noexcept = default;
  Block(std::nullptr_t) noexcept {}
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Block> && std::is_invocable_r_v<void, D&>>>
  Block(F&& f) {
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (!f) return;  // a null function pointer makes an empty block
    }
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      D* heap = new D(std::forward<F>(f));
      std::memcpy(storage_, &heap, sizeof heap);
      ops_ = &kHeapOps<D>;
    }
  }
  Block(Block&& o) noexcept { take(o); }
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Calls the callable; the block must not be empty.
  void operator()() { ops_->invoke(storage_); }

  QoS qos() const noexcept { return qos_; }
  void setQoS(QoS qos) noexcept { qos_ = qos; }

  void reset() noexcept {
    if (ops_) {
      if (ops_->destroy) ops_->destroy(storage_);
      ops_ = nullptr;
    }
    qos_ = QoS::Unspecified;
  }

 private:
  struct Ops {
    void (*invoke)(void* storage);
    void (*relocate)(void* to, void* from) noexcept;  // null: the bytes may be copied
    void (*destroy)(void* storage) noexcept;          // null: nothing to destroy
  };

  template <class D>
  static constexpr bool kFitsInline = sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static void invokeInline(void* s) {
    (*std::launder(static_cast<D*>(s)))();
  }
  template <class D>
  static void relocateInline(void* to, void* from) noexcept {
    D* src = std::launder(static_cast<D*>(from));
    ::new (to) D(std::move(*src));
    src->~D();
  }
  template <class D>
  static void destroyInline(void* s) noexcept {
    std::launder(static_cast<D*>(s))->~D();
  }
  template <class D>
  static D* heapObject(void* s) noexcept {
    D* p;
    std::memcpy(&p, s, sizeof p);
    return p;
  }
  template <class D>
  static void invokeHeap(void* s) {
    (*heapObject<D>(s))();
  }
  template <class D>
  static void destroyHeap(void* s) noexcept {
    delete heapObject<D>(s);
  }

  template <class D>
  static constexpr Ops kInlineOps = {
      &invokeInline<D>,
      std::is_trivially_copyable_v<D> ? nullptr : &relocateInline<D>,
      std::is_trivially_destructible_v<D> ? nullptr : &destroyInline<D>,
  };
  template <class D>
  static constexpr Ops kHeapOps = {&invokeHeap<D>, nullptr, &destroyHeap<D>};

  void take(Block& o) noexcept {
    ops_ = o.ops_;
    qos_ = o.qos_;
    if (ops_) {
      if (ops_->relocate)
        ops_->relocate(storage_, o.storage_);
      else
        std::memcpy(storage_, o.storage_, kInlineSize);
      o.ops_ = nullptr;
    }
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineSize];
  const Ops* ops_ = nullptr;
  QoS qos_ = QoS::Unspecified;
};

// Flags of makeBlock. kBlockAssignCurrent asks that the block run with the
// context of the thread that makes it; with an explicit class (not
// Unspecified) that class wins. Flags are recorded only.
enum BlockFlags : unsigned {
  kBlockNoFlags = 0,
  kBlockBarrier = 0x1,
  kBlockDetached = 0x2,
  kBlockAssignCurrent = 0x4,
  kBlockNoQoSClass = 0x8,
  kBlockInheritQoSClass = 0x10,
  kBlockEnforceQoSClass = 0x20,
};

// A block that runs `body` with the quality-of-service class `qos`
// (Unspecified with kBlockAssignCurrent: the class of the calling thread).
// `relativePriority` is accepted and ignored. Never fails.
DQ_EXPORT Block makeBlock(unsigned flags, QoS qos, int relativePriority, Block body);

namespace detail {

// A non-owning reference to a callable, for calls that finish before they
// return (sync, once, apply): nothing is copied or allocated.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F& f) noexcept
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_(&callThrough<F>) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  template <class F>
  static R callThrough(void* obj, A... a) {
    return (*static_cast<F*>(obj))(std::forward<A>(a)...);
  }
  void* obj_;
  R (*call_)(void*, A...);
};

}  // namespace detail
}  // namespace dispatch
