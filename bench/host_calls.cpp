// korvane-bench-host: worksheet calls per second through the host (Google Benchmark), against the
// same export called straight through its address with a record made once, so that the ratio is the
// share of a call's time that is the host's own machinery (finding the function, building records,
// its ledger) rather than the add-in's.
//
//   ComTimeOut(0): converts its argument through the host and answers the timeout; changes nothing.
//   cbInQue(LOOP1), cbInQue(pty): a lone driver poll of an idle loopback port and of an idle terminal
//   (the far end of a pseudo-terminal that sends nothing), as a sheet of CBINQUE cells makes them:
//   aim 100,000 calls/s through the host.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <iostream>
#include <map>
#include <string>

#include "bench/bench.h"

namespace kv::bench {
namespace {

using kv::host::Value;
using Export = XLOPER* (*)(XLOPER*);

// The runs as Google Benchmark reports them, kept for the table.
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(OO_Tabular) {}  // no colours: the table is read from this output
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.real_accumulated_time <= 0) continue;
            callsPerSecond[run.run_name.function_name] = static_cast<double>(run.iterations) / run.real_accumulated_time;
        }
    }
    double Rate(const std::string& name) const {
        auto it = callsPerSecond.find(name);
        return it == callsPerSecond.end() ? 0 : it->second;
    }
    std::map<std::string, double> callsPerSecond;
};

Export Find(const char* name) {
    // The host has the module loaded already: this only finds it again.
    void* module = dlopen(KORVANE_XLL, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) Fail("the add-in is not loaded");
    auto found = reinterpret_cast<Export>(dlsym(module, name));
    dlclose(module);
    if (found == nullptr) Fail(std::string("no export ") + name);
    return found;
}

std::string Rate(double callsPerSecond) {
    if (callsPerSecond >= 1e6) return Fixed(callsPerSecond / 1e6, 2) + " M calls/s";
    if (callsPerSecond >= 1e3) return Fixed(callsPerSecond / 1e3, 1) + " k calls/s";
    return Fixed(callsPerSecond, 0) + " calls/s";
}

}  // namespace
}  // namespace kv::bench

int main(int argc, char** argv) {
    using namespace kv::bench;
    benchmark::Initialize(&argc, argv);
    AddIn addin;
    kv::host::Host& host = addin.Host();
    int16_t loop = addin.Open("LOOP1:115200,n,8,1");
    Pty pty;
    int16_t terminal = addin.Open(pty.Path() + ":115200,n,8,1");
    Export comTimeOut = Find("COMTIMEOUT");
    Export inQueue = Find("CBINQUE");

    benchmark::RegisterBenchmark("ComTimeOut(0)/host", [&](benchmark::State& state) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(host.Call("ComTimeOut", {Value::Number(0)}));
            host.ClearCalls();
        }
    })->UseRealTime();
    benchmark::RegisterBenchmark("ComTimeOut(0)/direct", [&](benchmark::State& state) {
        XLOPER zero{};
        zero.val.num = 0;
        zero.xltype = xltypeNum;
        for (auto _ : state) {
            benchmark::DoNotOptimize(comTimeOut(&zero));
            host.ClearCalls();
        }
    })->UseRealTime();
    benchmark::RegisterBenchmark("cbInQue(LOOP1)/host", [&](benchmark::State& state) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(host.Call("cbInQue", {Value::Integer(loop)}));
            host.ClearCalls();
        }
    })->UseRealTime();
    benchmark::RegisterBenchmark("cbInQue(LOOP1)/direct", [&](benchmark::State& state) {
        XLOPER id{};
        id.val.w = loop;
        id.xltype = xltypeInt;
        for (auto _ : state) {
            benchmark::DoNotOptimize(inQueue(&id));
            host.ClearCalls();
        }
    })->UseRealTime();

    for (const auto& [name, id] : {std::pair<const char*, int16_t>{"cbInQue(pty)/host", terminal}}) {
        benchmark::RegisterBenchmark(name, [&host, id = id](benchmark::State& state) {
            for (auto _ : state) {
                benchmark::DoNotOptimize(host.Call("cbInQue", {Value::Integer(id)}));
                host.ClearCalls();
            }
        })->UseRealTime();
    }

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    addin.CheckNoBoxes("the host benchmarks");
    addin.Close(loop);
    addin.Close(terminal);

    struct Pair {
        const char* number;
        const char* name;
        const char* benchmark;
    };
    for (const Pair& p : {Pair{"7a", "Host overhead: ComTimeOut(0)", "ComTimeOut(0)"},
                          Pair{"7b", "Host overhead: cbInQue on idle LOOP1", "cbInQue(LOOP1)"}}) {
        double viaHost = collector.Rate(std::string(p.benchmark) + "/host");
        double direct = collector.Rate(std::string(p.benchmark) + "/direct");
        if (viaHost <= 0 || direct <= 0) Fail(std::string("no figure for ") + p.benchmark);
        Print({p.number, p.name, Rate(viaHost) + " through the host", Rate(direct) + " (export called directly)",
               Fixed(viaHost / direct, 2), p.number == std::string("7b") ? "≥ 100,000 calls/s" : "figure only",
               p.number == std::string("7b") ? Met(viaHost >= 100000) : "n/a"});
    }
    double lonePty = collector.Rate("cbInQue(pty)/host");
    if (lonePty <= 0) Fail("no figure for cbInQue(pty)");
    Print({"7c", "Host overhead: cbInQue on an idle pty", Rate(lonePty) + " through the host", "-", "-",
           "≥ 100,000 calls/s", Met(lonePty >= 100000)});
    return 0;
}
