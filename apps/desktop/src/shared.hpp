#pragma once

// The one application-wide state object, registered as managed state before the
// application is built and reached by type from any thread that holds the app handle.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brindle {

struct Stack;

// A value behind its own mutex. The lock is held only to copy, store or take the value,
// never across slow work, so callers cannot hold two of these at once by accident.
template <typename T>
class Guarded {
  public:
    void store(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

struct Shared {
    // The running service stack, stored once the API answers; taken by shutdown. Held
    // through a pointer so that this header needs only the declaration of Stack.
    Guarded<std::shared_ptr<Stack>> stack;
    // The version of an update installed since launch; it takes effect at the next launch.
    Guarded<std::optional<std::string>> installed_update;
    // Set by the first shutdown, with one atomic exchange; never cleared.
    std::atomic<bool> shutdown_started{false};
};

}  // namespace brindle
