// Benchmarks of the readout path: block reads through the transport side by
// side with a raw blocking initiator against the same loopback target, the
// whole-frame readout (pointer read, blocks, framer, packetizer), the
// downlink send loop, and the RMAP CRC. At the end a summary table with the
// transport-to-raw ratio per block size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "BenchRig.h"
#include "LoopbackTarget.h"
#include "Parameters.h"
#include "RawInitiator.h"
#include "Utilities.h"

using namespace bench;

namespace {

// Frames advance the remote pointer by a whole ring slot each time.
constexpr uint32_t POINTER_STEP = 1u << 24;
// Differs from the write-pointer address, so these reads get pattern data and leave the pointer
// alone.
constexpr uint32_t BLOCK_ADDRESS = 0x01000000;

// Started on the first call and shared by all the benchmarks, so its pointer runs on from one to
// the next. It is stopped when the program's statics are destroyed.
LoopbackTarget& target() {
    static LoopbackTarget instance(TARGET_PATH.size(), WRITE_POINTER_ADDRESS, POINTER_STEP);
    return instance;
}

// Most significant byte first, so 0x01000000 becomes 01 00 00 00, the address form sync_read_block
// is given.
std::vector<uint8_t> be4(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// ---------------------------------------------------------------- block reads

// One read through the transport and one through the raw initiator in every
// iteration, each timed on its own: on a shared machine the load drifts
// within seconds, and alternating puts both under the same load.
void block_read_pair(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto length = static_cast<uint32_t>(state.range(0));
    // Block and frame length are the same here, so the rig is set up for frames of a single block.
    BenchRig rig(target().port(), target().idle_port(), length, length);
    RawInitiator raw(target().port(), TARGET_PATH, REPLY_PATH, TARGET_LA, INITIATOR_LA, KEY);
    const std::vector<uint8_t> address = be4(BLOCK_ADDRESS);
    Clock::duration transport_time{}, raw_time{};
    for (auto _ : state) {
        // Three clock readings bound the two reads, so the end of the raw read is also the start
        // of the transport's.
        const auto t0 = Clock::now();
        const bool raw_ok = raw.read(BLOCK_ADDRESS, length);
        const auto t1 = Clock::now();
        const bool transport_ok = rig.transport().sync_read_block(rig.detector(), address, length);
        const auto t2 = Clock::now();
        // One failed read ends the run with an error, so the summary prints this size as failed
        // instead of using its times.
        if (!transport_ok || !raw_ok) {
            state.SkipWithError(transport_ok ? "raw block read failed" : "transport block read failed");
            break;
        }
        raw_time += t1 - t0;
        transport_time += t2 - t1;
    }
    // At least 1, so a run without a finished iteration does not divide by zero.
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const double transport_us = std::chrono::duration<double, std::micro>(transport_time).count() / n;
    const double raw_us = std::chrono::duration<double, std::micro>(raw_time).count() / n;
    state.counters["transport_us"] = transport_us;
    state.counters["raw_us"] = raw_us;
    // Above 1 the transport is slower: 55 us against 50 us gives 1.1. A raw time of zero gives 0
    // instead of a division by zero.
    state.counters["ratio"] = raw_us > 0 ? transport_us / raw_us : 0;
}

// The last size is the largest that fits the three-byte data length. print_summary rebuilds the
// benchmark names from this same list, so a size added here appears in both places.
const std::vector<int64_t> BLOCK_SIZES = {1024, 16 * 1024, 64 * 1024, 1 << 20, (1 << 24) - 1};

// ---------------------------------------------------------------- whole frames

// range(0) frame size, range(1) block length, range(2) 1 with the log files on.
void frame_readout(benchmark::State& state) {
    const auto frame = static_cast<uint32_t>(state.range(0));
    const auto block = static_cast<uint32_t>(state.range(1));
    const bool logs = state.range(2) != 0;
    BenchRig rig(target().port(), target().idle_port(), block, frame);
    // These copies keep the current loggers alive while the setup below puts others in their
    // place.
    std::shared_ptr<spdlog::logger> kept_main = utilities::logger, kept_pre = utilities::prelogger;
    // Done before the timed loop, so opening the log files is not counted in the frame time.
    if (logs) utilities::setup_logs_nowtime("bench-logs/");
    uint32_t pointer = 0;
    std::size_t packets = 0;
    for (auto _ : state) {
        // Each pass hands in the pointer from the pass before. The target moves it on at every
        // pointer read, so there is a new frame each time.
        const uint32_t next =
            rig.transport().sync_remote_buffer_transaction(rig.detector(), RING_BUFFER_TYPE_OPTIONS::PC, pointer);
        // An unchanged pointer is taken as a failed readout.
        if (next == pointer) {
            state.SkipWithError("frame readout failed");
            break;
        }
        pointer = next;
        // Emptying the queue is kept out of the frame time. Without it the packets of all
        // iterations would stay in memory.
        state.PauseTiming();
        packets += rig.drain_downlink();
        state.ResumeTiming();
    }
    // Puts the loggers back, so the benchmarks that follow do not run with file logging on.
    if (logs) {
        spdlog::drop_all();
        utilities::logger = kept_main;
        utilities::prelogger = kept_pre;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame);
    // kAvgIterations divides the total by the iterations, which makes this packets per frame.
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kAvgIterations);
}

// ---------------------------------------------------------------- downlink send loop

void send_loop(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    // Only the downlink side matters here; the block and frame sizes just complete the rig.
    BenchRig rig(target().port(), target().idle_port(), 1024, 4096);
    System& source = rig.deck->get_sys_for_code(DETECTOR);
    for (auto _ : state) {
        // Filling the queue is not timed, only the call that empties it to the ground socket.
        state.PauseTiming();
        for (std::size_t i = 0; i < batch; ++i) {
            DownlinkBufferElement element(&source, 1000);
            element.set_packets_per_frame(static_cast<uint16_t>(batch));
            // Packets are numbered from 1 up to the batch size, so the last index equals the
            // packets per frame.
            element.set_this_packet_index(static_cast<uint16_t>(i + 1));
            // 992 bytes of payload leave 8 of the 1000 given to the element above.
            element.set_payload(std::vector<uint8_t>(992, static_cast<uint8_t>(i)));
            rig.downlink->enqueue(std::move(element));
        }
        state.ResumeTiming();
        rig.transport().sync_udp_send_all_downlink_buffer();
    }
    // Counts packets, not batches, so the summary can turn the rate into time per packet.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}

// The floor under the send loop: the same datagrams from a plain socket,
// one sendto each, to the same kind of ground end.
void send_loop_raw(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    boost::asio::io_context context;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // Nothing reads this socket. UDP datagrams that no longer fit its receive buffer are dropped,
    // so the sender is not held up by a slow receiver.
    boost::asio::ip::udp::socket sink(context, {loopback, 0});
    boost::asio::ip::udp::socket sender(context, {loopback, 0});
    // As large as the datagrams of the transport's loop, so the two times per packet compare
    // directly.
    const std::vector<uint8_t> packet(1000, 0x5A);
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) sender.send_to(boost::asio::buffer(packet), sink.local_endpoint());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}

// ---------------------------------------------------------------- CRC

void rmap_crc(benchmark::State& state) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
    // The same pattern the target sends, so the CRC runs over the same bytes as in the block
    // reads.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = LoopbackTarget::pattern_byte(i);
    for (auto _ : state) {
        // Keeps the result in use, so the compiler cannot drop the call.
        benchmark::DoNotOptimize(config::spw::spw_calculate_crc_uint_F(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void register_all() {
    // The size and the real-time setting become part of the name, as in block_read/1024/real_time,
    // which print_summary looks up.
    for (int64_t size : BLOCK_SIZES) {
        benchmark::RegisterBenchmark("block_read", block_read_pair)->Arg(size)->UseRealTime();
    }
    // The first three rows grow the frame at a fixed block of 1024. The 1 MiB frame then repeats
    // with 64 KiB blocks, 16 reads instead of 1024, and the last row repeats the 64 KiB frame with
    // logs on.
    benchmark::RegisterBenchmark("frame_readout", frame_readout)
        ->Args({4096, 1024, 0})
        ->Args({65536, 1024, 0})
        ->Args({1 << 20, 1024, 0})
        ->Args({1 << 20, 65536, 0})
        ->Args({16 << 20, 1 << 20, 0})
        ->Args({65536, 1024, 1})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // Both loops use the same batch of 256, and their names share the prefix the summary searches
    // for.
    benchmark::RegisterBenchmark("send_loop/transport", send_loop)->Arg(256)->UseRealTime();
    benchmark::RegisterBenchmark("send_loop/raw", send_loop_raw)->Arg(256)->UseRealTime();
    benchmark::RegisterBenchmark("rmap_crc", rmap_crc)->Arg(1024)->Arg(1 << 20);
}

// ---------------------------------------------------------------- summary

struct Result {
    double real_ns = 0;  // per iteration
    double items_per_s = 0;
    double bytes_per_s = 0;
    std::map<std::string, double> counters;
    bool error = false;
};

// The console table as usual, plus every run kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Result> results;
    // Names in the order they first ran; the map alone would give them back sorted as text.
    std::vector<std::string> order;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Keeps plain runs and, with repetitions, the median. The median is reported after the
            // runs and has the same run name, so it replaces them in the results.
            if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.str();
            Result r;
            r.error = run.error_occurred;
            // The library gives the time per iteration in the benchmark's own unit, so 2.5 from a
            // millisecond benchmark is stored as 2.5e6 ns.
            r.real_ns = run.GetAdjustedRealTime() * multiplier(run.time_unit);
            // The library adds the two rates only when a benchmark set its items or bytes;
            // otherwise the field stays 0, which the summary uses to skip it.
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) r.items_per_s = items->second;
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) r.bytes_per_s = bytes->second;
            for (const auto& [key, counter] : run.counters) r.counters[key] = counter;
            // Must come before the assignment below, which creates the entry and would make each
            // name look known.
            if (!results.count(name)) order.push_back(name);
            results[name] = r;
        }
    }

private:
    static double multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1;
        }
    }
};

// Whole MiB are tried first, then the one size just below 16 MiB, then whole KiB: 65536 gives 64
// KiB and 1000 gives 1000 B.
std::string size_text(int64_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes == (1 << 24) - 1) return "16 MiB - 1";
    if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

// Prints block reads, frames, send loops and CRC in that order from the kept results. Block reads
// are looked up by exact name, the others found by prefix in the order they ran.
void print_summary(std::ostream& out, const SummaryReporter& reporter) {
    char line[256];
    out << "\nblock reads, transport vs raw initiator (same target, alternating reads)\n";
    std::snprintf(line, sizeof line, "%-12s %14s %14s %8s\n", "block", "transport us", "raw us", "ratio");
    out << line;
    double worst = 0;
    for (int64_t size : BLOCK_SIZES) {
        const auto found = reporter.results.find("block_read/" + std::to_string(size) + "/real_time");
        // A size left out by a filter on the command line has no result and is printed the same
        // way as a failed one.
        if (found == reporter.results.end() || found->second.error) {
            std::snprintf(line, sizeof line, "%-12s %14s\n", size_text(size).c_str(), "failed");
        } else {
            const auto& c = found->second.counters;
            // at() throws on a missing counter; block_read_pair sets all three at its end, so they
            // are there for each good run.
            worst = std::max(worst, c.at("ratio"));
            std::snprintf(line, sizeof line, "%-12s %14.1f %14.1f %8.3f\n", size_text(size).c_str(),
                          c.at("transport_us"), c.at("raw_us"), c.at("ratio"));
        }
        out << line;
    }
    // The limit is only printed and does not affect the exit code. With no good block read the
    // worst ratio stays 0.
    std::snprintf(line, sizeof line, "worst ratio %.3f (target <= 1.10)\n", worst);
    out << line;

    out << "\nwhole-frame readout (pointer read, blocks, framer, packetizer, queue)\n";
    std::snprintf(line, sizeof line, "%-12s %-12s %-5s %12s %10s\n", "frame", "block", "logs", "ms/frame", "MB/s");
    out << line;
    for (const std::string& name : reporter.order) {
        // rfind from position 0 matches only at the start of the name, so this is a prefix test.
        if (name.rfind("frame_readout/", 0) != 0) continue;
        long long frame = 0, block = 0, logs = 0;
        // Reads the three arguments back from the name: frame_readout/65536/1024/1/real_time gives
        // 65536, 1024 and 1, and the rest is ignored.
        std::sscanf(name.c_str(), "frame_readout/%lld/%lld/%lld", &frame, &block, &logs);
        const Result& r = reporter.results.at(name);
        std::snprintf(line, sizeof line, "%-12s %-12s %-5s %12.3f %10.1f\n", size_text(frame).c_str(),
                      size_text(block).c_str(), logs ? "on" : "off", r.real_ns / 1e6, r.bytes_per_s / 1e6);
        out << line;
    }
    for (const std::string& name : reporter.order) {
        const Result& r = reporter.results.at(name);
        if (name.rfind("send_loop/", 0) == 0 && r.items_per_s > 0) {
            const bool raw = name.rfind("send_loop/raw", 0) == 0;
            // The transport loop is registered first, so its line carries the blank line that sets
            // the pair apart from the table. 1e9 over the rate gives ns: two million packets per
            // second is 500 ns each.
            std::snprintf(line, sizeof line, "%sdownlink send loop%s: %.0f ns per packet (1000-byte datagrams)\n",
                          raw ? "" : "\n", raw ? ", plain sendto" : "", 1e9 / r.items_per_s);
            out << line;
        }
    }
    for (const std::string& name : reporter.order) {
        const Result& r = reporter.results.at(name);
        if (name.rfind("rmap_crc/", 0) == 0 && r.bytes_per_s > 0) {
            // The prefix rmap_crc/ is 9 characters long, so the rest of the name starts with the
            // byte count.
            std::snprintf(line, sizeof line, "RMAP CRC over %s: %.2f ns per byte\n",
                          size_text(std::stoll(name.substr(9))).c_str(), 1e9 / r.bytes_per_s);
            out << line;
        }
    }
}

// Takes everything and keeps nothing: the transport's console progress
// still costs its formatting, but never reaches the tables.
class NullBuffer : public std::streambuf {
protected:
    // Must return something other than end-of-file, or the stream would set its error state and
    // later output would skip its formatting.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Reports all n characters as written, which keeps the stream in its good state.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int main(int argc, char** argv) {
    // Made on the real console buffer before cout is redirected, so the result table still gets
    // through while cout itself is silent.
    std::ostream table(std::cout.rdbuf());
    NullBuffer nowhere;
    std::streambuf* const kept = std::cout.rdbuf();
    // Takes the library's own flags out of argv; what is left over is then refused as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    // Starts the target now, so its pattern and thread are set up before the first benchmark.
    target();
    SummaryReporter reporter;
    reporter.SetOutputStream(&table);
    reporter.SetErrorStream(&std::cerr);
    std::cout.rdbuf(&nowhere);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Restored before the summary is printed, and before the null buffer goes out of scope with
    // cout still pointing at it.
    std::cout.rdbuf(kept);
    print_summary(std::cout, reporter);
    benchmark::Shutdown();
    return 0;
}
