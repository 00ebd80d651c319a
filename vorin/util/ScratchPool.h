// Working memory for searches that run at the same time over one index. A search leases one
// scratch object, uses it alone and hands it back; objects are made on demand, one per search in
// flight, and reused, so once as many as the busiest moment needed exist nothing is allocated.
#pragma once

#include <memory>
#include <mutex>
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
    // is in use. The most recently returned object comes first, so a single caller always gets
    // the same, warm one.
    template <class Make>
    Lease acquire(Make&& make) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<T> object = std::move(idle_.back());
                idle_.pop_back();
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
        return idle_.empty() ? nullptr : idle_.back().get();
    }

    // Objects made and not dropped: the most searches that ran at once since the last clear.
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }

  private:
    void release(std::unique_ptr<T> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(object));
    }

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<T>> idle_;
    size_t made_ = 0;
};

}  // namespace vorin
