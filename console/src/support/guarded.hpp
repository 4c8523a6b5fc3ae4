#pragma once
// A value behind a mutex that remembers when a holder failed mid-way (left by an exception), like a poisoned
// lock: later users are told the state may be half-changed instead of silently using it. The lock is not
// repaired; each state's users report it with their own text ("database is locked", ...).
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vornale {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept
        : g_(std::exchange(o.g_, nullptr)), lock_(std::move(o.lock_)), uncaught_(o.uncaught_) {}
    Lock(const Lock&) = delete;
    ~Lock() {
      if (g_ && std::uncaught_exceptions() > uncaught_) g_->broken_ = true;
    }
    // For holders that fail without unwinding.
    void mark_broken() { g_->broken_ = true; }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* g) : g_(g), lock_(g->mutex_), uncaught_(std::uncaught_exceptions()) {}
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The lock, or nothing when an earlier holder left the value broken.
  std::optional<Lock> lock() {
    Lock l(this);
    if (broken_) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }
  // The lock even when broken (for writers that must go on, such as the trace log).
  Lock lock_anyway() { return Lock(this); }

  bool is_broken() {
    std::lock_guard l(mutex_);
    return broken_;
  }
  void mark_broken() {
    std::lock_guard l(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

}  // namespace vornale
