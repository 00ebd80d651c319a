// Progress of long work (tree builds, automatic tuning, ground truth) reported to a caller's
// callback, which can also stop the work.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

// Receives the stage's name, the units done and the units in all (0 when not known in advance).
// Returning false stops the work: it unwinds by throwing Cancelled.
using ProgressCallback =
    std::function<bool(std::string_view stage, long long done, long long total)>;

// The work was stopped by the progress callback. Everything built so far has been released.
class VORIN_EXPORT Cancelled : public VORINException {
  public:
    explicit Cancelled(std::string_view stage);
};

// The callback belongs to the thread that sets it: work started on that thread reports to it
// (also from the worker threads that work uses); other threads keep their own, or none. An
// empty callback stops reporting.
VORIN_EXPORT void setProgressCallback(ProgressCallback callback);
VORIN_EXPORT const ProgressCallback& progressCallback();

// Installs a callback on the calling thread for the life of the scope, then restores the one
// before it.
class VORIN_EXPORT ProgressCallbackScope {
  public:
    explicit ProgressCallbackScope(ProgressCallback callback);
    ~ProgressCallbackScope();
    ProgressCallbackScope(const ProgressCallbackScope&) = delete;
    ProgressCallbackScope& operator=(const ProgressCallbackScope&) = delete;

  private:
    ProgressCallback previous_;
};

// One stage of long work, made on the thread that started the work. It reports (stage, 0, total)
// when made and then whenever about a thousandth of the total more is done, and when all is done;
// an unknown total (0) reports every advance. advance() may be called from any thread.
//
// A stage made while another is running on the same thread is part of the outer one (a tree
// built for one tuning candidate): it reports nothing of its own, but lets the callback stop the
// work by repeating the outer stage's last report.
class VORIN_EXPORT ProgressStage {
  public:
    ProgressStage(std::string_view name, long long total);
    ~ProgressStage();
    ProgressStage(const ProgressStage&) = delete;
    ProgressStage& operator=(const ProgressStage&) = delete;

    // Adds n units done; throws Cancelled when the callback asks to stop.
    void advance(long long n = 1);

    long long done() const { return done_.load(std::memory_order_relaxed); }

  private:
    void report(long long done);
    void repeatLast();

    std::string name_;
    long long total_;
    long long step_;
    ProgressStage* outer_;
    ProgressCallback callback_;
    std::atomic<long long> done_{0};
    std::mutex mutex_;
    long long nextReport_ = 0;  // guarded by mutex_
    long long reported_ = 0;    // guarded by mutex_
    bool cancelled_ = false;    // guarded by mutex_
};

}  // namespace vorin
