// The core's calls under a heap that gives out, as memory running out does: each call, swept over every point where
// the heap can give out and the ways it can (Refusal), returns what it returns with memory to spare or throws
// std::bad_alloc, never another error nor a result cut short. The executable links the failing heap, whose malloc,
// calloc and realloc the libraries it loads (PCRE2, NLopt, protobuf, the C and C++ runtimes) then call too.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#include "circuit/composite_circuit.h"
#include "optimizer/circuit_optimizer.h"
#include "optimizer/rectangular_decomposer.h"
#include "runtime/logging.h"
#include "serial/circuit_serializer.h"
#include "states/annotation.h"
#include "tests/cpp/failing_heap.h"

namespace {

constexpr std::initializer_list<Refusal> kEveryWay = {Refusal::one, Refusal::all, Refusal::large};

/// What one call did under the failing heap: its result, or what it threw.
template <class R>
struct Outcome {
    std::optional<R> result;
    std::exception_ptr error;
};

/// Names the failure of a sweep's step in test messages.
std::string after(Refusal refusal, long long grants) {
    const std::string counted = std::to_string(grants);
    switch (refusal) {
        case Refusal::one: return "allocation " + counted + " refused";
        case Refusal::all: return "every allocation from " + counted + " on refused";
        case Refusal::large: return "every allocation of 256 bytes or more from " + counted + " on refused";
    }
    return counted;
}

/// "std::bad_alloc" for a std::bad_alloc (ResultTooLarge included), else the type and text of what was thrown.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "std::bad_alloc";
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "an exception of another type";
    }
}

/// For each way in `ways`: calls `call` with the heap giving out at its allocation 0, 1, 2... (counting those the
/// way may refuse) until a call meets no refusal; `check` sees each outcome, and where the heap gave out, once the
/// heap is whole again.
template <class Call, class Check>
void sweep(Call call, Check check, std::initializer_list<Refusal> ways = kEveryWay) {
    using R = decltype(call());
    for (const Refusal refusal : ways) {
        for (long long grants = 0;; ++grants) {
            Outcome<R> outcome;
            corvalith_heap_refuse(grants, static_cast<int>(refusal));
            try {
                outcome.result.emplace(call());
            } catch (...) {
                outcome.error = std::current_exception();
            }
            const long long refusals = corvalith_heap_restore();
            check(outcome, after(refusal, grants));
            if (refusals == 0) break;
            ASSERT_LT(grants, 1000000) << "the call never ran without a refusal";
        }
    }
}

/// Checks an outcome that should be `expected` or std::bad_alloc.
template <class R>
void expectResultOrBadAlloc(const Outcome<R>& o, const R& expected, const std::string& where) {
    if (o.result) {
        EXPECT_EQ(*o.result, expected) << where;
    } else {
        EXPECT_EQ(errorText(o.error), "std::bad_alloc") << where;
    }
}

/// The sweep of a call that should give `expected` or run out of memory.
template <class Call, class R>
void expectResultOrBadAlloc(Call call, const R& expected, std::initializer_list<Refusal> ways = kEveryWay) {
    sweep(
        call, [&](const Outcome<R>& o, const std::string& where) { expectResultOrBadAlloc(o, expected, where); }, ways);
}

TEST(AllocationFailures, AnnotationsAreReadOrMemoryRunsOut) {
    // The sign fold goes through PCRE2's substitution; the first read also compiles the patterns.
    expectResultOrBadAlloc([] { return Annotation("P:H,a:-+1.5,b:(1,+-2),c:3j").str(); },
                           std::string("P:H,a:-1.5,b:(1,-2),c:(0,3)"));
}

TEST(AllocationFailures, AnInvalidAnnotationIsRefusedOrMemoryRunsOut) {
    const std::string refusal = "invalid annotation (a part of the string is not detected as [name:value]. a:1,,b:2)";
    sweep([] { return Annotation("a:1,,b:2").str(); },
          [&](const Outcome<std::string>& o, const std::string& where) {
              EXPECT_FALSE(o.result) << where;
              const std::string error = errorText(o.error);
              EXPECT_TRUE(error == "std::bad_alloc" || error.ends_with(": " + refusal)) << error << ", " << where;
          });
}

std::shared_ptr<Circuit::CompositeCircuit> sampleCircuit() {
    auto circuit = std::make_shared<Circuit::CompositeCircuit>(3, "sample");
    circuit->add(0u, std::make_shared<Circuit::BeamSplitter_Rx>(0.7));
    circuit->add(1u, std::make_shared<Circuit::PhaseShifter>(std::make_shared<Symb::Parameter>("phi")));
    circuit->add(0u, std::make_shared<Circuit::Permutation>(std::vector<int>{2, 0, 1}));
    Backend::ComplexMatrix swap = Backend::ComplexMatrix::Zero(2, 2);
    swap(0, 1) = swap(1, 0) = 1.0;
    circuit->add(1u, std::make_shared<Circuit::Unitary>(swap, "swap", false));
    circuit->add(0u, std::make_shared<Circuit::Barrier>(3, true));
    return circuit;
}

TEST(AllocationFailures, CircuitsAreDescribedOrMemoryRunsOut) {
    const auto circuit = sampleCircuit();
    expectResultOrBadAlloc([&] { return circuit->describe(); },
                           std::string("[ modes: 3, name: sample\n"
                                       "BeamSplitter_Rx(0.7,0,0,0,0), h pos: 0\n"
                                       "PhaseShifter(\"phi\"), h pos: 1\n"
                                       "PERM({2, 0, 1}), h pos: 0\n"
                                       "Unitary(ComplexMatrix((0,0) (1,0)\n(1,0) (0,0)), \"swap\", false), h pos: 1\n"
                                       "Barrier(3, 1), h pos: 0\n"
                                       "]"));
}

TEST(AllocationFailures, LongMatrixEntriesAreDescribedOrMemoryRunsOut) {
    // Entries longer than a stream's first buffer, in columns as wide as the widest of them.
    Backend::ComplexMatrix phases = Backend::ComplexMatrix::Zero(2, 2);
    phases(0, 0) = std::polar(1.0, 0.3);
    phases(1, 1) = std::polar(1.0, 0.7);
    auto circuit = std::make_shared<Circuit::CompositeCircuit>(2, "");
    circuit->add(0u, std::make_shared<Circuit::Unitary>(phases, "phases", false));
    expectResultOrBadAlloc([&] { return circuit->describe(); },
                           std::string("[ modes: 2\n"
                                       "Unitary(ComplexMatrix( (0.955336,0.29552)               (0,0)\n"
                                       "              (0,0) (0.764842,0.644218)), \"phases\", false), h pos: 0\n"
                                       "]"));
}

TEST(AllocationFailures, CircuitsGoToBytesAndBackOrMemoryRunsOut) {
    const auto circuit = sampleCircuit();
    const std::string bytes = Serial::serializeCircuit(*circuit);
    expectResultOrBadAlloc([&] { return Serial::serializeCircuit(*circuit); }, bytes);
    expectResultOrBadAlloc(
        [&] {
            std::istringstream in(bytes);
            return Serial::deserializeCircuit(in)->describe();
        },
        circuit->describe());
}

TEST(AllocationFailures, TheOptimizerFitsOrMemoryRunsOut) {
    // Phase shifters on modes 0 to 5 of 7 fitted to the phases of a diagonal target, from a first guess on the
    // calling thread: the template is read, L-BFGS runs, and the result is written. With six parameters the block
    // of L-BFGS's memoryless fallback takes 384 bytes, so that refusing the large blocks refuses it too.
    constexpr int kShifters = 6;
    auto shifters = std::make_shared<Circuit::CompositeCircuit>(kShifters + 1, "");
    Backend::ComplexMatrix target = Backend::ComplexMatrix::Identity(kShifters + 1, kShifters + 1);
    for (int k = 0; k < kShifters; ++k) {
        shifters->add(static_cast<uint32_t>(k), std::make_shared<Circuit::PhaseShifter>(
                                                    std::make_shared<Symb::Parameter>(fmt::format("p{}", k))));
        target(k, k) = std::polar(1.0, 0.3 * (k + 1));
    }
    const std::string templateBytes = Serial::serializeCircuit(*shifters);
    const auto fit = [&] {
        Python::CircuitOptimizerWrapper optimizer(target, templateBytes, {}, 7u);
        return optimizer.optimize(std::vector<double>(kShifters, 1.0));
    };
    const std::string fitted = fit();
    std::istringstream in(fitted);
    const Backend::ComplexMatrix u = Serial::deserializeCircuit(in)->computeUnitary();
    ASSERT_LT((u - target).cwiseAbs().maxCoeff(), 1e-2);  // within what the infidelity threshold, 1e-6, leaves
    // Never L-BFGS's block refused alone: NLopt then runs silently without past steps, a different fit, which the
    // engine's reservation makes unlikely but cannot exclude (see LbfgsReservation).
    expectResultOrBadAlloc(fit, fitted, {Refusal::all, Refusal::large});
}

TEST(AllocationFailures, TheRectangularDecompositionEndsOrMemoryRunsOut) {
    const double c = std::cos(0.4), s = std::sin(0.4);
    Backend::ComplexMatrix u = Backend::ComplexMatrix::Identity(3, 3);
    u.block(0, 0, 2, 2) << c, -s, s, c;
    u.col(2) *= std::polar(1.0, 0.5);
    // PRAXIS draws from NLopt's own random generator, so two decompositions may differ: each is checked against
    // the target.
    sweep(
        [&] {
            Circuit::RectangularDecomposer decomposer(1e-6);
            decomposer.decompose(u);
            return decomposer.getInterferometer(true)->computeUnitary();
        },
        [&](const Outcome<Backend::ComplexMatrix>& o, const std::string& where) {
            if (o.result) {
                EXPECT_LT((*o.result - u).cwiseAbs().maxCoeff(), 1e-6) << where;
            } else {
                EXPECT_EQ(errorText(o.error), "std::bad_alloc") << where;
            }
        });
}

TEST(AllocationFailures, TheLogFileOpensOrMemoryRunsOut) {
    const auto path =
        std::filesystem::temp_directory_path() / ("corvalith_allocation_failures_" + std::to_string(getpid()) + ".log");
    Logging::LogConfig config;
    config.file_path = path.string();
    // Logging initialises once, so one sweep: the one where the C library cannot have a stream (spdlog tries again
    // after a failure) while spdlog still has memory for its message.
    sweep(
        [&] {
            Logging::initialize(config);
            return true;
        },
        [&](const Outcome<bool>& o, const std::string& where) {
            if (!o.result) {
                EXPECT_EQ(errorText(o.error), "std::bad_alloc") << where;
            }
        },
        {Refusal::large});
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
}

}  // namespace
