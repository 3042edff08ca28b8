// ground: the ground station's side of the downlink and the uplink.
//   ground listen -c CONFIG --out DIR [--duration SECONDS] [--json] [--quiet] [--control PATH] [--pcap FILE]
//                 [--frame-files] [--archive FILE.sqlite]
//   ground send [-c CONFIG] [--control PATH] [--force] [--no-wait] [--wait SECONDS] SYSTEM COMMAND
//   ground export -c CONFIG --xtce FILE.xml
//   ground query ARCHIVE [--csv TABLE] [--system S] [--type T] [--since TIME] [--until TIME] [--json]
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include <boost/program_options.hpp>

#include "Export.h"
#include "Command.h"
#include "Station.h"
#include "Query.h"
#include "Replay.h"
#include "Reports.h"

namespace po = boost::program_options;

namespace {

// Runs the command line: main() picks a mode by the first argument, and that mode's function
// parses its own options, does the work and returns the exit status. Streams comes first and
// splits the output, so results reach standard output and everything else standard error. Wrong
// options are thrown as po::error and end in main() with the usage text and status 2; failures in
// the work itself are printed where they occur and give status 1. The modes that need a
// configuration share load_setup().
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// A ground command goes out in its system's next slice and its reply within
// that slice: one 2 s cycle, with room for a retried read.
constexpr double DEFAULT_VERIFY_WAIT_S = 10;
// Also keeps the conversion to milliseconds in send() small: at most 3,600,000.
constexpr double MAX_VERIFY_WAIT_S = 3600;

const char* USAGE =
    "usage: ground listen -c CONFIG --out DIR [--duration SECONDS] [--json] [--quiet] [--control PATH]\n"
    "                     [--pcap FILE] [--frame-files] [--archive FILE.sqlite] [--http [ADDRESS:]PORT]\n"
    "                     [--telemetry FILE] [--expect-sim-content]\n"
    "       ground send [-c CONFIG] [--control PATH] [--force] [--confirm] [--no-wait] [--wait SECONDS]\n"
    "                   SYSTEM COMMAND\n"
    "       ground query FILE.sqlite [--csv frames|housekeeping|packets|parameters|alarms [--wide]\n"
    "                                     |status|events|commands] [--system S]\n"
    "                    [--type T] [--since TIME] [--until TIME] [--json]\n"
    "       ground export -c CONFIG --xtce FILE.xml [--telemetry FILE]\n"
    "       ground replay DIR|FILE.sqlite --to ADDRESS:PORT [--speed X] [--from TIME] [--until TIME] [--run N]\n";

// The configuration loader and the command deck talk on standard output;
// the tool's own lines go to `out`, everything else is sent to standard error
// so that scripts can read standard output.
struct Streams {
    // Initialized before the constructor's body runs, so it takes the real standard output buffer
    // before std::cout is pointed elsewhere.
    std::ostream out{std::cout.rdbuf()};
    Streams() {
        std::cout.rdbuf(std::cerr.rdbuf());
        DEBUG = false;
    }
    // Gives std::cout its own buffer back, which out has held meanwhile.
    ~Streams() { std::cout.rdbuf(out.rdbuf()); }
};

// Prints the reason itself when it fails, so callers only have to return EXIT_FAILED. Pass values
// only from a mode that offers --telemetry; without them no dictionary is loaded.
std::optional<ground::Setup> load_setup(const std::string& config_path, const po::variables_map* values = nullptr) {
    if (!std::filesystem::is_regular_file(config_path)) {
        std::cerr << "ground: cannot read configuration " << config_path << "\n";
        return std::nullopt;
    }
    const LineInterface line_interface(config_path);
    ground::Setup setup;
    std::string error;
    // The order matters: read_hazardous() works on the setup that make_setup() has filled, and is
    // skipped when that failed. Whichever fails leaves its reason in error.
    if (!ground::make_setup(line_interface, setup, &error) || !ground::read_hazardous(setup, config_path, &error)) {
        std::cerr << "ground: " << error << "\n";
        return std::nullopt;
    }
    // Applied last, on top of a complete setup.
    if (values && values->count("telemetry") && !ground::use_dictionary(setup, (*values)["telemetry"].as<std::string>(), &error)) {
        std::cerr << "ground: " << error << "\n";
        return std::nullopt;
    }
    return setup;
}

// A folder of the installed share directory when it holds file, else the
// source tree's (a program run from the build tree).
std::string installed_or(const char* folder, const char* file, const char* source_tree) {
    std::error_code code;
    // The link names the running program wherever it was started from. With the error code given,
    // a failed read does not throw and the source tree's folder is used.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", code);
    if (!code) {
        const auto installed = program.parent_path() / GROUND_SHARE_FROM_BIN / folder;
        // Looks for the file and not just the folder, so an installed folder without it falls back
        // to the source tree.
        if (std::filesystem::is_regular_file(installed / file, code)) return installed.lexically_normal();
    }
    return source_tree;
}

// The page's files.
std::string default_web_dir() { return installed_or("web", "index.html", GROUND_WEB_DIR); }
// Open MCT's build, where scripts/setup puts it in the source tree.
std::string default_openmct_dir() { return installed_or("openmct", "openmct.js", GROUND_OPENMCT_DIR); }

// Looked for before the real parse, because required options would make parse() throw on a plain
// "ground listen --help". Index 0 holds the mode's name and is skipped.
bool wants_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

// Turns the arguments into values or throws a po::error, which main() answers with the usage text.
// A null positional means that the mode takes named options only. The element argv[0] is not
// parsed, so the caller passes the mode word in that place.
po::variables_map parse(po::options_description& options, po::positional_options_description* positional,
                        int argc, char** argv) {
    po::variables_map values;
    po::command_line_parser parser(argc, argv);
    parser.options(options);
    if (positional) parser.positional(*positional);
    po::store(parser.run(), values);
    // This is the step that enforces the required options, so it must follow store().
    po::notify(values);
    return values;
}

// Turns the options into ListenOptions, then opens and runs a Station. Everything that can be
// refused, from the configuration to the HTTP address, is checked before the station is built.
// Once run() has returned the status is 0.
int listen(Streams& streams, int argc, char** argv) {
    po::options_description options("listen options");
    options.add_options()("config,c", po::value<std::string>()->required(), "payload configuration")(
        "out", po::value<std::string>()->required(), "output directory")(
        "duration", po::value<double>()->default_value(0), "stop after SECONDS (0: run until a signal)")(
        "json", "print the summary as one JSON line at exit")("quiet", "no live view and no text summary")(
        "control", po::value<std::string>(), "control socket (default DIR/control.sock)")(
        "archive", po::value<std::string>(), "also write packets, frames and housekeeping into this SQLite file")(
        "pcap", po::value<std::string>(), "also capture the downlink into FILE (pcap, raw IPv4)")(
        "frame-files", "save each frame in a file of its own, not in one file per stream")(
        "telemetry", po::value<std::string>(), "telemetry dictionary (config/telemetry.json): named values, limits, alarms")(
        "expect-sim-content", "also judge each frame's content by the simulator's pattern (never for real detectors)")(
        "http", po::value<std::string>(), "serve the quick-look page on ADDRESS:PORT (or PORT, on 127.0.0.1; 0: any)")(
        "web-dir", po::value<std::string>()->default_value(default_web_dir()), "the page's files")(
        "chart-js", po::value<std::string>()->default_value(GROUND_CHART_JS), "Chart.js for the page's plots")(
        "openmct-dir", po::value<std::string>()->default_value(default_openmct_dir()),
        "Open MCT's dist folder, for the operator display at /mct/")(
        "help,h", "this text");
    if (wants_help(argc, argv)) {
        streams.out << USAGE << options;
        return 0;
    }
    const po::variables_map values = parse(options, nullptr, argc, argv);

    const auto setup = load_setup(values["config"].as<std::string>(), &values);
    if (!setup) return EXIT_FAILED;
    ground::ListenOptions listen_options;
    listen_options.out_dir = values["out"].as<std::string>();
    listen_options.duration_seconds = values["duration"].as<double>();
    listen_options.json = values.count("json") > 0;
    listen_options.quiet = values.count("quiet") > 0;
    // Copied only when given, so that ListenOptions keeps its own default otherwise. Reading an
    // absent option with as<>() would throw.
    if (values.count("archive")) listen_options.archive_path = values["archive"].as<std::string>();
    if (values.count("pcap")) listen_options.pcap_path = values["pcap"].as<std::string>();
    listen_options.frame_files = values.count("frame-files") > 0;
    if (values.count("expect-sim-content")) listen_options.content_check = "sim";
    // The parser fills address and port in place. Text it refuses is treated as a usage error, not
    // as a failed run.
    if (values.count("http") && !ground::parse_http_address(values["http"].as<std::string>(),
                                                            listen_options.http_address, listen_options.http_port)) {
        throw po::error("--http takes ADDRESS:PORT or PORT, with an IPv4 address");
    }
    listen_options.web_dir = values["web-dir"].as<std::string>();
    listen_options.chart_js = values["chart-js"].as<std::string>();
    listen_options.openmct_dir = values["openmct-dir"].as<std::string>();
    // Asks the file descriptor, not std::cout, whose buffer Streams has already pointed at
    // standard error. Redirected into a file or a pipe, the run has no live view.
    listen_options.live_view = !listen_options.quiet && ::isatty(STDOUT_FILENO);
    // Only a listener in the terminal's foreground reads it: one started in
    // the background (a demo script's `&`) would be stopped by its first read.
    listen_options.terminal_commands = ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    // Sent to the background later, a read fails instead of stopping the run.
    std::signal(SIGTTIN, SIG_IGN);
    if (values.count("control")) {
        listen_options.control_path = values["control"].as<std::string>();
    } else {
        listen_options.control_path = (std::filesystem::path(listen_options.out_dir) / "control.sock").string();
        // A Unix socket address has a fixed, short space for its path, which a deep output
        // directory can exceed. Only this default path is dropped with a warning, so that the
        // recording still runs; a path given with --control is passed on as it is.
        if (listen_options.control_path.size() > ground::max_socket_path()) {
            std::cerr << "ground: " << listen_options.control_path
                      << " is too long for a socket path; running without a control socket (give --control)\n";
            listen_options.control_path.clear();
        }
    }
    // Gets streams.out because std::cout leads to standard error by now.
    ground::Station station(*setup, listen_options, streams.out);
    std::string error;
    if (!station.open(&error)) {
        std::cerr << "ground: " << error << "\n";
        return EXIT_FAILED;
    }
    station.run();
    return 0;
}

// Sends one command in one of two ways: through a running listener's control socket, or directly
// with a configuration of its own. Where stages are waited for, status 0 means that the command
// completed, not merely that it went out.
int send(Streams& streams, int argc, char** argv) {
    po::options_description options("send options");
    options.add_options()("config,c", po::value<std::string>(), "payload configuration")(
        "control", po::value<std::string>(), "hand the command to the listener at this control socket")(
        "system", po::value<std::string>()->required(), "system name or code")(
        "command", po::value<std::vector<std::string>>()->required(), "command name or code")(
        "force", "send a code that the configuration or the command table does not know")(
        "confirm", "send a command its table marks hazardous")(
        "no-wait", "do not wait for the payload's verification of the command")(
        "wait", po::value<double>()->default_value(DEFAULT_VERIFY_WAIT_S),
        "seconds to wait for the command's last verification stage")("help,h", "this text");
    if (wants_help(argc, argv)) {
        streams.out << USAGE << options;
        return 0;
    }
    po::positional_options_description positional;
    // The first bare word is the system and -1 lets the command take all the others.
    positional.add("system", 1).add("command", -1);
    const po::variables_map values = parse(options, &positional, argc, argv);
    const std::string system = values["system"].as<std::string>();
    // A command name may be given unquoted, as several words.
    std::string command;
    for (const std::string& word : values["command"].as<std::vector<std::string>>()) {
        // "ground send SYSTEM READ ALL" gives the command "READ ALL", the same as when it is
        // quoted.
        command += (command.empty() ? "" : " ") + word;
    }
    std::string error;

    const bool force = values.count("force") > 0;
    const bool confirm = values.count("confirm") > 0;
    // The wait is bounded the same way on both paths.
    const double wait_s = values["wait"].as<double>();
    // Written as a negated range so that a NaN, for which every comparison is false, is refused as
    // well.
    if (!(wait_s >= 0 && wait_s <= MAX_VERIFY_WAIT_S)) {
        throw po::error("--wait must be from 0 to " + std::to_string(static_cast<int>(MAX_VERIFY_WAIT_S)) + " seconds");
    }
    const bool no_wait = values.count("no-wait") > 0;
    // Takes precedence over --config, which is not read on this path. Names, --force and --confirm
    // go to the listener as given.
    if (values.count("control")) {
        // The listener follows the stages when its configuration has the
        // program report them, and prints nothing to wait for otherwise.
        ground::ControlSend request;
        request.control_path = values["control"].as<std::string>();
        request.system = system;
        request.command = command;
        request.force = force;
        request.confirm = confirm;
        if (!no_wait) request.wait_s = wait_s;
        // Printed as soon as the listener answered, before any stage.
        request.sent = [&](const std::string& what) {
            streams.out << "ground: sent " << what << " (by the listener at " << request.control_path << ")"
                        << std::endl;
        };
        // Flushed line by line, so a script reading a pipe sees each stage when it comes and not
        // only at the end.
        request.stage = [&](const std::string& line) { streams.out << "ground: " << line << std::endl; };
        const ground::ControlOutcome outcome = ground::sync_send_via_control(request);
        // Printed before the outcome is judged, so warnings show even when the command was not
        // sent.
        for (const std::string& warning : outcome.warnings) std::cerr << "ground: warning: " << warning << "\n";
        if (!outcome.sent) {
            std::cerr << "ground: " << outcome.error << "\n";
            return EXIT_FAILED;
        }
        // Nothing was waited for, so having been sent is all the success there is to report.
        if (!outcome.waited) return 0;
        // The command has gone out by this point: status 1 here means that its result is unknown,
        // not that it was never sent.
        if (!outcome.finished) {
            std::cerr << "ground: no verification of the command completed within " << wait_s << " s\n";
            return EXIT_FAILED;
        }
        return outcome.completed ? 0 : EXIT_FAILED;
    }
    // Neither option is marked required, since either one will do; that is why the check is made
    // here, after the control path has returned.
    if (!values.count("config")) throw po::error("send needs --config, or --control to hand the command to a listener");
    const auto setup = load_setup(values["config"].as<std::string>());
    if (!setup) return EXIT_FAILED;
    // Names and codes are resolved here, before anything is sent, so a command that is refused
    // ends without touching the network.
    const auto resolved = ground::resolve_command(*setup, system, command, &error, force, confirm);
    if (!resolved) {
        std::cerr << "ground: " << error << "\n";
        return EXIT_FAILED;
    }
    for (const std::string& warning : resolved->warnings) std::cerr << "ground: warning: " << warning << "\n";
    // Composed ahead but printed only after the send has succeeded, as both branches below use it.
    const std::string sent = "ground: sent " + ground::sent_text(*resolved, setup->local_address + ":" +
                                                                   std::to_string(setup->gse_port));
    // Waited for only where the configuration has the program report its
    // stages; otherwise the send is all there is to tell.
    if (no_wait || !setup->command_reports) {
        if (!ground::sync_send_once(*setup, resolved->message, &error)) {
            std::cerr << "ground: " << error << "\n";
            return EXIT_FAILED;
        }
        streams.out << sent << std::endl;
        return 0;
    }
    // The wait is tied to the first two bytes of the message, so the message must hold at least
    // two.
    ground::CommandWait wait(resolved->message[0], resolved->message[1]);
    // Its callbacks refer to sent, wait and streams in this function, which all outlive the call
    // that uses them.
    ground::AfterSend then;
    // A wait of 2.5 s becomes 2500 ms; anything below a millisecond is cut off.
    then.limit = std::chrono::milliseconds(static_cast<int64_t>(wait_s * 1000));
    then.sent = [&] { streams.out << sent << std::endl; };
    then.datagram = [&](const std::vector<uint8_t>& datagram) {
        telemetry::Verify verify;
        std::string line;
        // The tests run from cheap to specific and their order matters: the length is checked
        // before byte 5 is read and before the header is skipped. Only a report that parses as a
        // VERIFY reaches wait.take(), which decides whether it belongs to this command and fills
        // line.
        if (datagram.size() < DownlinkBufferElement::HEADER_SIZE ||
            datagram[5] != static_cast<uint8_t>(REPORT_TYPE::VERIFY) ||
            !telemetry::parse_verify({datagram.begin() + DownlinkBufferElement::HEADER_SIZE, datagram.end()},
                                     verify) ||
            !wait.take(verify, line)) {
            return false;
        }
        streams.out << "ground: " << line << std::endl;
        // True only when this report finished the wait. Unrelated downlink traffic has returned
        // false above.
        return wait.finished();
    };
    if (!ground::sync_send_once(*setup, resolved->message, &error, &then)) {
        std::cerr << "ground: " << error << "\n";
        return EXIT_FAILED;
    }
    // As on the control path, the command was sent but its last stage did not come in time. A wait
    // that did finish still gives status 1 below unless the command completed.
    if (!wait.finished()) {
        std::cerr << "ground: no verification of the command completed within " << wait_s << " s\n";
        return EXIT_FAILED;
    }
    return wait.completed() ? 0 : EXIT_FAILED;
}

// An absent option gives no value, which leaves that side of the time range open. Text that cannot
// be read throws instead, so a mistyped time does not quietly widen the range to everything.
std::optional<double> time_option(const po::variables_map& values, const char* name) {
    if (!values.count(name)) return std::nullopt;
    const auto t = ground::parse_time(values[name].as<std::string>());
    if (!t) {
        throw po::error(std::string("--") + name + " takes seconds since 1970 or a UTC time YYYY-MM-DDTHH:MM:SS");
    }
    return t;
}

// Prints either one table as CSV or a summary of the archive, both under the same filter.
int query(Streams& streams, int argc, char** argv) {
    po::options_description options("query options");
    options.add_options()("archive", po::value<std::string>()->required(), "the SQLite archive")(
        "csv", po::value<std::string>(),
        "print this table as CSV: frames, housekeeping, packets, parameters, alarms, status, events, commands")(
        "wide", "with --csv parameters: one row per time, one column per parameter")(
        "system", po::value<std::string>(), "only this system")("type", po::value<std::string>(),
                                                                "only this type (pc, ql, hk, tpx, pow, rtd, intro)")(
        "since", po::value<std::string>(), "from this time on (seconds since 1970, or UTC YYYY-MM-DDTHH:MM:SS)")(
        "until", po::value<std::string>(), "before this time")("json", "the summary as one JSON line")(
        "help,h", "this text");
    if (wants_help(argc, argv)) {
        streams.out << USAGE << options;
        return 0;
    }
    po::positional_options_description positional;
    // Exactly one bare word is accepted; a second one is a usage error.
    positional.add("archive", 1);
    const po::variables_map values = parse(options, &positional, argc, argv);
    const std::string path = values["archive"].as<std::string>();
    ground::QueryFilter filter;
    if (values.count("system")) filter.system = values["system"].as<std::string>();
    if (values.count("type")) filter.type = values["type"].as<std::string>();
    filter.since = time_option(values, "since");
    filter.until = time_option(values, "until");
    // Opening read-only would still create an empty file in some cases; a
    // missing archive is a mistake to report.
    if (!std::filesystem::is_regular_file(path)) {
        std::cerr << "ground: no archive " << path << "\n";
        return EXIT_FAILED;
    }
    std::string error;
    // Takes precedence over --json, which only shapes the summary. The rows go straight to
    // streams.out, so standard output carries nothing but the table.
    if (values.count("csv")) {
        if (!ground::export_csv(path, values["csv"].as<std::string>(), filter, streams.out, &error,
                               values.count("wide") > 0)) {
            std::cerr << "ground: " << error << "\n";
            return EXIT_FAILED;
        }
        streams.out << std::flush;
        return 0;
    }
    const auto summary = ground::query_summary(path, filter, &error);
    if (!summary) {
        std::cerr << "ground: " << error << "\n";
        return EXIT_FAILED;
    }
    if (values.count("json")) {
        streams.out << summary->dump() << std::endl;
    } else {
        streams.out << ground::render_query_summary(path, *summary) << std::flush;
    }
    return 0;
}

// Loads a recording and sends its datagrams to one address at the chosen speed. All options are
// checked before the recording is read.
int replay(Streams& streams, int argc, char** argv) {
    po::options_description options("replay options");
    options.add_options()("source", po::value<std::string>()->required(), "a --out directory or an archive")(
        "to", po::value<std::string>()->required(), "ADDRESS:PORT to send the datagrams to")(
        "speed", po::value<double>()->default_value(1.0), "how much faster than recorded (0: as fast as it can)")(
        "from", po::value<std::string>(), "from this time on (seconds since 1970, or UTC YYYY-MM-DDTHH:MM:SS)")(
        "until", po::value<std::string>(), "before this time")(
        "run", po::value<int64_t>(), "the archive's run to replay (default: its last)")("help,h", "this text");
    if (wants_help(argc, argv)) {
        streams.out << USAGE << options;
        return 0;
    }
    po::positional_options_description positional;
    positional.add("source", 1);
    const po::variables_map values = parse(options, &positional, argc, argv);
    ground::ReplayOptions replay_options;
    replay_options.source = values["source"].as<std::string>();
    const std::string to = values["to"].as<std::string>();
    const auto colon = to.rfind(':');
    if (colon == std::string::npos || !ground::parse_http_address(to, replay_options.address, replay_options.port) ||
        replay_options.port == 0) {
        throw po::error("--to takes ADDRESS:PORT, an IPv4 address and a port");
    }
    replay_options.speed = values["speed"].as<double>();
    // The negated form refuses NaN along with negative speeds; 0 is allowed and means without
    // pauses.
    if (!(replay_options.speed >= 0)) throw po::error("--speed takes 0 or more");
    replay_options.from = time_option(values, "from");
    replay_options.until = time_option(values, "until");
    // Left alone when not given, which selects the archive's last run.
    if (values.count("run")) replay_options.run = values["run"].as<int64_t>();
    ground::Recording recording;
    std::string error;
    uint64_t sent = 0;
    // The second call needs the recording that the first has filled, and is skipped when loading
    // fails. Both leave their reason in error. The ground:: prefix sets the library's replay()
    // apart from this function.
    if (!ground::load_recording(replay_options, recording, &error) ||
        !ground::replay(replay_options, recording, &sent, &error)) {
        std::cerr << "ground: " << error << "\n";
        return EXIT_FAILED;
    }
    // Shows the number sent beside the number loaded, so a difference between the two can be seen.
    streams.out << "ground: replayed " << sent << " datagrams of " << recording.datagrams.size() << " to " << to
                << std::endl;
    return 0;
}

// Not called export like its mode, because that is a C++ keyword.
int export_definitions(Streams& streams, int argc, char** argv) {
    po::options_description options("export options");
    options.add_options()("config,c", po::value<std::string>()->required(), "payload configuration")(
        "xtce", po::value<std::string>()->required(), "write the downlink layout and command tables as XTCE here")(
        "telemetry", po::value<std::string>(), "telemetry dictionary: named, calibrated parameters with alarm ranges")(
        "help,h", "this text");
    if (wants_help(argc, argv)) {
        streams.out << USAGE << options;
        return 0;
    }
    const po::variables_map values = parse(options, nullptr, argc, argv);
    const std::string config = values["config"].as<std::string>();
    const auto setup = load_setup(config, &values);
    if (!setup) return EXIT_FAILED;
    // Built completely in memory before a file is opened, so a failure up to here leaves an
    // earlier document as it was.
    const std::string document = ground::make_xtce(*setup, config);
    // Written beside its place and renamed, so a reader never sees half a document.
    const std::string path = values["xtce"].as<std::string>();
    // In the target's own folder, so the rename stays within one file system. For deck.xml it is
    // deck.xml.partial.
    const std::string partial = path + ".partial";
    {
        // The block closes the file before the rename. A failed open is not tested here: it leaves
        // the stream in a failed state, which the flush below reports.
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << document;
        // Pushes the buffered text out now, so that a full disk shows as an error before the old
        // document is replaced.
        if (!file.flush()) {
            std::cerr << "ground: cannot write " << path << "\n";
            std::error_code ignored;
            // A failure to remove is ignored, since the write error has already been reported.
            std::filesystem::remove(partial, ignored);
            return EXIT_FAILED;
        }
    }
    std::error_code code;
    // Replaces an existing document in one step on POSIX systems.
    std::filesystem::rename(partial, path, code);
    if (code) {
        std::cerr << "ground: cannot write " << path << ": " << code.message() << "\n";
        return EXIT_FAILED;
    }
    streams.out << "ground: wrote " << path << "\n" << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before any mode runs, as the configuration loader would otherwise write into the
    // results. It lives until main() returns.
    Streams streams;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--help" || mode == "-h" || mode == "help") {
        streams.out << USAGE;
        return 0;
    }
    try {
        // Shifted by one, so that the mode word stands where the option parser expects the
        // program's name.
        if (mode == "listen") return listen(streams, argc - 1, argv + 1);
        if (mode == "send") return send(streams, argc - 1, argv + 1);
        if (mode == "query") return query(streams, argc - 1, argv + 1);
        if (mode == "export") return export_definitions(streams, argc - 1, argv + 1);
        if (mode == "replay") return replay(streams, argc - 1, argv + 1);
        // Reached with a missing or an unknown mode. The text goes to standard error here, while a
        // request for help prints it on standard output with status 0.
        std::cerr << USAGE;
        return EXIT_USAGE;
    } catch (const po::error& problem) {
        // Covers both the parser's own errors and those the modes throw for values out of range,
        // so each shows its reason above the usage text.
        std::cerr << "ground: " << problem.what() << "\n" << USAGE;
        return EXIT_USAGE;
    }
}
