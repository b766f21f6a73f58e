#pragma once
// SLOS_V3: every output amplitude of one input state over transition tables that depend only on the mode
// count, the photon count, the output filter and the build direction, so that they serve every unitary and
// every input of one photon count.
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "backends/prob_backend.h"
#include "backends/slos_v2.h"
#include "fockspace/fock_space.h"
#include "fockspace/fs_mask.h"
#include "matrix/matrix.h"
#include "states/fock_state.h"

namespace Backend {

class SLOS_V3 : public IProbBackend {
public:
    /// The table of n = 0 (no step): its one state is the vacuum of m modes.
    struct EmptyTable {
        int32_t m = 0;
        int32_t n = 0;
        std::vector<FockState> states;
    };

    template <class I>
    struct Transition {
        I from;  ///< position of the parent among the kept states of its layer
        I to;    ///< position of the child among the kept states of the next layer
    };

    /// For each step j (layer j to j + 1) every one-photon transition between kept states with the mode that
    /// receives the photon; a state is kept when it lies on a path from the vacuum to an accepted output state.
    template <class I>
    struct TransitionTable {
        int32_t m = 0;
        int32_t n = 0;
        std::vector<std::vector<Transition<I>>> transitions;
        std::vector<std::vector<uint8_t>> modes;
        std::vector<FockState> states;  ///< the kept states of layer n, in natural order
        std::vector<uint64_t> counts;   ///< kept states of each layer 0 to n
    };

    /// One table at a time; the index width follows the size of the unmasked space of layers 1 to n (tags 0 to
    /// 4: empty, 8, 16, 32 and 64 bits).
    class Tables {
    public:
        /// The empty table of m = n = 0, whose one state has no mode.
        Tables();
        using Variant = std::variant<EmptyTable, TransitionTable<uint8_t>, TransitionTable<uint16_t>,
                                     TransitionTable<uint32_t>, TransitionTable<uint64_t>>;

        /// Builds the table of (m, n) apart and makes it current once finished; on an exception (FockSpace,
        /// state limits, predicate, memory) the previous table stays. A mask, when given, is the filter that the
        /// predicate answers: the kept states are then derived from the states it accepts.
        void build(int m, int n, const StatePredicate& predicate, const std::optional<FsMask>& mask, bool backward);
        /// As build, forcing the index type of the table (tag 1 to 4).
        template <class I>
        void buildWidth(int m, int n, const StatePredicate& predicate, const std::optional<FsMask>& mask,
                        bool backward);

        const Variant& variant() const { return table_; }
        size_t tag() const { return table_.index(); }
        int m() const;
        int n() const;
        const std::vector<FockState>& states() const;

    private:
        Variant table_;
    };

    SLOS_V3() = default;
    SLOS_V3(const SLOS_V3& other) = default;
    SLOS_V3(SLOS_V3&& other) noexcept = default;
    SLOS_V3& operator=(const SLOS_V3&) = delete;
    SLOS_V3& operator=(SLOS_V3&&) = delete;
    ~SLOS_V3() override = default;

    std::shared_ptr<IProbBackend> clone() const override;
    /// m := the row count; the amplitudes are discarded, the tables kept.
    void set_unitary(ComplexMatrix unitary) override;
    /// No effect when `input` equals the current input.
    void set_input_state(const FockState& input) override;
    void set_mask(std::optional<FsMask> mask) override;
    /// The output states of the tables for the input's photon count (built when needed).
    std::vector<FockState> get_states() override;
    /// Throws backend_errors::sizesMismatch (std::runtime_error) when the input has photons and its mode
    /// count differs from the unitary's column count; the table errors; std::overflow_error "overflow error in
    /// FockState::prodnfact()" (the cache then stays empty).
    const std::vector<std::complex<double>>& all_amplitudes() override;
    std::vector<double> all_probabilities() override;
    FockSpaceFunction distribution() override;

    void set_predicate(StatePredicate predicate);
    /// The post-selection filter (set_predicate of makePostSelectPredicate); none removes the filter.
    void set_post_select(std::optional<PostSelect> post_select);
    /// Direction of the next table build; keeps the tables and the amplitudes.
    void set_backward(bool backward);
    /// Position of `state` among the output states of the current tables, without building them.
    std::optional<uint64_t> get_index(const FockState& state) const;

    const Tables& tables() const { return tables_; }

private:
    void ensureTables(int n);
    void resetTables();
    void computeAmplitudes();
    template <class I>
    void propagate(const TransitionTable<I>& table);

    ComplexMatrix unitary_;
    FockState input_;
    StatePredicate predicate_;
    std::optional<FsMask> mask_;  // the mask behind predicate_, when set_mask installed it
    int32_t m_ = 0;
    int32_t n_ = 0;
    std::vector<std::complex<double>> amplitudes_;
    Tables tables_;
    bool backward_ = false;
    std::vector<std::complex<double>> layer_;
    std::vector<std::complex<double>> next_layer_;
};

}  // namespace Backend
