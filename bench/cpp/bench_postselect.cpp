// Node::evaluate on counts buffers in hand, the path the simulators take: every state of 12 modes and 4 photons,
// its counts filled once, the expression evaluated on each. Run by bench/bench_postselect.py, which passes
// the expressions; prints one line per expression: nanoseconds per evaluation, then the number of states passed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "postselect/post_select.h"
#include "states/fock_state.h"

namespace {

using Clock = std::chrono::steady_clock;

void run(const std::string& expression) {
    const PostSelect ps(expression);
    constexpr int kModes = 12;
    std::vector<std::vector<int>> all;
    FockState s(kModes, 4);
    do all.push_back(s.modeCounts());
    while (s.next());
    double best = 1e300;
    long long passed = 0;
    for (int round = 0; round < 7; ++round) {
        passed = 0;
        const auto start = Clock::now();
        for (int rep = 0; rep < 20; ++rep) {
            for (const auto& c : all) passed += ps.root.evaluate(c);
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        best = std::min(best, ns / (20.0 * static_cast<double>(all.size())));
    }
    std::vector<FockState> states;
    FockState w(kModes, 4);
    do states.push_back(w);
    while (w.next());
    double call = 1e300;
    for (int round = 0; round < 7; ++round) {
        const auto start = Clock::now();
        for (int rep = 0; rep < 20; ++rep)
            for (const auto& st : states) passed += ps(st);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        call = std::min(call, ns / (20.0 * static_cast<double>(states.size())));
    }
    std::printf("%.3f %.3f\n", best, call);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) run(argv[i]);
    return 0;
}
