// The operator display's live feed over Beast WebSockets.
#include "WebSocket.h"

#include <deque>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace ground {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Runs one WebSocket session per browser and fans published samples out to the sessions subscribed
// to their point. A Client accepts the handshake, then keeps one read pending for requests and at
// most one write draining its queue; each pending operation holds a shared pointer that keeps the
// Client alive. SampleFeed owns the set of clients, and a Client removes itself from it in
// close(). Nothing here locks, so calls into the feed and the completion handlers must not run at
// the same time.
struct SampleFeed::Client : std::enable_shared_from_this<Client> {
    SampleFeed& feed;
    websocket::stream<beast::tcp_stream> socket;
    beast::flat_buffer incoming;
    WebServer::UpgradeRequest upgrade;
    std::deque<std::string> queue;
    std::set<std::string> points;
    ClientCounts counts;
    uint64_t dropped_told = 0;
    bool open = false;
    bool writing = false;
    bool closed = false;

    Client(SampleFeed& feed, asio::ip::tcp::socket tcp) : feed(feed), socket(std::move(tcp)) {
        socket.read_message_max(MESSAGE_LIMIT);
        // Beast's suggested server timeouts cover the handshake and idle connections, so a silent
        // peer does not hold a client slot forever.
        socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    }

    void start(WebServer::UpgradeRequest request) {
        // Kept until the handshake's answer is written: the accept reads it meanwhile.
        upgrade = std::move(request);
        socket.async_accept(upgrade, [self = shared_from_this()](beast::error_code code) {
            if (code) return self->close();
            self->open = true;
            self->read();
        });
    }

    void read() {
        socket.async_read(incoming, [self = shared_from_this()](beast::error_code code, std::size_t) {
            if (code) return self->close();
            self->take(beast::buffers_to_string(self->incoming.data()));
            // The buffer must be emptied before the next read, which would otherwise append its
            // message to this one.
            self->incoming.consume(self->incoming.size());
            self->read();
        });
    }

    void take(const std::string& text) {
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // so gets the same error as a wrong type.
        const auto message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object()) return push(error("expected a JSON object"), true);
        // Subscribe is handled first, so a point named in both lists ends up unsubscribed. An
        // unknown point is answered with an error and the rest of its list still counts.
        for (const char* verb : {"subscribe", "unsubscribe"}) {
            if (!message.contains(verb)) continue;
            if (!message[verb].is_array()) return push(error(std::string(verb) + " takes a list of points"), true);
            for (const auto& point : message[verb]) {
                if (!point.is_string() || !feed.known(point.get<std::string>())) {
                    push(error("no point " + point.dump()), true);
                } else if (verb[0] == 's') {
                    points.insert(point.get<std::string>());
                } else {
                    points.erase(point.get<std::string>());
                }
            }
        }
        counts.subscribed = points.size();
    }

    static std::string error(const std::string& why) {
        return nlohmann::json{{"type", "error"}, {"error", why}}.dump();
    }

    // Queues text unless the queue is full (then counts it dropped); answers
    // to the client's own requests have room of their own, bounded too.
    void push(std::string text, bool answer = false) {
        if (closed) return;
        if (queue.size() >= (answer ? 2 * QUEUE_LIMIT : QUEUE_LIMIT)) {
            ++counts.dropped;
            return;
        }
        // The note and the message both need room: at 510 queued they fill the queue to 512, at
        // 511 the note waits for a later push. The note is not counted as sent.
        if (counts.dropped != dropped_told && queue.size() + 1 < QUEUE_LIMIT) {
            dropped_told = counts.dropped;
            queue.push_back(nlohmann::json{{"type", "dropped"}, {"total", counts.dropped}}.dump());
        }
        queue.push_back(std::move(text));
        ++counts.sent;
        write();
    }

    void write() {
        // Beast allows one write at a time, so a push during a write only queues; the completion
        // handler takes up the next message.
        if (writing || !open || queue.empty()) return;
        writing = true;
        socket.text(true);
        // The buffer points into the front string, which therefore stays queued until the write
        // ends. Appending to a deque does not move its elements.
        socket.async_write(asio::buffer(queue.front()), [self = shared_from_this()](beast::error_code code, std::size_t) {
            self->writing = false;
            // Closed meanwhile, a write may still end well: nothing more goes out.
            if (code || self->closed) return self->close();
            self->queue.pop_front();
            self->write();
        });
    }

    void close() {
        if (closed) return;
        // Set before the socket is closed, so the handlers of cancelled operations that call
        // close() again return at once.
        closed = true;
        beast::error_code ignored;
        beast::get_lowest_layer(socket).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket).close();
        feed.clients_.erase(shared_from_this());
    }
};

SampleFeed::SampleFeed(std::function<bool(const std::string&)> known) : known(std::move(known)) {}

SampleFeed::~SampleFeed() { stop(); }

void SampleFeed::accept(asio::ip::tcp::socket socket, WebServer::UpgradeRequest request) {
    if (stopped || clients_.size() >= MAX_CLIENTS) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto client = std::make_shared<Client>(*this, std::move(socket));
    // Inserted before start() because close() removes the client from this set.
    clients_.insert(client);
    client->start(std::move(request));
}

void SampleFeed::publish(const nlohmann::json& message) {
    const std::string point = message.value("point", "");
    std::string text;
    for (const auto& client : clients_) {
        if (!client->points.count(point)) continue;
        // The text is built once, for the first subscriber found, and not at all when there is
        // none.
        if (text.empty()) {
            nlohmann::json typed = message;
            typed["type"] = "sample";
            text = typed.dump();
        }
        client->push(text);
    }
}

bool SampleFeed::wants(const std::string& point) const {
    for (const auto& client : clients_) {
        if (client->points.count(point)) return true;
    }
    return false;
}

void SampleFeed::stop() {
    stopped = true;
    // A copy, because each close() erases its client from clients_ during the loop.
    const auto clients = clients_;
    for (const auto& client : clients) client->close();
}

std::vector<SampleFeed::ClientCounts> SampleFeed::clients() const {
    std::vector<ClientCounts> counts;
    for (const auto& client : clients_) counts.push_back(client->counts);
    return counts;
}

}  // namespace ground
