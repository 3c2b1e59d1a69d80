// bench-libs: tv_worker_core
// parse_command against a mature DOM parser (nlohmann-json, header-only) on the lines the host
// sends most (MouseMove) and the largest one (Connect). The throughput ratio printed at the
// end is parse_command's bytes per second over the DOM parser's on the same line; above 1
// means the command reader is faster, although it does more (the typed checks and the exact
// failure texts come on top of the parse).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "worker_core/command.hpp"

namespace {

const std::string MOUSE_MOVE = R"({"type":"MouseMove","x":1234,"y":567})";
const std::string CONNECT =
    R"({"type":"Connect","protocol_version":1,"host":"rdp-server.corp.example.test",)"
    R"("port":3389,"username":"alice.lastname","password":"correct horse battery staple",)"
    R"("domain":"CORP","width":1920,"height":1080,"enable_credssp":true})";

void bench_parse_command(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto c = worker::parse_command(line);
        if (!c) state.SkipWithError("line did not parse");
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void bench_nlohmann(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(line);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK_CAPTURE(bench_parse_command, MouseMove, MOUSE_MOVE);
BENCHMARK_CAPTURE(bench_nlohmann, MouseMove, MOUSE_MOVE);
BENCHMARK_CAPTURE(bench_parse_command, Connect, CONNECT);
BENCHMARK_CAPTURE(bench_nlohmann, Connect, CONNECT);

// Console output as usual, and the bytes per second of each run kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
                rates_[r.benchmark_name()] = it->second.value;
        }
    }
    void print_ratios() const {
        for (const char* line : {"MouseMove", "Connect"}) {
            auto ours = rates_.find(std::string("bench_parse_command/") + line);
            auto theirs = rates_.find(std::string("bench_nlohmann/") + line);
            if (ours == rates_.end() || theirs == rates_.end() || theirs->second == 0) continue;
            std::printf("throughput ratio parse_command / nlohmann DOM, %s: %.2f\n", line,
                        ours->second / theirs->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
