#pragma once
// The sampling back-end: output states of a unitary for an input state, one on the calling thread or many on
// all configured threads, each thread's runner claiming samples from one shared countdown.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/clifford2017_runner.h"
#include "distributions/bs_samples.h"
#include "runtime/busy_flag.h"
#include "runtime/config.h"
#include "states/fock_state.h"

namespace Backend {

/// Holds a unitary and an input state and draws output states of that experiment. The runner pool lives on
/// between calls and is rebuilt when the precision or the thread count of config() changed since it was built.
/// One sampling at a time: sample and samples refuse to start while the object is sampling already or a client
/// holds its claim(), and the calls that change it (set_unitary, set_input_state, setProgressCallback, prepare)
/// are refused meanwhile with backend_errors::refuseWhileComputing's message ("Clifford2017.set_unitary: the
/// back-end is already running a computation (...)"), before anything changes.
class Clifford2017 {
public:
    /// Reports progress in [0, 1] with a message; returning true asks the sampling to stop.
    using ProgressCallback = std::function<bool(double, const std::string&)>;
    /// The message of every progress report of a sampling.
    static constexpr const char* kProgressMessage = "Sampling...";

    Clifford2017() = default;
    /// Copies the unitary, the input state and the progress settings; the copy builds a pool of its own.
    Clifford2017(const Clifford2017& other);
    Clifford2017(Clifford2017&& other) noexcept = default;
    Clifford2017& operator=(const Clifford2017&) = delete;
    Clifford2017& operator=(Clifford2017&&) = delete;
    ~Clifford2017() = default;

    /// A runner pool for `snapshot`: one runner per thread of effectiveThreadCount(), at most
    /// ThreadPool::maxWorkers, single or double precision as it says. Logs the count at debug level on General.
    static std::vector<std::unique_ptr<ICliffordRunner>> createRunners(const Config& snapshot);

    /// Takes `unitary` after testing that its columns are orthonormal within config().unitary_check_precision.
    /// Throws std::runtime_error "Matrix is not unitary" and keeps the previous matrix otherwise.
    void set_unitary(ComplexMatrix unitary);
    /// Takes `input` unless it equals the current one (which keeps a prepared object prepared).
    void set_input_state(FockState input);
    /// Stores the callback and the time between two reports in ms (1000 when `interval` <= 0).
    void setProgressCallback(ProgressCallback callback, int64_t interval);

    /// Brings the pool and the runners' photon matrix up to date. Throws backend_errors::sizesMismatch
    /// (std::runtime_error) unless the unitary is m x m for the input's m modes.
    void prepare();

    /// Every call starts the runners from the photon order that prepare() gave them, so that the same seed set
    /// on the calling thread gives the same sample, or (with one thread) the same list.

    /// One output state, drawn on the calling thread from its random_engine(); a copy of the input when it
    /// holds no photon. Throws what prepare() and the runner throw (KeyboardInterruptException included), and
    /// std::runtime_error "Clifford2017.sample: the back-end is already running a computation (...)" while
    /// the object samples already.
    FockState sample();

    /// Up to `count` output states, grouped by runner, drawn by one task per runner on the shared ThreadPool;
    /// each task reseeds its thread's engine with one value drawn here. Fewer than `count` come back when
    /// interruptRequested() is seen or the progress callback (the one set when the call starts) asks to stop,
    /// which stops this call only: a runner inside a sub-permanent walk drops that sample. Any other exception
    /// of a task stops the other tasks and is rethrown once all of them ended, tasks taken in pool order.
    /// `count` copies of the input when it holds no photon. Refused as sample() is.
    BSSamples samples(uint32_t count);

    /// A client's hold on one back-end for the whole of its computation with it, made by claim() only. It can be
    /// neither copied nor moved, so it lives in the scope that claimed and always names a back-end it holds.
    class Claim {
    public:
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        friend class Clifford2017;
        explicit Claim(Clifford2017& backend);

        BusyScope busy_;
        const Clifford2017* backend_;
    };

    /// Claims the back-end for the whole of a client's computation with it (a SamplingSimulator run, whichever
    /// path it takes), as samples() claims it for its own: until the claim ends, every call that changes it or
    /// computes on it is refused to every caller, from a progress callback or any other thread. Throws
    /// samples()' refusal ("Clifford2017.samples: the back-end is already running a computation (...)") while it
    /// is claimed already.
    [[nodiscard]] Claim claim();

    /// For the holder of `claim`, on its thread: takes `input` as set_input_state does and the progress settings
    /// as given, an interval of 0 or less reporting without pause, and draws as samples(count) does. The callback
    /// sees the back-end refused like any other caller. The input state and the progress settings stay set
    /// afterwards. Throws std::invalid_argument "Clifford2017.samplesWith: the claim is of another back-end" for
    /// a claim of another object, before anything changes.
    BSSamples samplesWith(const Claim& claim, FockState input, ProgressCallback callback, int64_t interval,
                          uint32_t count);

    const ComplexMatrix& unitary() const { return unitary_; }
    const FockState& input() const { return input_; }
    bool prepared() const { return prepared_; }
    int64_t progressInterval() const { return progressInterval_; }
    std::size_t runnerCount() const { return runners_.size(); }

private:
    BSSamples drawSamples(uint32_t count);  // samples() once the object is claimed
    void takeInput(FockState input);        // set_input_state() for the call that claimed the object
    void prepareRunners();                  // prepare() for the call that claimed the object

    bool prepared_ = false;
    ComplexMatrix unitary_;
    FockState input_;
    std::vector<std::unique_ptr<ICliffordRunner>> runners_;
    Config config_;  // the configuration the pool was built for
    int64_t progressInterval_ = 0;
    ProgressCallback progressCallback_;
    BusyFlag busy_;
};

}  // namespace Backend
