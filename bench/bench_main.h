// The main of the Google Benchmark programs: the library's own options (--help lists them)
// and a run that ends with exit code 1 when it measured nothing, because no benchmark
// matched the filter or every one that ran failed.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace vmk_bench {

// The console reporter that also counts the runs that measured something.
class C_COUNTING_REPORTER : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) ++measured;
        benchmark::ConsoleReporter::ReportRuns(runs);
    }
    size_t measured = 0;
};

inline int run_benchmarks(int argc, char** argv, const char* program) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    C_COUNTING_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.measured == 0) {
        std::fprintf(stderr, "%s: nothing was measured (no benchmark matched, or each one failed) (1)\n", program);
        return 1;
    }
    return 0;
}

}  // namespace vmk_bench
