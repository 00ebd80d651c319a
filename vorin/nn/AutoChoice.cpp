// The wider automatic choice: recall at k on queries that are not indexed rows. The C interface's
// choice (precision at 1 on indexed rows, Autotune.cpp) is a different promise and shares none of
// this code's decisions.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorin/algo/KindTable.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/nn/Autotune.h"
#include "vorin/util/Allocator.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Progress.h"
#include "vorin/util/Random.h"

namespace vorin {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The larger sample holds at least this many rows (all of them for smaller data), so that the
// smaller one, half of it, still shows how search cost grows with the rows.
constexpr int kMinSampleRows = 10000;
constexpr int kMaxQueries = 1000;
constexpr int kMinSmallRows = 500;
// A candidate whose search alone already costs this many times the best time cost measured at the
// same sample size cannot win: its budget search stops there.
constexpr float kHopeless = 2.0f;
// Candidates of the smaller sample costing more than this many times its best are not measured
// on the larger one.
constexpr float kNotWorthMeasuring = 3.0f;
// After the first round, a kind whose best predicted cost is this many times the best of all is
// not measured further: its other settings changed a kind's cost by at most about twice (the
// kd-forest's 16 trees against its 4 on Fashion-MNIST: 0.58 s against 0.97 s a pass, the graph's
// 0.36 s at 32 links to 1.6 s for the kd-forest's best, or 4.4 times).
constexpr float kHopelessKind = 4.0f;
// Doublings of the budget that raise the recall by less than this count as stalled.
constexpr float kStall = 0.0005f;
constexpr int kMaxStalled = 4;
// Search passes timed at the budget found (the fastest counts).
constexpr int kTimedPasses = 3;
// The harder recall whose budget growth is measured too lies this share of the way from the goal
// to 1; its budget is searched up to kProbeReach times the goal's.
constexpr float kProbeShare = 0.5f;
constexpr int kProbeReach = 4;
// The candidates whose budget the end measures over more rows, the chosen one included, when
// that measurement shows another cheaper.
constexpr size_t kMostMeasuredAgain = 3;
// How much cheaper than the chosen candidate's cost measured there another's predicted cost must
// be for that one to be measured too.
constexpr float kSwitchMargin = 0.5f;
// The default time budget is never below this: on small data every build takes milliseconds.
constexpr double kMinDefaultBudget = 3.0;
// The default time budget in builds of the leader, predicted. Below 3, because the call should end
// within three of the chosen index's builds, and the prediction runs low or high by up to a fifth
// (26.9 s predicted for a 33.1 s build of Fashion-MNIST's graph) while a measurement under way when
// the budget runs out is finished: at 3 the whole call came to 3.04 and 3.08 builds.
constexpr double kDefaultBudgetBuilds = 2.5;

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The exact k nearest rows of every query under the metric every candidate is built with,
// released with the object. Every recall the choice measures is against this answer.
class Truth {
  public:
    Truth(const Dataset<float>& rows, const Dataset<float>& queries, int k, Metric metric)
        : table_(computeGroundTruth(rows, queries, k, 0, metric)) {}
    ~Truth() { freeArray(table_); }
    Truth(const Truth&) = delete;
    Truth& operator=(const Truth&) = delete;
    std::span<const int> operator[](int i) const { return table_[i]; }

  private:
    std::span<std::span<int>> table_;
};

// One setting of one kind the choice may build.
struct Setting {
    const KindRecord* kind;
    Params params;
    std::string label;  // "graph graph-degree=32"
};

std::vector<Setting> settingsOf(const KindRecord& kind, const Params& common) {
    const ChoiceGrid& grid = *kind.choice;
    Setting base{&kind, {}, std::string(kind.name)};
    copy(base.params, common);
    base.params["algorithm"] = std::string(kind.name);
    for (const FixedSetting& f : grid.fixed) {
        const std::string key(f.key);
        base.params[key] = typedParameter(key, Variant(std::string(f.value)));
    }
    std::vector<Setting> out{base};
    for (const ChoiceAxis& axis : grid.axes) {
        std::vector<Setting> next;
        for (const Setting& s : out)
            for (std::string_view v : axis.values) {
                Setting t{s.kind, {}, s.label + " " + std::string(axis.key) + "=" + std::string(v)};
                copy(t.params, s.params);
                const std::string key(axis.key);
                t.params[key] = typedParameter(key, Variant(std::string(v)));
                next.push_back(std::move(t));
            }
        out = std::move(next);
    }
    return out;
}

// One search of every query at a budget: recall at k and the search thread's seconds.
struct Pass {
    float recall;
    double seconds;
};

Pass searchPass(const NNIndex& index, const Dataset<float>& queries, const Truth& truth, int k,
                int checks) {
    const int q = queries.rows();
    std::vector<int> found(static_cast<size_t>(q) * static_cast<size_t>(k), -1);
    ResultSet result(k);
    const double t0 = threadSeconds();
    for (int i = 0; i < q; ++i) {
        result.init(queries.vecs[i]);
        index.findNeighbors(result, queries.vecs[i].data(), checks);
        std::copy_n(result.getNeighbors(), k, found.begin() + static_cast<ptrdiff_t>(i) * k);
    }
    const double seconds = threadSeconds() - t0;
    int64_t hits = 0;
    for (int i = 0; i < q; ++i) {
        const std::span<const int> exact = truth[i];
        for (int j = 0; j < k; ++j) {
            const int id = found[static_cast<size_t>(i) * k + j];
            if (id >= 0 && std::find(exact.begin(), exact.end(), id) != exact.end()) ++hits;
        }
    }
    return {static_cast<float>(static_cast<double>(hits) / (static_cast<double>(q) * k)), seconds};
}

// What a budget search settled on. Not reached: the budget of the best recall seen.
struct Budget {
    int checks = 0;
    float recall = 0;
    double seconds = 0;  // one pass at checks, the fastest of kTimedPasses
    bool reached = false;
    std::string note;
};

// The smallest budget (within a sixteenth) whose recall at k reaches goal on the index. The
// search stops early, unreached, once the budget covers every row, the recall stalls, a pass
// takes longer than slowLimit seconds, or the clock passes deadline.
class BudgetSearch {
  public:
    BudgetSearch(const NNIndex& index, const Dataset<float>& queries, const Truth& truth, int k,
                 int rows, float goal, double deadline, double slowLimit)
        : index_(index),
          queries_(queries),
          truth_(truth),
          k_(k),
          rows_(rows),
          goal_(goal),
          deadline_(deadline),
          slowLimit_(slowLimit) {}

    // A linear scan's pass is timed once: its cost is plain and it is never close.
    Budget run(bool exact, int start) {
        Budget b;
        try {
            search(exact, start, b);
        } catch (const Stop& stop) {
            // Cut short while narrowing a budget that reached the goal: the smallest one seen
            // stands.
            b.reached = false;
            for (const auto& [checks, pass] : seen_)
                if (pass.recall >= goal_ && !b.reached) {
                    b.checks = checks;
                    b.reached = true;
                }
            // Either way the note says so: a budget cut short depends on timings.
            b.note = b.reached ? "its budget narrowed only partly (" + stop.why + ")" : stop.why;
        }
        if (!b.reached) {
            // The best recall seen, at its smallest budget.
            for (const auto& [checks, pass] : seen_)
                if (b.checks == 0 || pass.recall > b.recall) {
                    b.checks = checks;
                    b.recall = pass.recall;
                    b.seconds = pass.seconds;
                }
            return b;
        }
        b.recall = seen_.at(b.checks).recall;
        b.seconds = seen_.at(b.checks).seconds;
        // Past the slow limit it cannot win: one pass says so.
        for (int i = 1; !exact && i < kTimedPasses && b.seconds <= slowLimit_; ++i)
            b.seconds = std::min(b.seconds, searchPass(index_, queries_, truth_, k_, b.checks).seconds);
        return b;
    }

    // The smallest budget (within an eighth) reaching a harder recall, from `start` up to
    // kProbeReach times it, the passes already made counting again. Not found there: the
    // largest budget tried, negated (the budget lies above it). A few passes, so neither the
    // time budget nor the slow limit cuts them short: a growth cut short would read as none.
    int probe(float harder, int start) {
        goal_ = harder;
        slowLimit_ = kInf;
        deadline_ = kInf;
        const int cap = start > std::numeric_limits<int>::max() / kProbeReach
                            ? std::numeric_limits<int>::max()
                            : start * kProbeReach;
        int lo = start;
        int hi = 0;
        for (int checks = start;; checks = std::min(cap, checks * 2)) {
            if (recallAt(checks) >= harder) {
                hi = checks;
                break;
            }
            lo = checks;
            if (checks >= cap || checks >= rows_) return -checks;
        }
        if (hi == start) return hi;
        return narrow(lo, hi, 8);
    }

  private:
    struct Stop {
        std::string why;
    };

    // Bisects between a budget lo short of the goal and hi reaching it until they lie within
    // hi / share; the smallest budget seen reaching it.
    int narrow(int lo, int hi, int share) {
        while (hi - lo > std::max(1, hi / share)) {
            const int mid = lo + (hi - lo) / 2;
            if (recallAt(mid) >= goal_)
                hi = mid;
            else
                lo = mid;
        }
        return hi;
    }

    float recallAt(int checks) {
        if (auto it = seen_.find(checks); it != seen_.end()) return it->second.recall;
        const Pass p = searchPass(index_, queries_, truth_, k_, checks);
        seen_[checks] = p;
        if (p.recall >= goal_) return p.recall;
        if (wallSeconds() > deadline_) throw Stop{"the time budget ran out"};
        if (p.seconds > slowLimit_) throw Stop{"slower than the best candidate"};
        return p.recall;
    }

    void search(bool exact, int start, Budget& b) {
        if (exact) {
            b.checks = -1;
            b.reached = recallAt(-1) >= goal_;
            if (!b.reached) b.note = "its exact answers miss the target";
            return;
        }
        const int floor = std::max(1, std::min(k_, rows_));
        int lo = 0;
        int hi = 0;
        int checks = std::max(floor, start);
        float best = -1;
        int stalled = 0;
        for (;;) {
            const float r = recallAt(checks);
            if (r >= goal_) {
                hi = checks;
                break;
            }
            lo = checks;
            if (checks >= rows_ || checks > std::numeric_limits<int>::max() / 2) {
                b.note = "the budget covers every row";
                return;
            }
            stalled = r > best + kStall ? 0 : stalled + 1;
            best = std::max(best, r);
            if (stalled >= kMaxStalled) {
                b.note = "its recall stopped rising";
                return;
            }
            checks *= 2;
        }
        while (lo == 0 && hi > floor) {
            const int half = std::max(floor, hi / 2);
            if (recallAt(half) >= goal_)
                hi = half;
            else
                lo = half;
            if (half == floor) break;
        }
        lo = std::max(lo, floor - 1);
        b.checks = narrow(lo, hi, 16);
        b.reached = true;
    }

    const NNIndex& index_;
    const Dataset<float>& queries_;
    const Truth& truth_;
    const int k_;
    const int rows_;
    float goal_;
    double deadline_;
    double slowLimit_;
    std::map<int, Pass> seen_;
};

// What one candidate measured over one sample.
struct Measured {
    int rows = 0;
    Budget budget;
    // The budget of the harder recall; 0 when not measured, -b when above the largest tried, b.
    int probeChecks = 0;
    double buildSeconds = 0;
    long long memoryBytes = 0;
};

// A candidate through the choice: its setting and what each sample size measured.
struct Candidate {
    Setting setting;
    std::vector<Measured> levels;
    float timeCost = kNaN;  // at every row, as predicted
    float cost = kNaN;
    double predictedPass = kNaN;
    double predictedBuild = kNaN;
    long long predictedMemory = 0;
    std::string note;
    bool refused = false;  // its settings cannot be built with the caller's

    const Measured& last() const { return levels.back(); }
    bool reached() const { return !levels.empty() && levels.back().budget.reached; }
};

double clampedExponent(double small, double large, double ratio, double lo, double hi) {
    if (!(small > 0) || !(large > 0)) return lo;
    return std::clamp(std::log(large / small) / std::log(ratio), lo, hi);
}

struct Sizes {
    int queries;  // held out of the rows, or the caller's
    int large;    // rows of the larger sample
    int small;    // of the smaller one; 0 when the larger is every row not held out
};

// Rows first .. last-1 of a dataset as one block, as an index's adds take them.
std::vector<float> rowsBlock(const Dataset<float>& rows, int first, int last) {
    const int cols = rows.cols();
    std::vector<float> block(static_cast<size_t>(last - first) * cols);
    for (int r = first; r < last; ++r)
        std::copy(rows.vecs[r].begin(), rows.vecs[r].end(),
                  block.begin() + static_cast<ptrdiff_t>(r - first) * cols);
    return block;
}

void refuse(const std::string& message) {
    throw VORINException("The automatic choice " + message);
}

}  // namespace

void validateChoice(const Dataset<float>& rows, const ChoiceRequest& r) {
    if (!(r.target > 0 && r.target <= 1))
        refuse("needs a target recall in (0, 1], got " + std::to_string(r.target));
    if (r.k < 1) refuse("needs at least one neighbour (k), got " + std::to_string(r.k));
    if (!(r.buildWeight >= 0 && std::isfinite(r.buildWeight)))
        refuse("needs a finite build weight of at least 0, got " + std::to_string(r.buildWeight));
    if (!(r.memoryWeight >= 0 && std::isfinite(r.memoryWeight)))
        refuse("needs a finite memory weight of at least 0, got " +
               std::to_string(r.memoryWeight));
    if (!(r.sampleFraction > 0 && r.sampleFraction <= 1))
        refuse("needs a sample fraction in (0, 1], got " + std::to_string(r.sampleFraction));
    if (!std::isnan(r.timeBudget) && !(r.timeBudget > 0))
        refuse("needs a time budget above 0 seconds, got " + std::to_string(r.timeBudget));
    for (const std::string& name : r.kinds) {
        const KindRecord* kind = findKind(name);
        if (!kind) refuse("knows no index kind " + name);
        if (!kind->choice) refuse("does not weigh the kind " + name);
    }
    if (r.queries) {
        if (r.queries->rows() < 1) refuse("needs at least one query");
        if (r.queries->cols() != rows.cols())
            refuse("was given queries of " + std::to_string(r.queries->cols()) +
                   " values, the rows have " + std::to_string(rows.cols()));
        if (rows.rows() < r.k)
            refuse("needs at least k = " + std::to_string(r.k) + " rows, got " +
                   std::to_string(rows.rows()));
    } else {
        const int q = std::min(kMaxQueries, rows.rows() / 10);
        if (q < 1 || rows.rows() - q < r.k) {
            int least = std::max(10, r.k);
            while (least - std::min(kMaxQueries, least / 10) < r.k) ++least;
            refuse("needs at least " + std::to_string(least) +
                   " rows to hold a tenth out as queries (k = " + std::to_string(r.k) + "), got " +
                   std::to_string(rows.rows()));
        }
    }
}

namespace {

std::string fixed3(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

}  // namespace

// Two samples of 1000 queries, and two builds of the same settings, differ in recall at 10 by up
// to two or three hundredths at recall 0.8-0.9 on 10000 SIFT rows (less towards 1, where the
// queries spread less): the margin keeps the promise for queries the choice never saw, and
// shrinks towards 1 where nothing is left above the target.
float choiceMargin(float target) {
    return std::min(0.03f, (1.0f - target) / 2.0f);
}

IndexChoice chooseIndex(Dataset<float>& rows, const ChoiceRequest& request,
                        const FinalBuild& build) {
    const double started = wallSeconds();
    validateChoice(rows, request);
    const int k = request.k;
    const float goal = std::min(1.0f, request.target + choiceMargin(request.target));
    const float harder = goal + (1.0f - goal) * kProbeShare;
    const bool heldOut = request.queries == nullptr;
    if (request.seed) seed_random(*request.seed);

    std::vector<const KindRecord*> kinds;
    for (const KindRecord& kind : indexKinds())
        if (kind.choice && (request.kinds.empty() ||
                            std::find(request.kinds.begin(), request.kinds.end(), kind.name) !=
                                request.kinds.end()))
            kinds.push_back(&kind);

    // The rows every candidate is sampled from, and the queries.
    Dataset<float> rest;
    Dataset<float> heldOutQueries;
    if (heldOut) {
        rest.init(rows);
        heldOutQueries = rest.sample(std::min(kMaxQueries, rows.rows() / 10), true);
    }
    Dataset<float>& restRows = heldOut ? rest : rows;
    const Dataset<float>& queries = heldOut ? heldOutQueries : *request.queries;
    const int restN = restRows.rows();
    const int n = rows.rows();

    Sizes sizes{queries.rows(), 0, 0};
    const double fraction = std::round(static_cast<double>(request.sampleFraction) * restN);
    sizes.large = static_cast<int>(std::min<double>(restN, std::max<double>(kMinSampleRows, fraction)));
    // Two sizes whenever the rows allow, also when the larger is every row not held out: the final
    // index holds more rows than any measured, and the two sizes say how its budget grows.
    if (sizes.large >= 2 * kMinSmallRows) sizes.small = sizes.large / 2;
    // With rows held out, the budget of the chosen settings is measured again over more rows than
    // the larger sample's (half the rows not held out, every one when that is no more than the
    // sample) before the final build: the index over them is the larger sample's with other rows
    // added for a kind that grows by adds, and its budget grows to every row as it grew from the
    // larger sample to those rows.
    const bool remeasured = heldOut && sizes.large < restN;
    const int midRows = !remeasured ? 0 : restN / 2 > sizes.large ? restN / 2 : restN;
    // Drawn with removal the larger sample is the same rows as without, and the rows left over
    // are those the remeasurement may add.
    Dataset<float> large = restRows.sample(sizes.large, remeasured);
    Dataset<float> small;
    if (sizes.small > 0) {
        small = Dataset<float>(sizes.small, large.cols());
        for (int i = 0; i < sizes.small; ++i)
            std::copy(large.vecs[i].begin(), large.vecs[i].end(), small.vecs[i].begin());
    }
    // Every candidate build draws from a seed of its own, so an early stop of one does not change
    // what the others build.
    const uint32_t baseSeed = next_random_u32();

    // Round after round, the r-th setting of every kind: the first round is the kinds' defaults.
    std::vector<Candidate> candidates;
    {
        std::vector<std::vector<Setting>> perKind;
        size_t longest = 0;
        for (const KindRecord* kind : kinds) {
            perKind.push_back(settingsOf(*kind, request.common));
            longest = std::max(longest, perKind.back().size());
        }
        for (size_t r = 0; r < longest; ++r)
            for (auto& list : perKind)
                if (r < list.size()) {
                    Candidate c;
                    c.setting = std::move(list[r]);
                    candidates.push_back(std::move(c));
                }
    }
    const int levelCount = sizes.small > 0 ? 2 : 1;
    ProgressStage progress("tuning candidates",
                           static_cast<long long>(candidates.size()) * levelCount + 1);
    logger().info("Automatic choice for recall@{} of {:f3} (searched for {:f3}) on {} {} queries; "
                  "samples of {} and {} rows, {} candidates",
                  k, request.target, goal, queries.rows(), heldOut ? "held-out" : "given",
                  sizes.small, sizes.large, candidates.size());

    const double scanStarted = threadSeconds();
    // The caller's metric (in request.common) is every candidate's, and the answer's they are
    // measured against.
    const Metric metric = metricSetting(request.common, "candidate");
    const Truth truthLarge(large, queries, k, metric);
    const double largeScanSeconds = threadSeconds() - scanStarted;
    std::unique_ptr<Truth> truthSmall;
    if (sizes.small > 0) truthSmall = std::make_unique<Truth>(small, queries, k, metric);
    const double datasetBytes = static_cast<double>(n) * rows.cols() * 4.0;
    const double perThousand = 1000.0 / queries.rows();

    // The predicted costs of an index over every row, from the samples measured.
    auto predict = [&](Candidate& c) {
        const Measured& m = c.last();
        const double toAll = static_cast<double>(n) / m.rows;
        double alpha = 0.5;
        double beta = 1.1;
        if (c.levels.size() == 2) {
            const Measured& s = c.levels[0];
            const double ratio = static_cast<double>(m.rows) / s.rows;
            // Search time grows as the budget does: a check costs the same work at any size (a
            // leaf's rows, a node's links), and budgets are counted where timings of small
            // samples are at the mercy of caches and other processes (a graph's pass over 20000
            // rows once took twice that over 10000 at a budget only 25 % higher). A linear scan
            // grows with the rows.
            alpha = m.budget.checks < 0
                        ? 1.0
                        : clampedExponent(s.budget.checks, m.budget.checks, ratio, 0.0, 1.0);
            // Near its least (a tree's first leaf, the graph's beam of k) a budget hardly grows
            // from the one sample to the other however it grows beyond: k-means' budget for
            // recall 0.93 on Fashion-MNIST's test images went 16 -> 22 from 5000 to 10000 rows
            // and to about 110 over 60000 (24 -> 38 for recall 0.965). The budget of a harder
            // recall shows growth the goal's hides; the faster growth of the two counts.
            // Above the largest budget tried on the larger sample, it grows at least that much.
            if (s.probeChecks > 0 && m.probeChecks != 0)
                alpha = std::max(alpha, clampedExponent(s.probeChecks, std::abs(m.probeChecks),
                                                        ratio, 0.0, 1.0));
            // Builds over the two samples straddle the cache more than builds over every row
            // do (the graph's grew as rows^1.3-1.5 from 5000 to 10000 Fashion-MNIST images, as
            // rows^1.03-1.16 from 10000 to 60000).
            beta = clampedExponent(s.buildSeconds, m.buildSeconds, ratio, 1.0, 1.2);
        } else if (levelCount == 1) {
            alpha = 0.0;
            beta = 1.0;
        }
        c.predictedPass = m.budget.seconds * std::pow(toAll, alpha);
        c.predictedBuild = m.buildSeconds * std::pow(toAll, beta);
        c.predictedMemory = static_cast<long long>(static_cast<double>(m.memoryBytes) * toAll);
        c.timeCost = static_cast<float>(c.predictedPass * perThousand +
                                        request.buildWeight * c.predictedBuild);
    };
    // What comes after the measurements: the final build, and before it, with rows held out and
    // samples smaller than the rows not held out, the index the budget is measured on again (the
    // larger sample's grown by adds, or one built anew). The exact answers that last measurement
    // needs (over every row for given queries) cost a scan of its rows.
    const int lastRows = remeasured ? midRows : !heldOut ? restN : 0;
    auto deadline = [&](const Candidate* leader) {
        double finalBuilds = largeScanSeconds * lastRows / sizes.large;
        if (leader) {
            const int remeasuredRows =
                !remeasured ? 0
                            : leader->setting.kind->choice->growsByAdds ? midRows - sizes.large
                                                                        : midRows;
            finalBuilds += leader->predictedBuild * (1.0 + static_cast<double>(remeasuredRows) / n);
        }
        if (!std::isnan(request.timeBudget)) return started + request.timeBudget - finalBuilds;
        if (!leader) return static_cast<double>(kInf);
        return started + std::max(kMinDefaultBudget, kDefaultBudgetBuilds * leader->predictedBuild - finalBuilds);
    };

    bool timedOut = false;
    const bool explicitBudget = !std::isnan(request.timeBudget);
    // The best candidate of a kind (or of all, kind null) measured at a level, by time cost.
    auto bestAt = [&](int level, const KindRecord* kind) -> const Candidate* {
        const Candidate* found = nullptr;
        for (const Candidate& c : candidates)
            if (static_cast<int>(c.levels.size()) > level && c.levels[level].budget.reached &&
                (!kind || c.setting.kind == kind) &&
                (!found || c.levels[level].budget.seconds * perThousand +
                                   request.buildWeight * c.levels[level].buildSeconds <
                               found->levels[level].budget.seconds * perThousand +
                                   request.buildWeight * found->levels[level].buildSeconds))
                found = &c;
        return found;
    };
    auto levelCost = [&](const Candidate& c, int level) {
        return c.levels[level].budget.seconds * perThousand +
               request.buildWeight * c.levels[level].buildSeconds;
    };
    // Measures candidate i at one sample size, stopping by `until`. index: null, or for the
    // larger sample of a kind that grows by adds the smaller sample's index, which the rows of
    // the larger one's second half join; on return it holds the index measured (null when the
    // candidate is refused).
    auto measureAt = [&](size_t i, int level, double until, std::unique_ptr<NNIndex>& index) {
        Candidate& c = candidates[i];
        Dataset<float>& sample = level + 1 < levelCount ? small : large;
        const Truth& truth = level + 1 < levelCount ? *truthSmall : truthLarge;
        seed_random(baseSeed + static_cast<uint32_t>(i) * 7919u + static_cast<uint32_t>(level));
        Measured m;
        m.rows = sample.rows();
        if (index && level > 0) {
            // The smaller sample is the larger one's first half.
            const std::vector<float> rest = rowsBlock(sample, c.levels[0].rows, m.rows);
            const double t0 = threadSeconds();
            index->addPoints(rest.data(), m.rows - c.levels[0].rows);
            m.buildSeconds = c.levels[0].buildSeconds + (threadSeconds() - t0);
        } else {
            try {
                index = c.setting.kind->makeFloat(sample, c.setting.params);
            } catch (const Cancelled&) {
                throw;
            } catch (const VORINException& e) {
                // A setting of the grid the caller's own settings rule out: not a candidate for
                // this caller.
                logger().info("{} is not a candidate: {}", c.setting.label, e.what());
                c.refused = true;
                index.reset();
                return;
            }
            const double t0 = threadSeconds();
            index->buildIndex();
            m.buildSeconds = threadSeconds() - t0;
        }
        m.memoryBytes = index->usedMemory();
        // Past kHopeless times the time cost of the best of its own kind at this size (kinds
        // grow differently with the rows, so only its own kind says it cannot win) a candidate
        // stops: its search alone already costs more.
        double slowLimit = kInf;
        if (const Candidate* leader = bestAt(level, c.setting.kind);
            leader && request.memoryWeight == 0)
            slowLimit = std::max(0.0, (kHopeless * levelCost(*leader, level) -
                                       request.buildWeight * m.buildSeconds) /
                                          perThousand);
        // Against every kind the bar is higher, as kinds grow differently with the rows: a
        // search that would need to grow slower than the best's by more than half a power of
        // the rows to catch up with it over every row stops too (a kd-forest at recall 0.995 on
        // Fashion-MNIST, 37 times the quantized graph's pass on 10000 rows, once took 16 s).
        if (const Candidate* best = bestAt(level, nullptr); best && request.memoryWeight == 0)
            slowLimit = std::min(
                slowLimit,
                std::max(0.0, (kHopelessKind * std::sqrt(static_cast<double>(n) / m.rows) *
                                   levelCost(*best, level) -
                               request.buildWeight * m.buildSeconds) /
                                  perThousand));
        const int start = level > 0 ? c.levels[0].budget.checks : k;
        BudgetSearch search(*index, queries, truth, k, m.rows, goal, until, slowLimit);
        const bool exact = std::string_view(c.setting.kind->name) == "linear";
        m.budget = search.run(exact, start);
        if (m.budget.note == "the time budget ran out") timedOut = true;
        // Candidates far behind the best at this size are not worth the passes of the harder
        // recall (predict).
        const Candidate* best = bestAt(level, nullptr);
        if (m.budget.reached && !exact && levelCount == 2 &&
            (!best || m.budget.seconds * perThousand + request.buildWeight * m.buildSeconds <=
                          kNotWorthMeasuring * levelCost(*best, level)))
            m.probeChecks = search.probe(harder, m.budget.checks);
        c.levels.push_back(std::move(m));
        c.note = c.last().budget.note;
        predict(c);
        logger().info("{} on {} rows: recall@{} {:f3} at checks {} ({:f3} at {}), {:f1} queries/s, "
                      "build {:f3} s, {:f1} s into the choice{}",
                      c.setting.label, c.last().rows, k, c.last().budget.recall,
                      c.last().budget.checks, harder, c.last().probeChecks,
                      static_cast<float>(queries.rows() / c.last().budget.seconds),
                      static_cast<float>(c.last().buildSeconds),
                      static_cast<float>(wallSeconds() - started),
                      c.reached() ? std::string() : " (" + c.note + ")");
    };
    // The leader: what would be chosen now, by predicted time cost among those measured at the
    // most sizes, ties going to the cheaper build as in the final ranking. The default time
    // budget is a multiple of its build.
    auto leader = [&]() -> const Candidate* {
        const Candidate* best = nullptr;
        for (const Candidate& c : candidates)
            if (c.reached() && (!best || c.levels.size() > best->levels.size() ||
                                (c.levels.size() == best->levels.size() &&
                                 c.timeCost < best->timeCost)))
                best = &c;
        const Candidate* found = best;
        for (const Candidate& c : candidates)
            if (best && c.reached() && c.levels.size() == best->levels.size() &&
                c.timeCost <= best->timeCost * (1 + kChoiceTieMargin) &&
                c.predictedBuild < found->predictedBuild)
                found = &c;
        return found;
    };
    std::unique_ptr<NNIndex> kept;
    const Candidate* keptFor = nullptr;
    // A candidate at every size: the larger only when the smaller reached the target at no more
    // than kNotWorthMeasuring times the cost of the best of its kind there.
    auto measure = [&](size_t i, bool exempt) {
        Candidate& c = candidates[i];
        const double until0 = explicitBudget || !exempt ? deadline(leader()) : kInf;
        bool anyMeasured = false;
        for (const Candidate& m : candidates) anyMeasured = anyMeasured || !m.levels.empty();
        if (wallSeconds() > until0 && anyMeasured) {
            timedOut = true;
            progress.advance(levelCount);
            return;
        }
        std::unique_ptr<NNIndex> index;
        measureAt(i, 0, until0, index);
        if (c.refused) {
            progress.advance(levelCount);
            return;
        }
        progress.advance();
        if (levelCount < 2) return;
        if (!c.reached()) {
            progress.advance();
            return;
        }
        const Candidate* kindBest = bestAt(0, c.setting.kind);
        if (kindBest && levelCost(c, 0) > kNotWorthMeasuring * levelCost(*kindBest, 0)) {
            c.note = "over 3 times the cost of the best of its kind on the smaller sample";
            progress.advance();
            return;
        }
        // Should this candidate win, the time ratio is against its own build: its larger sample
        // is measured only while the time budget its own predicted build gives (from the smaller
        // sample) allows, as well as the leader's, and while its larger build would end in it.
        const bool grows = c.setting.kind->choice->growsByAdds;
        double until1 = kInf;
        if (explicitBudget || !exempt) until1 = std::min(deadline(leader()), deadline(&c));
        const double largerBuild = c.levels[0].buildSeconds * (grows ? 1.15 : 2.15);
        if (wallSeconds() + largerBuild > until1) {
            c.note = "not measured on the larger sample: the time budget ran out";
            timedOut = true;
            progress.advance();
            return;
        }
        if (!grows) index.reset();
        measureAt(i, 1, until1, index);
        progress.advance();
        // The leader's index over the larger sample is kept for the remeasurement to grow.
        if (remeasured && grows && index && leader() == &c) {
            kept = std::move(index);
            keptFor = &c;
        }
    };
    // First every kind's default at both sizes, whatever the default time budget: until the
    // sizes say how each kind grows, no candidate can tell how long the choice may take. Then the
    // other settings, round after round.
    std::vector<const KindRecord*> seen;
    std::vector<size_t> later;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (std::find(seen.begin(), seen.end(), candidates[i].setting.kind) == seen.end()) {
            seen.push_back(candidates[i].setting.kind);
            measure(i, true);
        } else {
            later.push_back(i);
        }
    }
    // The best predicted time cost of a kind (null kind: of all) among candidates measured at
    // every size.
    auto bestPredicted = [&](const KindRecord* kind) -> const Candidate* {
        const Candidate* found = nullptr;
        for (const Candidate& c : candidates)
            if (c.reached() && static_cast<int>(c.levels.size()) == levelCount &&
                (!kind || c.setting.kind == kind) && (!found || c.timeCost < found->timeCost))
                found = &c;
        return found;
    };
    for (size_t i : later) {
        const Candidate* kindBest = bestPredicted(candidates[i].setting.kind);
        const Candidate* best = bestPredicted(nullptr);
        if (request.memoryWeight == 0 && kindBest && best &&
            kindBest->timeCost > kHopelessKind * best->timeCost) {
            logger().info("{} not measured: the best of its kind, {}, is predicted to cost {:f1} "
                          "times the best, {}",
                          candidates[i].setting.label, kindBest->setting.label,
                          kindBest->timeCost / best->timeCost, best->setting.label);
            progress.advance(levelCount);
            continue;
        }
        measure(i, false);
    }

    // Rank what reached the target on the largest sample any candidate reached it on.
    int topLevel = -1;
    for (const Candidate& c : candidates)
        if (c.reached()) topLevel = std::max(topLevel, static_cast<int>(c.levels.size()) - 1);
    float optimum = kInf;
    for (const Candidate& c : candidates)
        if (c.reached() && static_cast<int>(c.levels.size()) - 1 == topLevel)
            optimum = std::min(optimum, c.timeCost);
    if (!(optimum > 1e-9f) || !std::isfinite(optimum)) optimum = 1.0f;
    // Only candidates that reached the target on the same sample compare: the others keep NaN.
    for (Candidate& c : candidates) {
        if (!c.reached() || static_cast<int>(c.levels.size()) - 1 != topLevel) continue;
        const double memoryCost =
            (static_cast<double>(c.predictedMemory) + datasetBytes) / datasetBytes;
        c.cost = static_cast<float>((c.timeCost / optimum + request.memoryWeight * memoryCost) /
                                    (request.memoryWeight + 1));
    }
    // Ties within the margin go to the candidate predicted cheapest to build, then to the one
    // measured first.
    Candidate* chosen = nullptr;
    float lowest = kInf;
    for (Candidate& c : candidates)
        if (!std::isnan(c.cost)) lowest = std::min(lowest, c.cost);
    for (Candidate& c : candidates)
        if (!std::isnan(c.cost) && c.cost <= lowest * (1 + kChoiceTieMargin) &&
            (!chosen || c.predictedBuild < chosen->predictedBuild))
            chosen = &c;
    // Nothing reached: the highest recall found, on the largest sample measured.
    if (!chosen)
        for (Candidate& c : candidates) {
            if (c.levels.empty()) continue;
            if (!chosen || c.levels.size() > chosen->levels.size() ||
                (c.levels.size() == chosen->levels.size() &&
                 c.last().budget.recall > chosen->last().budget.recall))
                chosen = &c;
        }

    IndexChoice out;
    if (!chosen) {
        // The first probe always runs, so this takes a candidate list emptied by the caller.
        refuse("measured no candidate");
    }
    int checks = 0;
    float recall = 0;
    bool reached = false;
    bool exact = false;

    // The budget of the index over every row: measured on the queries against an index of the
    // chosen settings over more rows than the larger sample (half the rows not held out), or,
    // for given queries, the final index itself. When the larger sample already holds every row
    // not held out, its measurement is that one.
    std::unique_ptr<NNIndex> final;
    bool finalBuilt = false;
    auto buildFinal = [&] {
        if (request.seed) seed_random(*request.seed);
        if (build) final = build(out.params);
        finalBuilt = true;
    };
    // A linear scan's time over the search's, both on the search thread's clock.
    double speedup = 0;
    double lastPass = 0;
    auto measureBudget = [&](const NNIndex& index, const Dataset<float>& over) {
        const double t0 = threadSeconds();
        const Truth truth(over, queries, k, metric);
        const double scan = threadSeconds() - t0;
        BudgetSearch search(index, queries, truth, k, over.rows(), goal, kInf, kInf);
        const Budget b = search.run(exact, checks);
        checks = b.checks;
        recall = b.recall;
        reached = b.reached;
        lastPass = b.seconds;
        speedup = scan / b.seconds;
        if (!reached) chosen->note = "over every row: " + b.note;
    };
    // With rows held out: the larger sample's rows first, in its order, so that its index grows
    // by the others.
    Dataset<float> over;
    if (remeasured && chosen->reached()) {
        over = Dataset<float>(midRows, large.cols());
        for (int i = 0; i < sizes.large; ++i)
            std::copy(large.vecs[i].begin(), large.vecs[i].end(), over.vecs[i].begin());
        Dataset<float> others = restRows.sample(midRows - sizes.large, false);
        for (int i = 0; i < others.rows(); ++i)
            std::copy(others.vecs[i].begin(), others.vecs[i].end(),
                      over.vecs[sizes.large + i].begin());
    }
    auto costOf = [&](float timeCost, long long memory) {
        const double memoryCost = (static_cast<double>(memory) + datasetBytes) / datasetBytes;
        return static_cast<float>((timeCost / optimum + request.memoryWeight * memoryCost) /
                                  (request.memoryWeight + 1));
    };
    // A budget measured over more rows may show the choice's prediction wrong (a k-means tree's
    // budget for recall 0.995 on Fashion-MNIST went 55 -> 82 from 5000 to 10000 rows, and to 708
    // over every row, where it searched at 1105 queries/s against 4824 predicted). Every cost
    // measured there comes out above its prediction (the quantized graph of degree 32: by 10-15 %
    // over 99500 SIFT rows, 32 % over 29500 Fashion-MNIST images), so another candidate is
    // measured too only when predicted cheaper by more than that (kSwitchMargin), and when the
    // time budget that one's own build gives, and the cheapest measured so far's, leave time for
    // its end; the cheapest measured is chosen.
    struct Tried {
        Candidate* candidate;
        int checks;
        float recall;
        bool reached;
        double growth;  // the budget's growth from the rows measured to every row
        double speedup;
        float cost;  // as measured last, predicted over every row
        std::string note;
        std::unique_ptr<NNIndex> final;
        bool finalBuilt;
    };
    std::vector<Tried> tried;
    size_t best = 0;
    for (;;) {
        out.params = Params();
        copy(out.params, chosen->setting.params);
        checks = chosen->last().budget.checks;
        recall = chosen->last().budget.recall;
        reached = chosen->reached();
        exact = std::string_view(chosen->setting.kind->name) == "linear";
        speedup = largeScanSeconds / chosen->last().budget.seconds;
        finalBuilt = false;
        int measuredRows = 0;
        double midGrowth = 0;
        if (reached && remeasured) {
            seed_random(baseSeed - 1u);
            std::unique_ptr<NNIndex> index;
            if (keptFor == chosen && kept) {
                index = std::move(kept);
                index->addPoints(rowsBlock(over, sizes.large, midRows).data(),
                                 midRows - sizes.large);
            } else {
                index = chosen->setting.kind->makeFloat(over, out.params);
                index->buildIndex();
            }
            const int sampleChecks = checks;
            measureBudget(*index, over);
            if (reached && !exact)
                midGrowth = clampedExponent(sampleChecks, checks,
                                            static_cast<double>(midRows) / sizes.large, 0.0, 1.0);
            measuredRows = midRows;
        } else if (reached && !heldOut) {
            buildFinal();
            std::unique_ptr<NNIndex> own;
            if (!final) {
                if (request.seed) seed_random(*request.seed);
                own = chosen->setting.kind->makeFloat(rows, out.params);
                own->buildIndex();
            }
            measureBudget(final ? *final : *own, rows);
            measuredRows = n;
        }
        // The final index holds the held-out rows too: the budget grows with the rows as it
        // grew from the smaller sample to the larger, or to the rows measured again if faster.
        double growth = 0;
        if (reached && heldOut && !exact && chosen->levels.size() == 2) {
            const Measured& sm = chosen->levels[0];
            const Measured& lg = chosen->levels[1];
            growth = std::max(midGrowth,
                              clampedExponent(sm.budget.checks, lg.budget.checks,
                                              static_cast<double>(lg.rows) / sm.rows, 0.0, 1.0));
        }
        float cost = kInf;
        double pass = kNaN;
        if (measuredRows > 0 && reached) {
            pass = lastPass *
                   std::pow(static_cast<double>(n) / measuredRows, exact ? 1.0 : growth);
            cost = costOf(static_cast<float>(pass * perThousand +
                                             request.buildWeight * chosen->predictedBuild),
                          chosen->predictedMemory);
        }
        tried.push_back({chosen, checks, recall, reached, growth, speedup, cost, chosen->note,
                         std::move(final), finalBuilt});
        if (tried.size() > 1 && cost < tried[best].cost) best = tried.size() - 1;
        // Only the index of the cheapest measured is kept.
        for (size_t i = 0; i < tried.size(); ++i)
            if (i != best) tried[i].final.reset();
        // Over rows the larger sample nearly held already, the measurement says nothing new: it
        // differs from the prediction by noise and the build's seed.
        if (measuredRows < 2 * chosen->last().rows || tried.size() >= kMostMeasuredAgain) break;
        Candidate* other = nullptr;
        for (Candidate& c : candidates) {
            if (std::isnan(c.cost) || !(c.cost * (1 + kSwitchMargin) < tried[best].cost) ||
                std::any_of(tried.begin(), tried.end(),
                            [&](const Tried& t) { return t.candidate == &c; }) ||
                (other && c.cost >= other->cost))
                continue;
            // Its measurement (an index built anew over the rows measured, for given queries the
            // final one) and the exact answers, then the final build of whichever wins: within
            // the time budget its own build gives and the one the cheapest so far has.
            const Candidate& least = *tried[best].candidate;
            const double measuring =
                (remeasured ? c.predictedBuild * midRows / n : c.predictedBuild) +
                largeScanSeconds * lastRows / sizes.large;
            auto fits = [&](const Candidate& winner, double finalBuild) {
                const double limit =
                    started +
                    (explicitBudget ? request.timeBudget
                                    : std::max(kMinDefaultBudget, kDefaultBudgetBuilds * winner.predictedBuild));
                return wallSeconds() + measuring + finalBuild <= limit;
            };
            if (fits(c, remeasured ? c.predictedBuild : 0.0) &&
                fits(least, tried[best].finalBuilt ? 0.0 : least.predictedBuild))
                other = &c;
        }
        if (!other) break;
        logger().info("{} over {} rows: recall@{} {:f3} at checks {}, cost {:f2} as predicted from "
                      "there, {} {:f2}: measuring that too",
                      chosen->setting.label, measuredRows, k, recall, checks, cost,
                      other->setting.label, other->cost);
        chosen = other;
    }
    kept.reset();
    // The cheapest measured stands; the others' records say what they cost measured over more
    // rows.
    for (size_t i = 0; i < tried.size(); ++i) {
        if (i == best || !tried[i].reached || tried.size() == 1) continue;
        Candidate& c = *tried[i].candidate;
        c.cost = tried[i].cost;
        c.note = "cost " + fixed3(tried[i].cost) + " measured at checks " +
                 std::to_string(tried[i].checks) + " over more rows; " +
                 tried[best].candidate->setting.label + " cost less";
    }
    {
        Tried& t = tried[best];
        chosen = t.candidate;
        out.params = Params();
        copy(out.params, chosen->setting.params);
        checks = t.checks;
        recall = t.recall;
        reached = t.reached;
        exact = std::string_view(chosen->setting.kind->name) == "linear";
        speedup = t.speedup;
        chosen->note = t.note;
        final = std::move(t.final);
        finalBuilt = t.finalBuilt;
    }
    const double growth = tried[best].growth;
    tried.clear();
    if (!finalBuilt) buildFinal();
    if (growth > 0) {
        const int measuredOver = remeasured ? midRows : chosen->last().rows;
        if (n > measuredOver)
            checks = static_cast<int>(
                std::ceil(checks * std::pow(static_cast<double>(n) / measuredOver, growth)));
    }
    progress.advance();

    out.params["checks"] = checks;
    out.params["recall"] = recall;
    out.params["speedup"] = static_cast<float>(speedup);
    out.index = std::move(final);
    out.reached = reached;
    out.recall = recall;
    if (!reached) {
        out.message = "No candidate reached recall@" + std::to_string(k) + " of " +
                      fixed3(request.target) +
                      (goal > request.target ? " (" + fixed3(goal) + " with the margin)" : "") +
                      (timedOut ? " within the time budget" : "") + "; the best found, " +
                      chosen->setting.label + ", reached " + fixed3(recall) + " at checks " +
                      std::to_string(checks) + (chosen->note.empty() ? "" : " (" + chosen->note + ")");
        logger().warn("{}", out.message);
    }

    for (const Candidate& c : candidates) {
        if (c.levels.empty()) continue;
        TunedCandidate& r = out.candidates.emplace_back();
        r.kind = std::string(c.setting.kind->name);
        copy(r.settings, c.setting.params);
        r.label = c.setting.label;
        r.checks = c.last().budget.checks;
        r.precision = c.last().budget.recall;
        r.queries = queries.rows();
        r.searchTime = static_cast<float>(c.last().budget.seconds);
        r.buildTime = static_cast<float>(c.last().buildSeconds);
        r.memoryBytes = c.last().memoryBytes;
        r.cost.searchTime = static_cast<float>(c.predictedPass);
        r.cost.buildTime = static_cast<float>(c.predictedBuild);
        r.cost.timeCost = c.timeCost;
        r.cost.memoryCost = static_cast<float>(
            (static_cast<double>(c.predictedMemory) + datasetBytes) / datasetBytes);
        r.cost.cost = c.cost;
        r.chosen = &c == chosen;
        r.k = k;
        r.rows = c.last().rows;
        r.predictedSearchTime = static_cast<float>(c.predictedPass);
        r.predictedBuildTime = static_cast<float>(c.predictedBuild);
        r.predictedMemoryBytes = c.predictedMemory;
        r.reached = c.reached();
        r.note = c.note;
    }
    out.seconds = wallSeconds() - started;
    logger().info("Automatic choice: {}, checks {}, recall@{} {:f3} in {:f1} s", chosen->setting.label,
                  checks, k, recall, static_cast<float>(out.seconds));
    return out;
}

}  // namespace vorin
