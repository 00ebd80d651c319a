// A read-write lock that readers cannot starve: readers share it, a writer has it alone, and a
// writer waiting for it holds a turnstile that readers arriving meanwhile queue behind (the
// standard shared mutex alone lets a steady stream of readers keep a writer out for ever).
// Not re-entrant: a thread that holds it must not take it again.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace vorin {

class AccessLock {
  public:
    std::shared_lock<std::shared_mutex> shared() const {
        { std::lock_guard wait(turnstile_); }
        return std::shared_lock(lock_);
    }
    std::unique_lock<std::shared_mutex> exclusive() const {
        std::lock_guard wait(turnstile_);
        return std::unique_lock(lock_);
    }

  private:
    mutable std::shared_mutex lock_;
    mutable std::mutex turnstile_;
};

}  // namespace vorin
