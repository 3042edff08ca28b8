#include "Station.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <spdlog/fmt/fmt.h>

#include "Command.h"
#include "View.h"

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace ground {

namespace {

constexpr std::size_t CONTROL_MAX = 1024;
constexpr auto REFRESH = std::chrono::seconds(1);
// How stale the files may be while the run goes on (an operator may follow them).
constexpr auto FLUSH_EVERY = std::chrono::milliseconds(250);
// At stop, rounds of take_datagrams() for what is already queued: bounded,
// so that a flood cannot keep the station from ending.
constexpr int DRAIN_ROUNDS_AT_STOP = 256;
// After a round that took anything, the station lets the socket gather for
// this long before it looks again: a fast downlink is then taken in large
// batches at a few hundred wake-ups a second, whatever its rate (a wake-up
// costs more than a datagram does), with the receive buffer holding what
// arrives meanwhile. An idle socket is waited on as usual.
constexpr auto GATHER = std::chrono::milliseconds(2);

UdpEndpoints endpoint_numbers(const sockaddr_in& address) {
    UdpEndpoints numbers;
    numbers.source_address = ntohl(address.sin_addr.s_addr);
    numbers.source_port = ntohs(address.sin_port);
    return numbers;
}

}  // namespace

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Station::Station(const Setup& setup, ListenOptions options, std::ostream& out)
    : setup(setup),
      options(std::move(options)),
      recorder(setup, this->options.out_dir),
      reports(setup),
      out(out),
      downlink(context),
      control_socket(context),
      control_buffer(CONTROL_MAX),
      terminal_input(context),
      signals(context),
      refresh_timer(context),
      flush_timer(context),
      gather_timer(context),
      duration_timer(context),
      archive_timer(context) {}

Station::~Station() {
    if (control_bound) {
        std::error_code code;
        fs::remove(options.control_path, code);
    }
}

bool Station::open(std::string* error) {
    recorder.frame_files = options.frame_files;
    if (!options.content_check.empty()) {
        recorder.content_check = find_content_check(options.content_check);
        if (!recorder.content_check) {
            if (error) *error = "no content check \"" + options.content_check + "\" is built into this program";
            return false;
        }
    }
    telemetry = std::make_unique<Telemetry>(setup.dictionary ? &*setup.dictionary : nullptr, setup, wall_seconds());
    recorder.hooks.push_back(telemetry->hooks());
    // The board takes a report before the waiting senders are told of it.
    recorder.hooks.push_back(reports.hooks());
    RecordHooks waiting;
    waiting.report = [this](const ReportEvent& report) {
        if (report.record.verify && !waiters.empty()) tell_waiters(false);
    };
    recorder.hooks.push_back(waiting);
    if (!recorder.open(error) || !open_archive(error) || !bind_udp(error) || !bind_control(error)) return false;
    if (!options.pcap_path.empty() && !recorder.open_pcap(options.pcap_path, error)) return false;
    if (!open_web(error)) return false;
    // Caught from before the listening line on: a script that stops the
    // listener as soon as it has seen the line must not kill it instead.
    if (options.handle_signals) {
        signals.add(SIGINT);
        signals.add(SIGTERM);
    }
    listening = fmt::format("{}:{}", setup.gse_address, setup.gse_port);
    out << "ground: listening on " << listening << std::endl;
    if (web) out << "ground: quick-look page at " << web->url() << std::endl;
    return true;
}

bool Station::open_archive(std::string* error) {
    if (options.archive_path.empty()) return true;
    archive = std::make_unique<Archive>(options.archive_path);
    const std::string capture = fs::absolute(fs::path(options.out_dir) / "datagrams.bin").string();
    if (!archive->open(capture, wall_seconds(), error)) return false;
    // Told from the archive's writer thread: the recorder is the event loop's.
    archive->on_error = [this](const std::string& text) {
        asio::post(context, [this, text] { recorder.record_error(text); });
    };
    recorder.hooks.push_back(archive->hooks());
    archive->subscribe(*telemetry);
    archive->start_writer();
    return true;
}

bool Station::open_web(std::string* error) {
    if (options.http_address.empty()) return true;
    web_data = std::make_unique<WebData>(recorder, setup, &reports);
    recorder.hooks.push_back(web_data->hooks());
    WebOptions web_options{options.http_address, options.http_port, options.web_dir, options.chart_js};
    web = std::make_unique<WebServer>(
        context, web_options, *web_data,
        [this] {
            const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            return web_data->status(listening, uptime, last_command, wall_seconds());
        },
        [this](const std::string& text) {
            const std::string answer = handle_command_text(text, "web");
            last_command = "> " + text + " (web): " + answer;
            return answer;
        });
    telemetry_web = std::make_unique<TelemetryWeb>(*telemetry, options.archive_path, wall_seconds);
    telemetry_web->add_routes(*web);
    if (!web->open(error)) return false;
    open_display();
    if (!web->chart_js_found()) {
        std::cerr << "ground: warning: no Chart.js at " << options.chart_js
                  << " (Debian package libjs-chart.js); the page shows no plots\n";
    }
    return true;
}

void Station::open_display() {
    mct = std::make_unique<Mct>(setup, MctOptions{options.web_dir + "/mct", options.openmct_dir, options.archive_path});
    mct->attach(*web);
    feed = std::make_unique<SampleFeed>([this](const std::string& point) { return mct->serves(point); });
    web->add_upgrade("/mct/feed", [this](tcp::socket socket, WebServer::UpgradeRequest request) {
        feed->accept(std::move(socket), std::move(request));
    });
    if (const Dictionary* dictionary = telemetry->dictionary) {
        telemetry->on_sample.push_back([this, dictionary](const ParameterSample& sample) {
            const std::string& id = dictionary->parameters[sample.parameter].id;
            if (!feed->wants(id)) return;
            feed->publish(sample_json(id, sample.t * 1000.0, sample.raw, sample.engineering, state_name(sample.state)));
        });
    }
    RecordHooks reports;
    reports.report = [this](const ReportEvent& report) {
        for (const auto& sample : mct->report_samples(report)) feed->publish(sample);
    };
    recorder.hooks.push_back(reports);
    if (!mct->openmct_found()) {
        std::cerr << "ground: warning: no Open MCT at " << options.openmct_dir
                  << " (scripts/setup installs it); /mct/ says so\n";
    }
}

void Station::publish_streams() {
    if (!feed || !web_data) return;
    const double now_ms = wall_seconds() * 1000.0;
    const nlohmann::json status = web_data->status("", 0, "");
    for (const auto& stream : status["frames"]) {
        feed->publish(sample_json("stream." + stream["stream"].get<std::string>(), now_ms, stream["good"],
                                  stream["rate"], "nominal"));
    }
}

// Rows wait in the open transaction at most about twice the batch time
// when the downlink goes quiet.
void Station::schedule_archive_commit() {
    if (!archive) return;
    archive_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(Archive::BATCH_SECONDS)));
    archive_timer.async_wait([this](const boost::system::error_code& code) {
        // A wait that had already ended when stop() cancelled it still comes here.
        if (code || stopping) return;
        archive->commit_if_due();
        schedule_archive_commit();
    });
}

bool Station::bind_udp(std::string* error) {
    std::string why;
    if (!downlink.open(setup.gse_address, setup.gse_port, &why)) {
        if (error) *error = fmt::format("cannot listen on {}:{}: {}", setup.gse_address, setup.gse_port, why);
        return false;
    }
    const ReceiveBufferReport report = receiver.configure(downlink.native_handle());
    recorder.receive_buffer = {{"asked", report.asked}, {"granted", report.granted}, {"forced", report.forced}};
    // On standard error: standard output holds only the lines scripts read.
    std::cerr << fmt::format("ground: receive buffer {} bytes granted (asked {}{})\n", report.granted, report.asked,
                             report.forced ? ", forced" : "; without CAP_NET_ADMIN capped at net.core.rmem_max");
    const sockaddr_in bound = downlink.local_endpoint();
    to_station.destination_address = ntohl(bound.sin_addr.s_addr);
    to_station.destination_port = ntohs(bound.sin_port);
    return true;
}

bool Station::bind_control(std::string* error) {
    if (options.control_path.empty()) return true;
    if (options.control_path.size() > max_socket_path()) {
        if (error) *error = "control socket path longer than " + std::to_string(max_socket_path()) + " bytes: " +
                            options.control_path;
        return false;
    }
    boost::system::error_code code;
    // A file left there is either a live listener's socket or a stale one.
    if (fs::exists(options.control_path)) {
        unix_datagram::socket probe(context);
        probe.open(unix_datagram(), code);
        if (!code) probe.connect(unix_datagram::endpoint(options.control_path), code);
        if (!code) {
            if (error) *error = "another listener holds the control socket " + options.control_path;
            return false;
        }
        std::error_code removed;
        fs::remove(options.control_path, removed);
    }
    control_socket.open(unix_datagram(), code);
    if (!code) control_socket.bind(unix_datagram::endpoint(options.control_path), code);
    // Answers never block the station: a sender that does not read loses them.
    if (!code) control_socket.non_blocking(true, code);
    if (code) {
        if (error) *error = "cannot bind the control socket " + options.control_path + ": " + code.message();
        return false;
    }
    control_bound = true;
    return true;
}

void Station::run() {
    started = std::chrono::steady_clock::now();
    receive_datagram();
    if (control_bound) receive_control();
    if (options.handle_signals) {
        signals.async_wait([this](const boost::system::error_code& code, int) {
            if (!code) stop();
        });
    }
    if (options.duration_seconds > 0) {
        duration_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.duration_seconds)));
        duration_timer.async_wait([this](const boost::system::error_code& code) {
            if (!code) stop();
        });
    }
    if (options.terminal_commands) {
        terminal_input.assign(::dup(STDIN_FILENO));
        read_terminal();
    }
    if (options.live_view) start_view();
    schedule_refresh();
    schedule_flush();
    schedule_archive_commit();
    if (web) web->start();
    context.run();
    finish();
}

void Station::stop() {
    asio::post(context, [this] {
        if (stopping) return;
        stopping = true;
        boost::system::error_code ignored;
        downlink.cancel();
        control_socket.cancel(ignored);
        terminal_input.cancel(ignored);
        signals.cancel(ignored);
        refresh_timer.cancel();
        flush_timer.cancel();
        gather_timer.cancel();
        duration_timer.cancel();
        archive_timer.cancel();
        if (feed) feed->stop();
        if (web) web->stop();
        // Datagrams that have already arrived are still taken: the run's end
        // should not cut a frame that is in the socket's queue.
        for (int round = 0; round < DRAIN_ROUNDS_AT_STOP && take_datagrams(); ++round) {
        }
    });
}

void Station::finish() {
    if (options.live_view) {
        draw_view();
        end_view();
    }
    recorder.finish(wall_seconds());
    if (archive) archive->close(wall_seconds());
    if (control_bound) {
        for (const ControlWaiter& waiter : waiters) {
            tell(waiter.sender, "end lost: the listener stopped before the command's last stage");
        }
        waiters.clear();
        boost::system::error_code ignored;
        control_socket.close(ignored);
        std::error_code removed;
        fs::remove(options.control_path, removed);
        control_bound = false;
    }
    if (options.json) {
        out << recorder.summary().dump() << std::endl;
    } else if (!options.quiet) {
        out << render_summary(recorder) << std::flush;
    }
}

void Station::receive_datagram() {
    downlink.async_wait_readable([this](const boost::system::error_code& code) {
        if (code == asio::error::operation_aborted || stopping) return;
        if (code) {
            // A failed wait leaves the socket usable: report it and listen
            // on, after a pause so that a lasting fault cannot spin the loop.
            recorder.record_error("receive: " + code.message());
            take_after_gathering();
            return;
        }
        take_round();
    });
}

void Station::take_round() {
    // A flood is taken in bounded rounds, each posted behind the timers
    // and signals that are ready meanwhile.
    std::size_t taken = 0;
    if (take_datagrams(&taken)) {
        asio::post(context, [this] {
            if (!stopping) take_round();
        });
    } else if (taken > 0) {
        take_after_gathering();
    } else {
        receive_datagram();
    }
}

void Station::take_after_gathering() {
    // What arrived while the socket gathered is taken when the gathering
    // ends, not when a later datagram comes: the last packet of a burst
    // must not wait for the next burst.
    gather_timer.expires_after(GATHER);
    gather_timer.async_wait([this](const boost::system::error_code& waited) {
        if (!waited && !stopping) take_round();
    });
}

bool Station::take_datagrams(std::size_t* taken) {
    // One clock reading per round: the datagrams of a round arrived together.
    const double t = wall_seconds();
    bool more = false;
    std::string error;
    const std::size_t count = receiver.take_ready(
        downlink.native_handle(),
        [this, t](const ReceivedDatagram& datagram) {
            UdpEndpoints endpoints = endpoint_numbers(datagram.from);
            endpoints.destination_address = to_station.destination_address;
            endpoints.destination_port = to_station.destination_port;
            recorder.record_datagram(datagram.data, datagram.size, t, &endpoints);
        },
        &more, &error);
    recorder.dropped.kernel = receiver.kernel_drops();
    if (!error.empty()) recorder.record_error(error);
    if (taken) *taken = count;
    return more;
}

void Station::schedule_flush() {
    flush_timer.expires_after(FLUSH_EVERY);
    flush_timer.async_wait([this](const boost::system::error_code& code) {
        if (code || stopping) return;
        recorder.flush();
        telemetry->check_streams(wall_seconds());
        schedule_flush();
    });
}

void Station::receive_control() {
    control_socket.async_receive_from(
        asio::buffer(control_buffer), control_sender, [this](const boost::system::error_code& code, std::size_t size) {
            if (code == asio::error::operation_aborted || stopping) return;
            if (!code) {
                const std::string answer = handle_control(std::string(control_buffer.data(), size));
                // A client that did not bind a path of its own cannot be answered.
                if (!control_sender.path().empty()) tell(control_sender, answer);
            }
            receive_control();
        });
}

std::string Station::handle_control(const std::string& request) {
    const std::string flag = "--wait ";
    if (request.rfind(flag, 0) != 0) return handle_command_text(request, "control");
    const std::size_t end = request.find(' ', flag.size());
    double wait_s = -1;
    try {
        std::size_t used = 0;
        const std::string number = request.substr(flag.size(), end - flag.size());
        wait_s = std::stod(number, &used);
        if (used != number.size()) wait_s = -1;
    } catch (const std::exception&) {
    }
    if (end == std::string::npos || !(wait_s >= 0 && wait_s <= MAX_CONTROL_WAIT_S)) {
        return fmt::format("error --wait takes seconds from 0 to {}", MAX_CONTROL_WAIT_S);
    }
    // Refused before it is sent: a sender who asked to wait must not get a
    // command out that nobody follows.
    const bool follow = setup.command_reports;
    if (follow && waiters.size() >= MAX_CONTROL_WAITERS) {
        return fmt::format("error {} senders already wait for their commands' stages here; try again later",
                           waiters.size());
    }
    std::string answer = handle_command_text(request.substr(end + 1), "control");
    if (!follow || answer.rfind("ok", 0) != 0 || control_sender.path().empty()) return answer;
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait_s));
    waiters.push_back({control_sender, last_sent, 0, std::chrono::steady_clock::now() + limit});
    return answer + fmt::format("\nwaiting: {}", wait_s);
}

bool Station::tell(const unix_datagram::endpoint& sender, const std::string& text) {
    boost::system::error_code code;
    control_socket.send_to(asio::buffer(text), sender, 0, code);
    return !code;
}

void Station::tell_waiters(bool expire) {
    const auto now = std::chrono::steady_clock::now();
    // A waiter is added before its first answer goes out, and no report is
    // taken in between: its stages always follow that answer.
    std::vector<ControlWaiter> still;
    for (ControlWaiter& waiter : waiters) {
        const ReportBoard::Command* command = reports.find(waiter.command);
        if (!command) {
            tell(waiter.sender, "end lost: the listener no longer holds this command's record");
            continue;
        }
        bool reachable = true;
        while (reachable && waiter.stages_told < command->stages.size()) {
            const bool last = command->finished && waiter.stages_told + 1 == command->stages.size();
            reachable = tell(waiter.sender, (last ? "end " : "stage ") + command->stages[waiter.stages_told].text);
            ++waiter.stages_told;
        }
        if (!reachable || command->finished) continue;
        if (expire && now >= waiter.deadline) {
            tell(waiter.sender, "timeout");
            continue;
        }
        still.push_back(std::move(waiter));
    }
    waiters = std::move(still);
}

void Station::read_terminal() {
    asio::async_read_until(terminal_input, terminal_buffer, '\n',
                           [this](const boost::system::error_code& code, std::size_t) {
                               if (code) return;  // end of input or stopped: commands end, the run goes on
                               std::istream stream(&terminal_buffer);
                               std::string line;
                               std::getline(stream, line);
                               std::istringstream words(line);
                               std::string first;
                               words >> first;
                               if (first == "quit" || first == "exit") {
                                   stop();
                                   return;
                               }
                               if (!first.empty()) {
                                   last_command = "> " + line + ": " + handle_command_text(line, "terminal");
                                   if (!options.live_view) out << last_command << std::endl;
                               }
                               read_terminal();
                           });
}

std::string Station::handle_command_text(const std::string& request, const std::string& source) {
    // "--force" first lets a code through that the tables do not know;
    // "--confirm" sends a command its table marks hazardous. Either order.
    std::string text = request;
    bool force = false;
    bool confirm = false;
    for (bool flag_found = true; flag_found;) {
        const auto start = text.find_first_not_of(" \t\r\n");
        flag_found = false;
        if (start == std::string::npos) break;
        for (auto [flag, seen] : {std::pair<const char*, bool*>{"--force ", &force}, {"--confirm ", &confirm}}) {
            const std::size_t length = std::strlen(flag);
            if (text.compare(start, length, flag) != 0) continue;
            *seen = true;
            text = text.substr(start + length);
            flag_found = true;
        }
    }
    // The system name is one word; a command name may hold spaces.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto gap = text.find_first_of(" \t", first);
    const auto rest = gap == std::string::npos ? std::string::npos : text.find_first_not_of(" \t", gap);
    if (first == std::string::npos || rest == std::string::npos) return "error expected SYSTEM COMMAND";
    const std::string system = text.substr(first, gap - first);
    const std::string command = text.substr(rest, text.find_last_not_of(" \t\r\n") + 1 - rest);
    std::string error;
    const auto resolved = resolve_command(setup, system, command, &error, force, confirm);
    if (!resolved || !send_command(resolved->message, source, &error)) {
        recorder.record_error("command " + system + " " + command + ": " + error);
        return "error " + error;
    }
    std::string answer = "ok " + to_hex_string({resolved->message.begin(), resolved->message.end()});
    answer += "\nsent: " + sent_text(*resolved, fmt::format("{}:{}", setup.local_address, setup.gse_port));
    for (const std::string& warning : resolved->warnings) answer += "\nwarning: " + warning;
    return answer;
}

bool Station::send_command(const std::array<uint8_t, 2>& message, const std::string& source,
                                 std::string* error) {
    std::string why;
    if (!downlink.send_to(message.data(), message.size(), setup.local_address, setup.gse_port, &why)) {
        if (error) *error = "cannot send to " + setup.local_address + ": " + why;
        return false;
    }
    const double t = wall_seconds();
    recorder.record_command(message[0], message[1], source, t);
    last_sent = reports.sent(message[0], message[1], source, t);
    return true;
}

void Station::schedule_refresh() {
    refresh_timer.expires_after(REFRESH);
    refresh_timer.async_wait([this](const boost::system::error_code& code) {
        if (code || stopping) return;
        if (options.live_view) draw_view();
        publish_streams();
        if (!waiters.empty()) tell_waiters(true);
        schedule_refresh();
    });
}

// With room enough, the view keeps the top of the terminal and everything
// typed or printed scrolls in a region below it; otherwise it is redrawn
// over a cleared screen.
void Station::start_view() {
    winsize size{};
    const std::size_t height =
        render_view(recorder, listening, 0, last_command, telemetry.get(), &reports, wall_seconds()).size();
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > height + 3) {
        view_rows = size.ws_row;
        out << "\x1b[2J" << fmt::format("\x1b[{};{}r", height + 2, view_rows) << fmt::format("\x1b[{};1H", height + 2);
    }
    draw_view();
}

void Station::draw_view() {
    const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto lines = render_view(recorder, listening, uptime, last_command, telemetry.get(), &reports, wall_seconds());
    std::string text = view_rows ? "\x1b" "7\x1b[H" : "\x1b[H\x1b[2J";
    for (const std::string& line : lines) text += line + "\x1b[K\n";
    if (view_rows) text += "\x1b" "8";
    out << text << std::flush;
}

void Station::end_view() {
    if (view_rows) out << "\x1b[r" << fmt::format("\x1b[{};1H", view_rows) << "\n" << std::flush;
}

}  // namespace ground
