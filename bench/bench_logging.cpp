// What a byte record costs the thread that logs it (the readout path):
// the program's trace_log, which hands the raw bytes to the writer thread,
// beside formatting the hex text in the caller as a plain spdlog call does.
// Only the calls are timed; the writer is let drain between batches, so a
// full queue never makes the caller wait on the disk here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/fmt/bin_to_hex.h>

#include "Utilities.h"

namespace {

constexpr int BATCH = 64;

void set_up_once() {
    static const bool done = [] {
        utilities::LogCaps caps;
        caps.max_bytes_per_file = std::size_t{64} << 20;
        caps.files_per_log = 2;
        return utilities::setup_logs_nowtime("bench-logs/", caps);
    }();
    (void)done;
}

void drain() {
    while (spdlog::thread_pool()->queue_size() > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

template <typename Log>
void run(benchmark::State& state, Log log) {
    set_up_once();
    const std::vector<uint8_t> block(static_cast<std::size_t>(state.range(0)), 0xA5);
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) {
            log(block);
        }
        state.PauseTiming();
        drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.SetBytesProcessed(state.iterations() * BATCH * state.range(0));
}

// The program's own byte record: raw bytes to the queue, hex in the writer.
void log_block_raw(benchmark::State& state) {
    run(state, [](const std::vector<uint8_t>& block) { utilities::trace_log(block); });
}

// Hex text built in the caller, then queued.
void log_block_hex_in_caller(benchmark::State& state) {
    run(state, [](const std::vector<uint8_t>& block) {
        utilities::logger->log(spdlog::level::trace, "{:spn}", spdlog::to_hex(block));
    });
}

}  // namespace

BENCHMARK(log_block_raw)->Arg(1024)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(log_block_hex_in_caller)->Arg(1024)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
