// Sends answers on a stream in the order they were made, each after its
// own delay, one at a time, while reading goes on.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio.hpp>

namespace sim {

template <typename Stream>
class AnswerQueue {
public:
    AnswerQueue(Stream& stream, boost::asio::io_context& io) : stream(stream), timer(io) {}

    // on_done runs once the bytes are sent (none: at their turn).
    void push(std::vector<uint8_t> bytes, int delay_ms, std::function<void()> on_done = {}) {
        queue.push_back({std::move(bytes), delay_ms, std::move(on_done)});
        if (!busy) next();
    }
    // Called when a send fails; the answers still queued are dropped.
    std::function<void(const boost::system::error_code&)> on_error;
    bool idle() const { return !busy; }
    void cancel() {
        queue.clear();
        timer.cancel();
    }

private:
    struct Item {
        std::vector<uint8_t> bytes;
        int delay_ms;
        std::function<void()> on_done;
    };
    Stream& stream;
    boost::asio::steady_timer timer;
    std::deque<Item> queue;
    bool busy = false;
    Item current;

    void next() {
        if (queue.empty()) {
            busy = false;
            return;
        }
        busy = true;
        current = std::move(queue.front());
        queue.pop_front();
        if (current.delay_ms <= 0) return send();
        timer.expires_after(std::chrono::milliseconds(current.delay_ms));
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) {
                busy = false;
                return;
            }
            send();
        });
    }

    void send() {
        if (current.bytes.empty()) return finish();
        boost::asio::async_write(stream, boost::asio::buffer(current.bytes),
                                 [this](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) {
                                         busy = false;
                                         queue.clear();
                                         if (on_error) on_error(ec);
                                         return;
                                     }
                                     finish();
                                 });
    }

    void finish() {
        if (current.on_done) current.on_done();
        next();
    }
};

}  // namespace sim
