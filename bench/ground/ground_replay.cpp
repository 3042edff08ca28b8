// ground-replay: plays a downlink to a running `ground listen` at fixed
// packet rates and reports, per rate, what was sent, what the station
// recorded, what was lost, and the station's CPU time per packet.
//
//   ground-replay --config CONFIG --ground PATH [--from datagrams.bin] [--rates 10000,50000,...]
//                 [--seconds S] [--out DIR] [--archive] [--telemetry FILE] [--http] [--expect-sim-content]
//
// --archive, --telemetry, --http and --expect-sim-content switch on the
// listener's archive (a fresh file per rate), dictionary with its alarms,
// quick-look page (served, not polled) and content check.
//
// The downlink is either a recording (`datagrams.bin` of an earlier
// `ground listen`: 4-byte big-endian length, then the datagram) or, without
// --from, one built from the configuration by the program's own code: every
// ring buffer's frames (simulator content) cut by the program's packetizer,
// and the housekeeping, Timepix and detector reply packets of a cycle.
//
// For each rate a fresh listener is started, the datagrams are sent from the
// program's address in sendmmsg batches paced against the clock, the
// listener is given a second to take what is queued, then stopped with
// SIGTERM; its summary says what it recorded. CPU time is the listener's
// user and system time over the sending and the draining, from /proc;
// "cores" is that time over the sending time, and "threads' cores" the same
// for each of its threads, largest first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "Buffers.h"
#include "Circle.h"
#include "FrameContent.h"
#include "LineInterface.h"
#include "Utilities.h"

// Measures how well a listener process keeps up with UDP traffic. main takes one list of
// datagrams, from read_recording or synthesize, and reuses it and one bound socket for each rate.
// A rate goes through a Listener in a fixed order: start, wait_for, CPU readings, send_paced, a
// pause, CPU readings again, stop. The readings come before stop because they look the process up
// by pid in /proc, and stop reaps it. wait_for and stop add to the same captured text, whose last
// line is the summary. The exit status is 3 when a rate lost packets.
extern char** environ;

namespace po = boost::program_options;
using Datagrams = std::vector<std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

namespace {

// The most datagrams handed to one sendmmsg call; it also sizes the header and iovec arrays in
// send_paced.
constexpr std::size_t SEND_BATCH = 32;
// A threshold looked at only between cycles, so the list ends on a whole cycle and can run past
// this number.
constexpr std::size_t SYNTHETIC_PACKETS = 20000;

// A path that cannot be opened fails the first read and gives an empty list, which main refuses.
Datagrams read_recording(const std::string& path) {
    Datagrams datagrams;
    std::ifstream file(path, std::ios::binary);
    uint8_t size_bytes[4];
    while (file.read(reinterpret_cast<char*>(size_bytes), 4)) {
        // Each byte is widened before its shift so that the top one does not land in a sign bit.
        // Bytes 00 00 05 DC give 5 * 256 + 220 = 1500.
        const uint32_t size = (uint32_t{size_bytes[0]} << 24) | (uint32_t{size_bytes[1]} << 16) |
                              (uint32_t{size_bytes[2]} << 8) | size_bytes[3];
        std::vector<uint8_t> datagram(size);
        // A last record cut short is dropped, and the whole ones before it are kept.
        if (!file.read(reinterpret_cast<char*>(datagram.data()), size)) break;
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

// The pointer returned points into the deck's own table, so it must not outlive that entry. An
// unknown system or command code gives nullptr.
const Command* find_command(const CommandDeck& deck, uint8_t system_code, uint8_t command_code) {
    const auto table = deck.commands.find(system_code);
    if (table == deck.commands.end()) return nullptr;
    const auto command = table->second.find(command_code);
    return command == table->second.end() ? nullptr : &command->second;
}

std::vector<uint8_t> reply_for(const CommandDeck& deck, const System& system, uint8_t code) {
    const Command* command = find_command(deck, system.hex, code);
    if (!command) return {};
    // Each link type keeps its reply length in a field of its own; whatever is neither UART nor
    // Ethernet uses the SpaceWire one.
    const uint32_t length = command->type == COMMAND_TYPE_OPTIONS::UART       ? command->uart_reply_length
                            : command->type == COMMAND_TYPE_OPTIONS::ETHERNET ? command->eth_reply_length
                                                                             : command->spw_reply_length;
    return std::vector<uint8_t>(length, static_cast<uint8_t>(code));
}

// One cycle after another of what the program sends, until there are enough.
Datagrams synthesize(LineInterface& config) {
    CommandDeck& deck = config.command_deck;
    System& gse = deck.get_sys_for_name("gse");
    Datagrams datagrams;
    // Handed to make_frame for each frame and raised once per cycle, so all frames of one cycle
    // share a number.
    uint32_t counter = 1;
    const auto add = [&datagrams](const DownlinkBufferElement& element) { datagrams.push_back(element.get_packet()); };
    // Each turn adds at least seven packets (four housekeeping, one Timepix, two detector) even
    // when no system has a ring buffer, so the loop ends.
    while (datagrams.size() < SYNTHETIC_PACKETS) {
        for (System& system : deck.systems) {
            for (const auto type : {RING_BUFFER_TYPE_OPTIONS::PC, RING_BUFFER_TYPE_OPTIONS::QL}) {
                if (!system.ring_params.count(type)) continue;
                // A new packetizer for each frame. It needs set_frame before the drain loop, which
                // pops elements until the frame is used up.
                FramePacketizer packetizer(system, gse, type);
                packetizer.set_frame(sim::make_frame(system.hex, static_cast<uint8_t>(type), counter,
                                                     system.get_frame_size(type)));
                while (!packetizer.frame_emptied()) add(packetizer.pop_buffer_element());
            }
        }
        System& board = deck.get_sys_for_name("housekeeping");
        const uint32_t stamp = static_cast<uint32_t>(time(nullptr));
        // Each row is a packet's tag byte and the commands whose replies it carries: the 0x07
        // packet holds three replies, the others one.
        const std::pair<uint8_t, std::vector<uint8_t>> board_packets[] = {{0x01, {0x84}}, {0x02, {0x85}},
                                                                           {0x04, {0xA0}}, {0x07, {0x8E, 0xF0, 0x8F}}};
        for (const auto& [tag, codes] : board_packets) {
            std::vector<std::vector<uint8_t>> replies;
            for (uint8_t code : codes) replies.push_back(reply_for(deck, board, code));
            // The tag also picks the downlink type: 0x04 goes out as POW, 0x07 as INTRO, and 0x01
            // and 0x02 both as RTD.
            const auto type = tag == 0x04   ? RING_BUFFER_TYPE_OPTIONS::POW
                              : tag == 0x07 ? RING_BUFFER_TYPE_OPTIONS::INTRO
                                            : RING_BUFFER_TYPE_OPTIONS::RTD;
            add(payloads::single_packet(board, gse, type, payloads::housekeeping(tag, stamp, replies)));
        }
        System& timepix = deck.get_sys_for_name("timepix");
        std::vector<std::vector<uint8_t>> replies;
        std::vector<uint32_t> lengths;
        for (uint8_t code : {0x8A, 0x88, 0x81}) {
            replies.push_back(reply_for(deck, timepix, code));
            // Taken from the reply just built, so that lengths and replies stay parallel, entry
            // for entry.
            lengths.push_back(static_cast<uint32_t>(replies.back().size()));
        }
        add(payloads::single_packet(timepix, gse, RING_BUFFER_TYPE_OPTIONS::TPX,
                                    payloads::timepix(timepix.hex, stamp, replies, lengths)));
        // For these two the reply itself is the payload, without the tag or time stamp that the
        // housekeeping packets above are given.
        for (const auto& [name, code] : {std::pair<const char*, uint8_t>{"cdte1", 0xBF}, {"cmos1", 0x88}}) {
            System& detector = deck.get_sys_for_name(name);
            add(payloads::single_packet(detector, gse, RING_BUFFER_TYPE_OPTIONS::HK, reply_for(deck, detector, code)));
        }
        ++counter;
    }
    return datagrams;
}

// One child process and the read end of its standard output. There is no destructor: stop is what
// reaps the process and closes the pipe.
struct Listener {
    pid_t pid = -1;
    int out = -1;
    // All the child has printed so far. It is kept whole because main also shows it when the start
    // or the summary fails.
    std::string text;

    bool start(const std::string& ground, const std::vector<std::string>& args) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        // Only standard output is captured, so the child's error messages never mix with the lines
        // searched by wait_for or parsed by stop.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The array borrows its strings from ground and args, which outlive the spawn call. It
        // must begin with the program and end with a null pointer.
        std::vector<char*> argv = {const_cast<char*>(ground.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno, and takes the path as
        // given, without a PATH search.
        const bool spawned = posix_spawn(&pid, ground.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the write end. Otherwise the read loop in stop
        // would never see end of file after the child exits.
        close(pipe_ends[1]);
        out = pipe_ends[0];
        return spawned;
    }
    bool wait_for(const std::string& needle) {
        char chunk[4096];
        const auto until = Clock::now() + std::chrono::seconds(30);
        // The whole text is searched each time, so a needle split over two reads, such as "ground:
        // lis" and "tening on", is still found.
        while (text.find(needle) == std::string::npos && Clock::now() < until) {
            const ssize_t n = read(out, chunk, sizeof chunk);
            // Zero means the child has closed its output, usually by exiting, so there is nothing
            // left to wait for.
            if (n <= 0) return false;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text.find(needle) != std::string::npos;
    }
    // User and system seconds so far, of the whole process.
    std::pair<double, double> cpu_seconds() const { return cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat"); }
    // User and system seconds so far of each thread, by thread id.
    std::map<std::string, double> thread_seconds() const {
        std::map<std::string, double> seconds;
        // With an error code, opening the task directory of a process that is gone gives an empty
        // range instead of an exception.
        std::error_code ignored;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
            const auto [user, system] = cpu_seconds_of(task.path().string() + "/stat");
            seconds[task.path().filename().string()] = user + system;
        }
        return seconds;
    }
    // Reads fields 14 and 15 of a /proc stat line, user and system time in clock ticks. At 100
    // ticks per second, 250 ticks become 2.5 seconds, and nothing finer than one tick shows. A
    // file that cannot be read counts as zero.
    static std::pair<double, double> cpu_seconds_of(const std::string& path) {
        std::ifstream stat(path);
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last closing one.
        const auto close_paren = all.rfind(')');
        if (close_paren == std::string::npos) return {0, 0};
        // Skipping the parenthesis and the space leaves field 3 as the first word, which is why
        // the loop counts from 3.
        std::istringstream fields(all.substr(close_paren + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
    }
    // Reads to end of file before waiting: a child blocked on a full pipe could not exit, and
    // waitpid would then never return.
    nlohmann::json stop() {
        kill(pid, SIGTERM);
        char chunk[4096];
        ssize_t n;
        while ((n = read(out, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
        waitpid(pid, nullptr, 0);
        close(out);
        pid = -1;
        std::string last = text;
        while (!last.empty() && last.back() == '\n') last.pop_back();
        // With the trailing newlines gone, the last newline left is the one before the final line;
        // if there is none, the text is a single line.
        const auto start = last.rfind('\n');
        // The false argument turns parse exceptions off. Text that is not JSON gives a discarded
        // value, which main tests for.
        return nlohmann::json::parse(start == std::string::npos ? last : last.substr(start + 1), nullptr, false);
    }
};

// Takes the port in host byte order and the address as dotted numbers; no name lookup is done.
sockaddr_in ipv4(const std::string& address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &result.sin_addr);
    return result;
}

// Sends datagrams in a loop at rate per second for seconds; returns how many went out.
uint64_t send_paced(int fd, const Datagrams& datagrams, const sockaddr_in& to, double rate, double seconds) {
    const uint64_t total = static_cast<uint64_t>(rate * seconds);
    std::vector<mmsghdr> headers(SEND_BATCH);
    std::vector<iovec> iovecs(SEND_BATCH);
    uint64_t sent = 0;
    std::size_t next = 0;
    const auto begin = Clock::now();
    while (sent < total) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        // Packets due are counted from the start, not from the last send, so a late wake-up is
        // made up by a larger burst. The one added makes the first packet due at once: at 10000
        // per second, 21 are due after 2 ms.
        const uint64_t due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate) + 1);
        if (due <= sent) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        // A backlog above 32 goes out over several turns without sleeping, since due stays ahead
        // of sent.
        const std::size_t batch = static_cast<std::size_t>(std::min<uint64_t>(SEND_BATCH, due - sent));
        for (std::size_t i = 0; i < batch; ++i) {
            const auto& datagram = datagrams[(next + i) % datagrams.size()];
            // Points into the list without copying; the cast is needed because iovec has no const
            // form, and sending only reads the bytes.
            iovecs[i] = {const_cast<uint8_t*>(datagram.data()), datagram.size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            headers[i].msg_hdr.msg_namelen = sizeof to;
            headers[i].msg_hdr.msg_iov = &iovecs[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // The kernel may take fewer than offered. Both counters advance by what it took, so the
        // rest leads the next batch.
        const int done = sendmmsg(fd, headers.data(), static_cast<unsigned>(batch), 0);
        if (done < 0) {
            // These conditions pass, so the batch is tried again; the clock runs on, and the delay
            // is caught up afterwards.
            if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
            std::perror("sendmmsg");
            break;
        }
        sent += static_cast<uint64_t>(done);
        next = (next + static_cast<std::size_t>(done)) % datagrams.size();
    }
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    po::options_description options("ground-replay options");
    options.add_options()("config,c", po::value<std::string>()->required(), "payload configuration")(
        "ground", po::value<std::string>()->required(), "the ground program")(
        "from", po::value<std::string>(), "datagrams.bin of a recorded run (default: built from the configuration)")(
        "rates", po::value<std::string>()->default_value("10000,50000,100000,200000"), "packets per second")(
        "seconds", po::value<double>()->default_value(5), "seconds of sending per rate")(
        "out", po::value<std::string>()->default_value("ground-replay"), "directory for the listeners' records")(
        "archive", "the listener also writes an SQLite archive")(
        "telemetry", po::value<std::string>(), "the listener decodes with this dictionary and checks its limits")(
        "http", "the listener also serves its quick-look page")(
        "expect-sim-content", "the listener also checks frames against the simulator's content")(
        "help,h", "this text");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        if (values.count("help")) {
            std::cout << options;
            return 0;
        }
        // Required options are enforced here, after the help test, so --help works without
        // --config and --ground.
        po::notify(values);
    } catch (const po::error& problem) {
        std::cerr << "ground-replay: " << problem.what() << "\n" << options;
        return 2;
    }

    // The configuration loader talks on standard output; this program's table goes there.
    std::ostream table(std::cout.rdbuf());
    // table has already taken the original buffer, so only it still writes to standard output;
    // swapping first would send the table to standard error too.
    std::cout.rdbuf(std::cerr.rdbuf());
    DEBUG = false;
    const std::string config_path = values["config"].as<std::string>();
    LineInterface config(config_path);
    const System& gse = config.command_deck.get_sys_for_name("gse");
    if (!gse.ethernet) {
        std::cerr << "ground-replay: the configuration has no gse Ethernet endpoint\n";
        return 1;
    }
    const Datagrams datagrams =
        values.count("from") ? read_recording(values["from"].as<std::string>()) : synthesize(config);
    // The mean below divides by the list's size, and send_paced takes indices modulo it, so an
    // empty list must stop here.
    if (datagrams.empty()) {
        std::cerr << "ground-replay: no datagrams to replay\n";
        return 1;
    }
    std::size_t bytes = 0;
    for (const auto& datagram : datagrams) bytes += datagram.size();
    table << "downlink: " << datagrams.size() << " datagrams, mean " << bytes / datagrams.size() << " bytes ("
          << (values.count("from") ? values["from"].as<std::string>() : "built from the configuration") << ")\n";
    table << "machine: " << std::thread::hardware_concurrency() << " cores\n";
    std::vector<std::string> switched;
    if (values.count("archive")) switched.push_back("--archive");
    if (values.count("telemetry")) switched.insert(switched.end(), {"--telemetry", values["telemetry"].as<std::string>()});
    // Port 0 lets the kernel pick a free port.
    if (values.count("http")) switched.insert(switched.end(), {"--http", "127.0.0.1:0"});
    if (values.count("expect-sim-content")) switched.push_back("--expect-sim-content");
    std::string listed;
    for (const std::string& option : switched) listed += " " + option;
    table << "listener: ground listen" << (listed.empty() ? " (records only)" : listed) << "\n";

    // From the program's own address, on a port of the kernel's choosing.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in from = ipv4(config.local_address, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        std::perror("ground-replay: bind");
        return 1;
    }
    // Asks for 4 MiB of send buffer; the kernel may grant less.
    const int send_buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    const sockaddr_in to = ipv4(gse.ethernet->address, gse.ethernet->port);

    table << fmt::format("{:>8} {:>10} {:>10} {:>8} {:>8} {:>11} {:>9} {:>9} {:>6}  {}\n", "rate/s", "sent", "received",
                         "lost", "kernel", "cpu us/pkt", "user us", "sys us", "cores", "threads' cores");
    std::istringstream rates(values["rates"].as<std::string>());
    std::string rate_text;
    bool all_ok = true;
    while (std::getline(rates, rate_text, ',')) {
        const double rate = std::stod(rate_text);
        const std::string out = values["out"].as<std::string>() + "/rate-" + rate_text;
        // Clears what an earlier run left for this rate. It has to come before the archive
        // directory is made below.
        std::filesystem::remove_all(out);
        Listener listener;
        std::vector<std::string> args = {"listen", "-c", config_path, "--out", out, "--quiet", "--json"};
        for (const std::string& option : switched) args.push_back(option);
        if (values.count("archive")) {
            std::filesystem::create_directories(out);
            // Replaces the bare --archive copied from switched with one that names a file under
            // this rate's directory. The search always finds it, since the same option put it
            // there.
            args[std::find(args.begin(), args.end(), "--archive") - args.begin()] = "--archive=" + out + "/archive.sqlite";
        }
        // Nothing is sent until the listener reports that it is listening; earlier datagrams would
        // be counted as lost.
        if (!listener.start(values["ground"].as<std::string>(), args) ||
            !listener.wait_for("ground: listening on")) {
            std::cerr << "ground-replay: the listener did not start: " << listener.text << "\n";
            return 1;
        }
        // Taken after start-up, so the cost of loading the configuration is not charged to the
        // packets.
        const auto cpu_before = listener.cpu_seconds();
        const auto threads_before = listener.thread_seconds();
        const auto begin = Clock::now();
        const uint64_t sent = send_paced(fd, datagrams, to, rate, values["seconds"].as<double>());
        const double send_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto cpu_after = listener.cpu_seconds();
        // Each thread's share, largest first: where the listener's time goes.
        std::vector<double> threads;
        for (const auto& [task, seconds] : listener.thread_seconds()) {
            const auto before = threads_before.find(task);
            // A thread that started after the first reading has no earlier value and counts from
            // zero.
            const double used = seconds - (before == threads_before.end() ? 0.0 : before->second);
            if (used > 0) threads.push_back(used);
        }
        // Sorting through reverse iterators puts the largest first.
        std::sort(threads.rbegin(), threads.rend());
        const double user = cpu_after.first - cpu_before.first;
        const double system = cpu_after.second - cpu_before.second;
        const double cpu = user + system;
        const nlohmann::json summary = listener.stop();
        if (summary.is_discarded()) {
            std::cerr << "ground-replay: no summary from the listener: " << listener.text << "\n";
            return 1;
        }
        // Datagrams the listener found bad still arrived, so they are not losses. With 50000 sent,
        // 49990 good and 4 bad, 49994 were received and 6 lost.
        const uint64_t received = summary.value("packets", uint64_t{0}) + summary.value("datagrams_bad", uint64_t{0});
        const uint64_t kernel = summary.contains("dropped") ? summary["dropped"].value("kernel", uint64_t{0}) : 0;
        // The values are unsigned, so a count above what was sent would wrap to a huge loss; it
        // gives 0 instead.
        const uint64_t lost = sent > received ? sent - received : 0;
        all_ok = all_ok && lost == 0;
        // Turns total seconds into microseconds per packet: 0.5 s over 50000 packets is 10 us.
        const double per_packet = 1e6 / static_cast<double>(sent);
        std::string thread_cores;
        // A thread that used 2.5 s during 5 s of sending shows as 0.50. The pause after sending
        // adds to the time used but not to the divisor.
        for (double used : threads) thread_cores += fmt::format("{}{:.2f}", thread_cores.empty() ? "" : " ", used / send_seconds);
        table << fmt::format("{:>8} {:>10} {:>10} {:>8} {:>8} {:>11.2f} {:>9.2f} {:>9.2f} {:>6.2f}  {}\n", rate_text, sent,
                             received, lost, kernel, cpu * per_packet, user * per_packet, system * per_packet,
                             cpu / send_seconds, thread_cores)
              << std::flush;
    }
    close(fd);
    return all_ok ? 0 : 3;
}
