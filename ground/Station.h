// The listening ground station. One thread, one event context, on which
// everything waits at once: downlink datagrams on the gse endpoint, command
// requests on the control socket, command lines from the terminal, the
// view's refresh timer, the run's duration and SIGINT/SIGTERM. Commands go
// out of the same UDP socket the downlink arrives on, because the program
// sends all later downlink to the sender of the last uplink datagram.
//
// A sender on the control socket may ask to be told its command's
// verification stages ("--wait SECONDS" before the command): the station
// answers at once as always, with a "waiting: SECONDS" line when the
// program reports the stages, then sends it each stage as the VERIFY
// reports tie it to the command (ReportBoard): "stage TEXT", the last one
// (refused, completed, failed) as "end TEXT", or "timeout" when none ended
// the command in time. At most MAX_CONTROL_WAITERS wait at once; a sender
// that stops reading is dropped, never waited on.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "Archive.h"
#include "DownlinkSocket.h"
#include "Mct.h"
#include "Setup.h"
#include "Receiver.h"
#include "Web.h"
#include "WebSocket.h"
#include "WebData.h"
#include "Recorder.h"
#include "ReportBoard.h"
#include "TelemetryWeb.h"

namespace ground {

struct ListenOptions {
    std::string out_dir;
    double duration_seconds = 0;  // 0: until stopped
    bool json = false;
    bool quiet = false;
    // Empty: no control socket.
    std::string control_path;
    // Empty: no pcap capture.
    std::string pcap_path;
    // One file per saved frame (Recorder::frame_files).
    bool frame_files = false;
    // Empty: frames judged by structure alone; else the name of a linked-in
    // content check (find_content_check), "sim" for the simulator's pattern.
    std::string content_check;
    bool live_view = false;
    bool terminal_commands = false;
    bool handle_signals = true;
    // Empty: no SQLite archive.
    std::string archive_path;
    // Empty address: no quick-look page.
    std::string http_address;
    uint16_t http_port = 0;
    std::string web_dir;
    std::string chart_js;
    // Open MCT's dist folder, for the operator display at /mct/.
    std::string openmct_dir;
};

class Station {
public:
    Station(const Setup& setup, ListenOptions options, std::ostream& out);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Opens the files and binds both sockets, then prints
    // "ground: listening on ADDRESS:PORT". False with *error otherwise.
    bool open(std::string* error);
    // Runs until stop(), the duration or a signal; then closes open frames,
    // writes the summary and removes the control socket.
    void run();
    // Safe from any thread.
    void stop();

    // Sends the message from the listening socket; false with *error.
    bool send_command(const std::array<uint8_t, 2>& message, const std::string& source, std::string* error);
    // Resolves and sends "SYSTEM COMMAND"; the answer text of the control socket.
    std::string handle_command_text(const std::string& text, const std::string& source);

    static constexpr std::size_t MAX_CONTROL_WAITERS = 64;
    static constexpr double MAX_CONTROL_WAIT_S = 3600;

    const Setup& setup;
    ListenOptions options;
    Recorder recorder;
    // The payload's latest reports on itself, for the view, the page and waiting senders.
    ReportBoard reports;

private:
    using unix_datagram = boost::asio::local::datagram_protocol;
    struct ControlWaiter {
        unix_datagram::endpoint sender;
        uint64_t command = 0;  // its ReportBoard id
        std::size_t stages_told = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    std::ostream& out;
    boost::asio::io_context context;
    DownlinkSocket downlink;
    Receiver receiver;
    UdpEndpoints to_station;
    unix_datagram::socket control_socket;
    unix_datagram::endpoint control_sender;
    std::vector<char> control_buffer;
    bool control_bound = false;
    boost::asio::posix::stream_descriptor terminal_input;
    boost::asio::streambuf terminal_buffer;
    boost::asio::signal_set signals;
    boost::asio::steady_timer refresh_timer;
    boost::asio::steady_timer flush_timer;
    boost::asio::steady_timer gather_timer;
    boost::asio::steady_timer duration_timer;
    std::chrono::steady_clock::time_point started;
    std::string listening;
    std::string last_command;
    uint64_t last_sent = 0;  // ReportBoard id of the latest command sent
    std::vector<ControlWaiter> waiters;
    bool stopping = false;
    int view_rows = 0;  // terminal rows, when the view has a region of its own
    std::unique_ptr<Telemetry> telemetry;
    std::unique_ptr<TelemetryWeb> telemetry_web;
    std::unique_ptr<Archive> archive;
    std::unique_ptr<WebData> web_data;
    std::unique_ptr<WebServer> web;
    std::unique_ptr<Mct> mct;
    std::unique_ptr<SampleFeed> feed;
    boost::asio::steady_timer archive_timer;

    bool bind_udp(std::string* error);
    bool bind_control(std::string* error);
    void receive_datagram();
    // Takes what waits and decides how the next round starts.
    void take_round();
    // Lets the socket gather for GATHER, then takes a round.
    void take_after_gathering();
    // Takes what is waiting on the socket, at most one bounded round.
    // Whether more is waiting; *taken says how many it took.
    bool take_datagrams(std::size_t* taken = nullptr);
    void schedule_flush();
    void receive_control();
    // The control request's answer; a "--wait SECONDS" request may add a waiter.
    std::string handle_control(const std::string& request);
    // Tells each waiting sender the stages that came for its command; drops
    // those whose command ended or whose time ran out.
    void tell_waiters(bool expire);
    // False when the sender cannot take it (gone, or not reading).
    bool tell(const unix_datagram::endpoint& sender, const std::string& text);
    void read_terminal();
    void schedule_refresh();
    void draw_view();
    void start_view();
    void end_view();
    void finish();
    bool open_archive(std::string* error);
    bool open_web(std::string* error);
    // The operator display's routes and its live feed, on the page's server.
    void open_display();
    // The frame streams' counts and rates to the live feed.
    void publish_streams();
    void schedule_archive_commit();
};

// Wall-clock seconds since 1970.
double wall_seconds();

}  // namespace ground
