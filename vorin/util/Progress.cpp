#include "vorin/util/Progress.h"

#include <algorithm>
#include <utility>

#include "vorin/util/Format.h"

namespace vorin {

namespace {

thread_local ProgressCallback threadCallback;
// The innermost stage running on this thread, so that nested stages defer to it.
thread_local ProgressStage* runningStage = nullptr;

// Reports per stage: enough for a smooth bar, few enough that a slow callback (a Python
// function) costs nothing measurable.
constexpr long long kReportsPerStage = 1000;

}  // namespace

Cancelled::Cancelled(std::string_view stage)
    : VORINException(format("Cancelled by the progress callback in stage \"{}\"", stage)) {}

void setProgressCallback(ProgressCallback callback) {
    threadCallback = std::move(callback);
}

const ProgressCallback& progressCallback() {
    return threadCallback;
}

ProgressCallbackScope::ProgressCallbackScope(ProgressCallback callback)
    : previous_(std::exchange(threadCallback, std::move(callback))) {}

ProgressCallbackScope::~ProgressCallbackScope() {
    threadCallback = std::move(previous_);
}

ProgressStage::ProgressStage(std::string_view name, long long total)
    : name_(name),
      total_(std::max(total, 0LL)),
      step_(std::max(total_ / kReportsPerStage, 1LL)),
      outer_(runningStage) {
    if (outer_ == nullptr) {
        callback_ = threadCallback;
        if (callback_) report(0);
    } else if (outer_->callback_) {
        callback_ = outer_->callback_;
        outer_->repeatLast();
    }
    nextReport_ = step_;
    // Registered only once the first report has not thrown, so the destructor always runs.
    runningStage = this;
}

ProgressStage::~ProgressStage() {
    runningStage = outer_;
}

void ProgressStage::advance(long long n) {
    if (!callback_) return;
    const long long now = done_.fetch_add(n, std::memory_order_relaxed) + n;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) throw Cancelled(name_);
        if (now < nextReport_ && now != total_) return;
        nextReport_ = now + step_;
    }
    if (outer_ != nullptr)
        outer_->repeatLast();
    else
        report(now);
}

void ProgressStage::report(long long done) {
    std::lock_guard lock(mutex_);
    if (cancelled_) throw Cancelled(name_);
    // Reports from several threads may arrive out of order; the callback sees done only grow.
    reported_ = std::max(reported_, done);
    if (!callback_(name_, reported_, total_)) {
        cancelled_ = true;
        throw Cancelled(name_);
    }
}

void ProgressStage::repeatLast() {
    if (outer_ != nullptr) {
        outer_->repeatLast();
        return;
    }
    report(0);  // done never falls, so this repeats the last report
}

}  // namespace vorin
