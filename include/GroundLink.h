// The ground link: uplink datagrams received and filed as ground commands,
// ground commands forwarded to their systems, and the downlink queue and
// its sending. Bound to the transport's UDP socket, the downlink's state
// and the links the commands go out on; it never calls back into them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <concurrentqueue/concurrentqueue.h>

#include "Buffers.h"
#include "Commanding.h"
#include "Links.h"
#include "PayloadReports.h"
#include "RmapExchange.h"
#include "StreamLink.h"

using UplinkBufferMap = std::unordered_map<System, moodycamel::ConcurrentQueue<UplinkBufferElement>>;
using DownlinkQueue = moodycamel::ConcurrentQueue<DownlinkBufferElement>;

struct GroundCounters {
    uint64_t uplink_filed = 0;        // ground commands queued for their systems
    uint64_t commands_forwarded = 0;  // ground commands sent on their links
    uint64_t downlink_sent = 0;       // datagrams the socket layer took
    uint64_t uplink_queue_full = 0;   // commands refused: their system's queue of reported commands was full

    // "GroundCounters::" and one "\n\t" line per field.
    std::string to_string() const;
};

// Why an uplink datagram was refused; each reason is counted and reported
// on its own.
enum class UplinkRefusal : uint8_t { not_from_ground, wrong_length, unknown_system, unknown_command };
inline constexpr std::size_t UPLINK_REFUSAL_REASONS = 4;

class GroundLink {
public:
    // Datagrams looked at in one slice; any more waiting are discarded
    // unread, at most UPLINK_MAX_DISCARDS_PER_SLICE of them.
    static constexpr unsigned UPLINK_MAX_DATAGRAMS_PER_SLICE = 64;
    static constexpr unsigned UPLINK_MAX_DISCARDS_PER_SLICE = 4096;
    // A ground command: system code and command code. No command of the
    // tables takes argument bytes.
    static constexpr std::size_t UPLINK_COMMAND_BYTES = 2;
    static constexpr std::size_t UPLINK_BYTES_SHOWN = 8;
    static constexpr std::size_t UDP_DATAGRAM_MAX_BYTES = 65536;

    // Where each ground command goes out.
    struct Outlets {
        StreamLink& housekeeping;
        StreamLink& timepix;
        RmapExchange& bridge;
    };
    // What of the transport the link is bound to.
    struct Binding {
        boost::asio::ip::udp::socket& socket;
        boost::asio::ip::udp::endpoint& remote;
        const boost::asio::ip::address& gse_address;
        LinkState& downlink;
        std::shared_ptr<UplinkBufferMap>& uplink_buffer;
        std::shared_ptr<DownlinkQueue>& downlink_buffer;
        std::shared_ptr<CommandDeck>& deck;
        std::size_t& queue_max_packets;
        boost::asio::io_context& context;
        const std::string& working_for;
    };

    GroundLink(Binding binding, Outlets outlets);

    GroundCounters counters;
    // Where the verification stages of the commands go; null sends none.
    // The bytes sent to the devices are the same either way.
    PayloadReports* reports = nullptr;
    // A flood is reported as one: the first refusal of a reason in full,
    // then, while refusals of that reason go on, one line this often saying
    // how many more came. A quiet interval ends the run; the next refusal is
    // again a first.
    std::chrono::milliseconds refusal_report_every{10000};

    // Takes every waiting uplink datagram and files each valid ground
    // command under its system; the first accepted from a new sender makes
    // it the downlink destination. Refused and discarded datagrams are
    // counted in manager's record (the uplink system's).
    void receive_uplink(SystemManager& manager);
    // Sends at most one waiting ground command of the manager's system;
    // none while `system_link` (the link it goes out on, if any) is down.
    void forward_queued(SystemManager& manager, const LinkState* system_link);
    // False when the queue was emptied or a send failed (the downlink is
    // then down; the rest waits for the next call); true when sending
    // stopped at (and dropped) a packet of system code 5.
    bool send_all_downlink();
    // Puts a packet on the downlink queue; a full queue drops its oldest
    // packet, counted.
    void queue_downlink(DownlinkBufferElement element);
    // Retried: one datagram cut to buffer's size; the bytes now in buffer, 0
    // (buffer unchanged) when none came.
    unsigned read_datagram(std::vector<uint8_t>& buffer, SystemManager& manager);
    // The downlink's first failure takes it down, reported once.
    void downlink_failed(const std::string& reason);

    static bool check_frame_read_cmd(uint8_t system_code, uint8_t command_code);

private:
    Binding bound_;
    Outlets out_;
    std::vector<uint8_t> datagram_;
    // Sender of the datagram most recently received, accepted or not.
    boost::asio::ip::udp::endpoint last_sender_;
    bool queue_full_reported_ = false;
    struct RefusalRun {
        bool open = false;
        std::chrono::steady_clock::time_point since{};
        uint64_t unreported = 0;
    };
    std::array<RefusalRun, UPLINK_REFUSAL_REASONS> refusals_{};

    // One whole datagram into datagram_, its sender in last_sender_; false
    // when none came within limit.
    bool receive_datagram(std::chrono::milliseconds limit, std::size_t& size);
    // The same for a datagram already waiting; false at once when none is.
    bool receive_waiting_datagram(std::size_t& size);
    void file_uplink_datagram(SystemManager& manager, std::size_t size);
    void discard_waiting_datagrams(SystemManager& manager);
    // Counts the refusal; `line` is reported when it opens a run.
    void refuse(SystemManager& manager, UplinkRefusal reason, const std::string& line);
    // The runs whose interval has passed: how many more came, or closed.
    void report_refusal_runs();
    // The command's last stage: REASON::NONE when it completed with reply.
    struct Outcome {
        REASON failure = REASON::NONE;
        std::vector<uint8_t> reply;
    };
    Outcome send_uplink_command(SystemManager& manager, const UplinkBufferElement& element, bool& forwarded);
    // True when the whole reply (or none was asked for) came; reply holds
    // what came.
    bool take_reply(SystemManager& manager, StreamLink& link, unsigned expected, std::vector<uint8_t>& reply);
    // The VERIFY report of a refused datagram (when reports are on).
    void report_refused(const uint8_t* bytes, std::size_t size, REASON reason);
    void report(const telemetry::Verify& verify);
    // False when the socket layer refused the datagram (counted, the
    // downlink then down).
    bool send_downlink(const DownlinkBufferElement& element);
};
