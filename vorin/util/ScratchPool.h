// Working memory for searches that run at the same time over one index. A search leases one
// scratch object, uses it alone and hands it back; objects are made on demand, one per search in
// flight, and reused, so once as many as the busiest moment needed exist nothing is allocated.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vorin {

template <class T>
class ScratchPool {
  public:
    // Exclusive use of one scratch object until destroyed, when the object goes back to the pool.
    class Lease {
      public:
        Lease(ScratchPool* pool, std::unique_ptr<T> object)
            : pool_(pool), object_(std::move(object)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (object_) pool_->release(std::move(object_));
        }

        T& operator*() const { return *object_; }
        T* operator->() const { return object_.get(); }

      private:
        ScratchPool* pool_;
        std::unique_ptr<T> object_;
    };

    ScratchPool() = default;
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    // An idle object, or a new one from make() (returning std::unique_ptr<T>) when every object
    // is in use. The object this thread returned last comes first, then the most recently
    // returned one: a single caller always gets the same, warm one, and threads searching side
    // by side each keep theirs in their own core's cache instead of trading them at random.
    template <class Make>
    Lease acquire(Make&& make) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                const std::thread::id self = std::this_thread::get_id();
                size_t pick = idle_.size() - 1;
                for (size_t i = idle_.size(); i-- > 0;) {
                    if (idle_[i].owner == self) {
                        pick = i;
                        break;
                    }
                }
                std::unique_ptr<T> object = std::move(idle_[pick].object);
                idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(pick));
                return Lease(this, std::move(object));
            }
            // Room for every object in existence, so that handing one back never allocates.
            idle_.reserve(++made_);
        }
        try {
            return Lease(this, make());
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            --made_;
            throw;
        }
    }

    // Drops every idle object, so that the next leases are made afresh (after the index they
    // serve changed shape). Only while no search runs.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        made_ -= idle_.size();
        idle_.clear();
    }

    // The object the next lease gets, without leasing it; nullptr when none is idle. Lets a
    // single-threaded caller (a test) look at what the last search left.
    T* peek() {
        std::lock_guard<std::mutex> lock(mutex_);
        return idle_.empty() ? nullptr : idle_.back().object.get();
    }

    // Objects made and not dropped: the most searches that ran at once since the last clear.
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }

  private:
    void release(std::unique_ptr<T> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back({std::move(object), std::this_thread::get_id()});
    }

    // An idle object and the thread that used it last.
    struct Idle {
        std::unique_ptr<T> object;
        std::thread::id owner;
    };

    mutable std::mutex mutex_;
    std::vector<Idle> idle_;
    size_t made_ = 0;
};

}  // namespace vorin
