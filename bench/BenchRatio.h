/*
 * RatioReporter prints every batch through the normal console output first, then keeps the
 * adjusted real time of each successful iteration run, keyed by its name with "/ours" or
 * "/reference" cut out. Both halves of a pair therefore meet under one key. RunWithRatios installs
 * the reporter and runs the selected benchmarks, and only then prints the quotients. The ratio
 * table therefore comes after all result tables.
 */
#pragma once
// Runs the registered benchmarks and prints ours/reference ratios of pairs
// named "<case>/ours" and "<case>/reference" (times per iteration).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velmora_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            std::string name = r.benchmark_name();
            double t = r.GetAdjustedRealTime();
            // erase changes name in place, so the "/reference" search runs on the shortened name.
            // For example, "packets_4_threads/ours/threads:4" is stored as
            // "packets_4_threads/threads:4", which is the same key its reference run gets.
            auto cut = name.find("/ours");
            if (cut != std::string::npos)
                ours[name.erase(cut, 5)] = t;
            cut = name.find("/reference");
            if (cut != std::string::npos)
                reference[name.erase(cut, 10)] = t;
        }
    }
    void PrintRatios() const
    {
        std::printf("\n%-50s %12s\n", "case", "ours/ref time");
        for (const auto& [name, t] : ours) {
            auto it = reference.find(name);
            // A case with no partner, or with a reference time of zero, prints no line, so no
            // division by zero can happen.
            if (it != reference.end() && it->second > 0)
                std::printf("%-50s %12.2f\n", name.c_str(), t / it->second);
        }
    }

private:
    std::map<std::string, double> ours, reference;
};

inline int RunWithRatios(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

} // namespace velmora_bench
