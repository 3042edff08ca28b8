// The operator display's live feed: a WebSocket per browser on which it
// subscribes to points and receives each of their samples as decoded.
//
// Client to server, one JSON text message each:
//   {"subscribe": ["housekeeping.rtd1.t0", ...]}    points of the object tree
//   {"unsubscribe": [...]}
// Server to client:
//   {"type": "sample", "point", "utc" (ms), "raw", "value", "state"}
//   {"type": "dropped", "total": N}    after samples were dropped for this client
//   {"type": "error", "error": TEXT}   an unknown point or a malformed message
//
// A slow browser never slows the station: publishing only queues the
// message, and each client's queue holds at most QUEUE_LIMIT messages; what
// would pass that is dropped and counted for that client alone, and the
// client is told the total once its queue has room again. Incoming messages
// are bounded by MESSAGE_LIMIT, clients by MAX_CLIENTS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "Web.h"

namespace ground {

class SampleFeed {
public:
    static constexpr std::size_t QUEUE_LIMIT = 512;
    static constexpr std::size_t MESSAGE_LIMIT = 64 * 1024;
    static constexpr std::size_t MAX_CLIENTS = 16;

    struct ClientCounts {
        uint64_t sent = 0;  // messages queued for it
        uint64_t dropped = 0;
        std::size_t subscribed = 0;
    };

    // known: whether a point may be subscribed to.
    explicit SampleFeed(std::function<bool(const std::string&)> known);
    ~SampleFeed();
    SampleFeed(const SampleFeed&) = delete;
    SampleFeed& operator=(const SampleFeed&) = delete;

    // Takes over an upgraded connection (WebServer::add_upgrade).
    void accept(boost::asio::ip::tcp::socket socket, WebServer::UpgradeRequest request);
    // Queues message (a sample_json object) for every subscriber of its "point".
    void publish(const nlohmann::json& message);
    // Whether any client subscribed to point: a sample nobody asked for is
    // not worth building (the downlink may carry hundreds of thousands a second).
    bool wants(const std::string& point) const;
    // Closes every client.
    void stop();
    std::vector<ClientCounts> clients() const;

    struct Client;

private:
    std::function<bool(const std::string&)> known;
    std::set<std::shared_ptr<Client>> clients_;
    bool stopped = false;
};

}  // namespace ground
