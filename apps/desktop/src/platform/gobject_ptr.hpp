#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace brindle::platform {

// Owns one reference of a GObject. `adopt` takes over a reference the caller already
// holds (a constructor's result); `retain` adds one of its own (a borrowed pointer).
template <typename T>
class GRef {
  public:
    GRef() = default;
    static GRef adopt(T* ptr) { return GRef(ptr); }
    static GRef retain(T* ptr) {
        if (ptr != nullptr) {
            g_object_ref(ptr);
        }
        return GRef(ptr);
    }
    GRef(const GRef& other) : ptr_(other.ptr_) {
        if (ptr_ != nullptr) {
            g_object_ref(ptr_);
        }
    }
    GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GRef& operator=(GRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GRef() {
        if (ptr_ != nullptr) {
            g_object_unref(ptr_);
        }
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

  private:
    explicit GRef(T* ptr) : ptr_(ptr) {}
    T* ptr_ = nullptr;
};

struct GFreeDeleter {
    void operator()(void* ptr) const { g_free(ptr); }
};
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GBytesDeleter {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

}  // namespace brindle::platform
