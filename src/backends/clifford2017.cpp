/*
 * Draws output states of the configured experiment, one at a time or in batches. The setters and
 * copying leave the object unprepared. prepareRunners then refreshes the configuration snapshot,
 * rebuilds the runner pool if the precision or thread count changed, and loads the photon matrix
 * into every runner. sample uses the first runner on the calling thread. samples and samplesWith
 * run drawSamples, which gives each runner one pool task on a shared countdown and joins their
 * lists in task order. The busy flag, held by a BusyScope or a Claim, keeps calls that change or
 * compute on the object out while it samples.
 */
#include "backends/clifford2017.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "backends/backend_errors.h"
#include "runtime/logging.h"
#include "runtime/parallel_run.h"
#include "runtime/random.h"
#include "runtime/thread_pool.h"

namespace Backend {

namespace {

// Shared by samples() and Claim, so a held claim is refused with samples()' message.
constexpr const char* kSamplesCall = "Clifford2017.samples";

/// The samples of one task and their count, on cache lines of their own: each task writes them after every
/// sample, and small samples take well under a microsecond.
struct alignas(64) TaskSamples {
    BSSamples list;
    // Written by its own task and read with relaxed loads by the progress lambda while tasks still
    // run.
    std::atomic<uint32_t> drawn{0};
};

/// Points every runner at a run's stop request for the duration of the run.
class StopBinding {
public:
    StopBinding(const std::vector<std::unique_ptr<ICliffordRunner>>& runners, const std::atomic<bool>& stop)
        : runners_(runners) {
        for (const auto& runner : runners_) runner->setStop(&stop);
    }
    // Runs on every exit of drawSamples, exceptions included, so no runner keeps a pointer to the
    // stack flag once the call ends.
    ~StopBinding() {
        for (const auto& runner : runners_) runner->setStop(nullptr);
    }
    StopBinding(const StopBinding&) = delete;
    StopBinding& operator=(const StopBinding&) = delete;

private:
    const std::vector<std::unique_ptr<ICliffordRunner>>& runners_;
};

}  // namespace

// The pool, config_ and the busy flag start fresh and prepared_ is false, so the copy builds
// runners on first use.
Clifford2017::Clifford2017(const Clifford2017& other)
    : unitary_(other.unitary_),
      input_(other.input_),
      progressInterval_(other.progressInterval_),
      progressCallback_(other.progressCallback_) {}

std::vector<std::unique_ptr<ICliffordRunner>> Clifford2017::createRunners(const Config& snapshot) {
    // More runners than the pool has workers could only wait for one, and a huge setting must not exhaust memory.
    const unsigned count = std::min(effectiveThreadCount(snapshot.compute_max_thread_count), ThreadPool::maxWorkers);
    std::vector<std::unique_ptr<ICliffordRunner>> pool;
    pool.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        if (snapshot.use_single_precision) pool.push_back(std::make_unique<Clifford2017CPU<SinglePrecision>>());
        else pool.push_back(std::make_unique<Clifford2017CPU<DoublePrecision>>());
    }
    Logging::debug(Logging::Channel::General, "Clifford2017: Using {} threads to compute samples", pool.size());
    return pool;
}

void Clifford2017::set_unitary(ComplexMatrix unitary) {
    backend_errors::refuseWhileComputing(busy_, "Clifford2017.set_unitary");
    checkUnitary(unitary);
    unitary_ = std::move(unitary);
    prepared_ = false;
}

void Clifford2017::set_input_state(FockState input) {
    backend_errors::refuseWhileComputing(busy_, "Clifford2017.set_input_state");
    takeInput(std::move(input));
}

void Clifford2017::takeInput(FockState input) {
    // An equal input returns early and keeps prepared_ and the runners' photon matrix.
    if (input == input_) return;
    input_ = std::move(input);
    prepared_ = false;
}

void Clifford2017::setProgressCallback(ProgressCallback callback, int64_t interval) {
    backend_errors::refuseWhileComputing(busy_, "Clifford2017.setProgressCallback");
    progressCallback_ = std::move(callback);
    // samplesWith keeps an interval of 0 instead, which reports without pause.
    progressInterval_ = interval <= 0 ? 1000 : interval;
}

void Clifford2017::prepare() {
    backend_errors::refuseWhileComputing(busy_, "Clifford2017.prepare");
    prepareRunners();
}

void Clifford2017::prepareRunners() {
    const Config& global = config();
    bool rebuild = false;
    // With an unchanged precision and thread count, the pool stays but the rest of the snapshot is
    // still refreshed.
    if (global.use_single_precision == config_.use_single_precision &&
        global.compute_max_thread_count == config_.compute_max_thread_count) {
        config_ = global;
        if (prepared_) return;
    } else {
        prepared_ = false;
        config_ = global;
        rebuild = true;
    }
    const ComplexMatrix photons = photonMatrix(unitary_, input_);  // throws on a size mismatch
    if (rebuild || runners_.empty()) runners_ = createRunners(config_);
    for (auto& runner : runners_) runner->setMatrix(photons);
    prepared_ = true;
}

FockState Clifford2017::sample() {
    const BusyScope busy(busy_, "Clifford2017.sample", backend_errors::kBusyObject);
    // Checked before prepareRunners, so an empty input skips the size check.
    if (input_.n() == 0) return input_;
    prepareRunners();
    // Restarting resets the photon order, so the same seed on this thread gives the same sample.
    runners_.front()->restart();
    return runners_.front()->sample();
}

BSSamples Clifford2017::samples(uint32_t count) {
    const BusyScope busy(busy_, kSamplesCall, backend_errors::kBusyObject);
    return drawSamples(count);
}

Clifford2017::Claim::Claim(Clifford2017& backend)
    : busy_(backend.busy_, kSamplesCall, backend_errors::kBusyObject), backend_(&backend) {}

Clifford2017::Claim Clifford2017::claim() { return Claim(*this); }

BSSamples Clifford2017::samplesWith(const Claim& claim, FockState input, ProgressCallback callback, int64_t interval,
                                    uint32_t count) {
    // Checked first, so a foreign claim changes neither the input nor the callback.
    if (claim.backend_ != this)
        throw std::invalid_argument("Clifford2017.samplesWith: the claim is of another back-end");
    takeInput(std::move(input));
    progressCallback_ = std::move(callback);
    progressInterval_ = std::max<int64_t>(interval, 0);
    return drawSamples(count);
}

BSSamples Clifford2017::drawSamples(uint32_t count) {
    // No photon: count copies of the input come back without touching the runners.
    if (input_.n() == 0) return BSSamples(count, input_);
    prepareRunners();
    for (auto& runner : runners_) runner->restart();

    const std::size_t tasks = runners_.size();
    std::atomic<uint32_t> countdown{count};
    std::atomic<bool> stop{false};
    std::vector<TaskSamples> lists(tasks);
    std::vector<uint32_t> seeds(tasks);
    // Seeds come from the caller's engine in task order, so seeding the caller fixes every task's
    // stream.
    for (auto& seed : seeds) seed = static_cast<uint32_t>(random_engine()());
    const StopBinding binding(runners_, stop);

    // The call's own copy: a callback that replaces the object's callback changes the next call.
    const ProgressCallback callback = progressCallback_;
    const RunWatch watch = progressWatch(
        std::chrono::milliseconds(std::max<int64_t>(progressInterval_, 0)),
        [&](double progress) { return callback(progress, kProgressMessage); },
        [&] {
            uint64_t done = 0;
            for (const auto& slot : lists) done += slot.drawn.load(std::memory_order_relaxed);
            // Example: tasks that drew 30 and 20 of count 100 report 0.5.
            return static_cast<double>(done) / count;
        },
        stop);
    runParallel(
        tasks,
        [&](std::size_t i, const TaskSlice& slice) {
            // Reseeded only on a task's first slice, so a task called again after a bounded slice
            // continues its sequence.
            if (slice.first) reseedRandomEngine(seeds[i]);
            return runners_[i]->sampleLoop(&countdown, &lists[i].list, &lists[i].drawn, slice);
        },
        stop, callback ? &watch : nullptr);

    BSSamples result;
    if (tasks == 1) {
        // One task: its list is moved whole; otherwise lists are appended in task order after one
        // reservation.
        result = std::move(lists.front().list);
    } else {
        std::size_t total = 0;
        for (const auto& slot : lists) total += slot.list.size();
        result.reserve(total);
        for (auto& slot : lists) std::move(slot.list.begin(), slot.list.end(), std::back_inserter(result));
    }
    // Sent after every task ended, also when a stop left fewer than count samples.
    if (callback) callback(1.0, kProgressMessage);
    return result;
}

}  // namespace Backend
