// TextBuffer.h — a growable byte buffer that starts on the stack.
//
// Messages up to the inline capacity are formatted without touching the heap;
// longer ones move to malloc'd storage that doubles as it grows. Not
// thread-safe: each formatting call owns its buffer.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace Log {

class TextBuffer {
 public:
  TextBuffer() noexcept = default;
  ~TextBuffer() {
    if (data_ != inline_) std::free(data_);
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // Makes room for `extra` more bytes (plus a NUL) and returns where they go.
  char* reserve(size_t extra) {
    if (size_ + extra + 1 > capacity_) {
      size_t want = capacity_ * 2;
      while (want < size_ + extra + 1) want *= 2;
      char* grown = static_cast<char*>(data_ == inline_ ? std::malloc(want) : std::realloc(data_, want));
      if (!grown) throw std::bad_alloc();
      if (data_ == inline_) std::memcpy(grown, inline_, size_);
      data_ = grown;
      capacity_ = want;
    }
    return data_ + size_;
  }
  void commit(size_t n) noexcept { size_ += n; }
  void append(const char* s, size_t n) {
    std::memcpy(reserve(n), s, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push(char c) { append(&c, 1); }
  void fill(char c, size_t n) {
    std::memset(reserve(n), c, n);
    size_ += n;
  }

  std::string_view view() const noexcept { return {data_, size_}; }
  size_t size() const noexcept { return size_; }

 private:
  char inline_[512];
  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof inline_;
};

// Formats `format` into `out` (see Log/Format.h).
class Arg;
void formatInto(TextBuffer& out, const char* format, const Arg* args, size_t count, bool showPrivate);

}  // namespace Log
