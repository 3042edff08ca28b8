// The quick-look page's HTTP server, on the ground station's own event
// context (one thread, like everything else in the station). It serves
// only the address it is given, and only these requests:
//
//   GET  /, /index.html, /app.js, /style.css   the page, from the web directory
//   GET  /chart.js                             the system's Chart.js (libjs-chart.js)
//   GET  /status.json                          live counts, rates and errors
//   GET  /housekeeping.json?after=SEQ          housekeeping raw counts after SEQ
//   GET  /commands.json                        the command tables
//   POST /command                              {"system": S, "command": NAME[, "confirm": true]} as JSON
//   and the JSON routes added with add_get / add_post (the telemetry's),
//   the file trees added with add_files, the WebSocket paths added with add_upgrade
//
// Everything else is refused with a 4xx status: other methods (405), other
// paths (404), a Host header that is not the served address (421: a page of
// another site reaching loopback through its own name), a POST from another
// origin or not JSON (403, 415), headers over HEADER_LIMIT (431) or a body
// over BODY_LIMIT (413), a malformed request (400). One request per
// connection; a connection gets REQUEST_SECONDS to send its request, and at
// most MAX_CONNECTIONS are served at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "WebData.h"

namespace ground {

struct WebOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    std::string web_dir;
    std::string chart_js;
};

// "127.0.0.1:8080" or "8080" (loopback); false for anything else.
bool parse_http_address(const std::string& text, std::string& address, uint16_t& port);

class WebServer {
public:
    static constexpr std::size_t HEADER_LIMIT = 8192;
    static constexpr std::size_t BODY_LIMIT = 1024;
    static constexpr int REQUEST_SECONDS = 10;
    static constexpr std::size_t MAX_CONNECTIONS = 16;

    // Sends "SYSTEM COMMAND" the way the control socket does; its answer text.
    using CommandSender = std::function<std::string(const std::string& text)>;
    // The station's live state for the status page.
    using StatusSource = std::function<nlohmann::json()>;

    WebServer(boost::asio::io_context& context, WebOptions options, WebData& data, StatusSource status,
              CommandSender send);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // A JSON route's answer: its status (200, or a 4xx with {"error": TEXT}) and body.
    struct JsonAnswer {
        unsigned status = 200;
        nlohmann::json body;
    };
    // GET path: handler given the query string (after '?', "" for none).
    using GetRoute = std::function<JsonAnswer(const std::string& query)>;
    // POST path: handler given the parsed JSON body, after the checks every
    // POST gets (same origin, application/json, a JSON object).
    using PostRoute = std::function<JsonAnswer(const nlohmann::json& body)>;
    void add_get(const std::string& path, GetRoute route);
    void add_post(const std::string& path, PostRoute route);

    // A file's answer: status, content type, body, and the page's own
    // Content-Security-Policy ("" keeps the quick-look page's).
    struct FileAnswer {
        unsigned status = 200;
        std::string content_type;
        std::string body;
        std::string policy;
    };
    // GET under prefix (ending in '/'): handler given the path after it.
    using FileRoute = std::function<FileAnswer(const std::string& rest)>;
    void add_files(const std::string& prefix, FileRoute route);
    // A WebSocket upgrade of path, after the Host and same-origin checks:
    // the connection is handed over with its request.
    using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
    using UpgradeRoute = std::function<void(boost::asio::ip::tcp::socket socket, UpgradeRequest request)>;
    void add_upgrade(const std::string& path, UpgradeRoute route);

    // Loads the page's files and binds; false with *error.
    bool open(std::string* error);
    void start();
    void stop();
    // False when the system's Chart.js was not found: the page then shows no plots.
    bool chart_js_found() const;
    // "http://ADDRESS:PORT/", with the port bound.
    std::string url() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace ground
