// The quick-look page's HTTP server: accepting, bounded request reading,
// routing and the refusals.
#include "Web.h"

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace ground {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One row of the page's table: the path a browser asks for, the file's name below web_dir, and the
// type it is sent with.
struct PageFile {
    const char* path;
    const char* file;
    const char* content_type;
};

// open() loads exactly these files, and handle_get() then answers from memory by exact path. A new
// page file needs a row here, or its path ends in a 404. The index page has two rows because both
// of its paths are served.
constexpr PageFile PAGE_FILES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

// Gives nothing only when the file cannot be opened; an empty file gives an empty string. Binary
// mode keeps the bytes as they are on disk.
std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every HTTP answer is built here, so the headers below apply to pages, JSON and refusals alike.
// Only the Content-Security-Policy is replaced afterwards, for file routes that bring their own.
Response make_response(http::status status, const std::string& content_type, std::string body, unsigned version) {
    Response response{status, version};
    response.set(http::field::server, "ground");
    response.set(http::field::content_type, content_type);
    // Keeps browsers from showing stored counts as if they were live.
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    // The page loads nothing from anywhere but this server.
    response.set("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    // One request per connection: this announces the close that Session::answer() performs after
    // writing.
    response.keep_alive(false);
    response.body() = std::move(body);
    // Computes Content-Length from the body, so it has to come after the body is set.
    response.prepare_payload();
    return response;
}

Response json_response(http::status status, const nlohmann::json& body, unsigned version) {
    return make_response(status, "application/json", body.dump(), version);
}

// The common shape of an error: {"ok": false, "error": why}. The default version 11 means
// HTTP/1.1, used where reading failed and there is no complete request to take the version from.
Response refusal(http::status status, const std::string& why, unsigned version = 11) {
    return json_response(status, {{"ok", false}, {"error", why}}, version);
}

}  // namespace

// The last colon separates host and port; without one the whole text is the port and the host is
// loopback. Host names and IPv6 addresses fail, since only a dotted IPv4 address is parsed.
// address and port are written only on success.
bool parse_http_address(const std::string& text, std::string& address, uint16_t& port) {
    const auto colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string number = colon == std::string::npos ? text : text.substr(colon + 1);
    // At most five digits reach stoul(), so it cannot throw. "99999" passes here and is turned
    // away by the 65535 check below; "0" is accepted and means any free port.
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(number);
    boost::system::error_code code;
    const auto parsed = asio::ip::make_address_v4(host, code);
    if (code || value > 65535) return false;
    address = parsed.to_string();
    port = static_cast<uint16_t>(value);
    return true;
}

// State shared by the server and its sessions. There are no locks: handlers run on the one thread
// of the event context, and code that calls in from another thread would need its own
// synchronisation.
struct WebServer::Impl {
    struct Session;

    asio::io_context& context;
    WebOptions options;
    // Held by reference, like context, so both must outlive the server.
    WebData& data;
    StatusSource status;
    CommandSender send;
    tcp::acceptor acceptor;
    asio::steady_timer sampler;
    std::map<std::string, std::pair<std::string, std::string>> files;  // path -> content type, body
    std::optional<std::string> chart_js;
    std::set<std::string> hosts;  // Host header values that name this server
    // Owns the open connections and, by its size, counts them against MAX_CONNECTIONS. Pending
    // reads and writes hold a session as well, so erasing it here does not destroy it in the
    // middle of an operation.
    std::set<std::shared_ptr<Session>> sessions;
    std::map<std::string, GetRoute> get_routes;
    std::map<std::string, PostRoute> post_routes;
    std::map<std::string, FileRoute> file_routes;
    std::map<std::string, UpgradeRoute> upgrade_routes;
    // Makes stop() act once and ends the accept loop.
    bool stopped = false;

    Impl(asio::io_context& context, WebOptions options, WebData& data, StatusSource status, CommandSender send)
        : context(context),
          options(std::move(options)),
          data(data),
          status(std::move(status)),
          send(std::move(send)),
          acceptor(context),
          sampler(context) {}

    void accept();
    void sample();
    Response handle(const Request& request);
    Response handle_get(const Request& request, const std::string& path, const std::string& query);
    Response handle_command(const Request& request);
    // The checks of every POST; a refusal, or nothing and the body in *body.
    std::optional<Response> refuse_post(const Request& request, nlohmann::json* body);
    // A refusal unless the Origin header is absent or names this server.
    std::optional<Response> refuse_origin(const Request& request);
    // The route that takes over this connection, when it asks for one.
    const UpgradeRoute* upgrade(const Request& request);
    Response answer_json(const JsonAnswer& answer, unsigned version);
};

// One connection from accept to close. start() reads a request, on_read() refuses it, hands it
// over or has it handled, answer() writes the response and close() ends the connection. Each
// asynchronous step captures a shared pointer to the session, which keeps the stream, buffer and
// response alive until its handler has run.
struct WebServer::Impl::Session : std::enable_shared_from_this<Session> {
    Impl& server;
    beast::tcp_stream stream;
    // Capped at 8192 + 1024 = 9216 bytes, enough for the largest headers and body the parser
    // accepts.
    beast::flat_buffer buffer{HEADER_LIMIT + BODY_LIMIT};
    http::request_parser<http::string_body> parser;
    Response response;

    Session(Impl& server, tcp::socket socket) : server(server), stream(std::move(socket)) {
        // The limits must be set before reading starts; crossing one ends the read with the error
        // that on_read() turns into a 431 or 413.
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(BODY_LIMIT);
    }

    void start() {
        // One deadline for the whole request, headers and body together, so a slow sender cannot
        // extend it by sending a little at a time.
        stream.expires_after(std::chrono::seconds(REQUEST_SECONDS));
        http::async_read(stream, buffer, parser, [self = shared_from_this()](beast::error_code code, std::size_t) {
            self->on_read(code);
        });
    }

    // The specific errors come first, because the general test further down would report each of
    // them as a malformed request.
    void on_read(beast::error_code code) {
        if (code == http::error::header_limit) return answer(refusal(http::status::request_header_fields_too_large, "headers too large"));
        if (code == http::error::body_limit) return answer(refusal(http::status::payload_too_large, "body too large"));
        // Nobody is waiting for an answer in these cases: the time ran out, the peer closed
        // without a request, or close() cancelled the read during stop().
        if (code == beast::error::timeout || code == http::error::end_of_stream || code == asio::error::operation_aborted) {
            return close();
        }
        if (code) return answer(refusal(http::status::bad_request, "malformed request: " + code.message()));
        if (const UpgradeRoute* route = server.upgrade(parser.get())) {
            // A page of another site may open a WebSocket to loopback; its browser names its origin.
            if (auto refused = server.refuse_origin(parser.get())) return answer(std::move(*refused));
            // The WebSocket owns the connection from here on, with no HTTP time limit.
            stream.expires_never();
            // Holds the session while it leaves the set, since its stream and parser are still
            // needed for the hand-over. From then on the connection no longer counts against
            // MAX_CONNECTIONS, and stop() does not close it; both are up to the route's handler.
            auto self = shared_from_this();
            server.sessions.erase(self);
            (*route)(stream.release_socket(), parser.release());
            // No close() here: the socket now belongs to the route.
            return;
        }
        answer(server.handle(parser.get()));
    }

    void answer(Response made) {
        // Kept in the member because async_write() works on a reference; a local response would be
        // gone before the write finished.
        response = std::move(made);
        // Writing gets a fresh deadline, so time spent reading is not taken from it.
        stream.expires_after(std::chrono::seconds(REQUEST_SECONDS));
        // The connection is closed whether or not the write succeeded; there is no retry.
        http::async_write(stream, response, [self = shared_from_this()](beast::error_code, std::size_t) {
            self->close();
        });
    }

    // May run twice for a session, for example from stop() and again when the cancelled read
    // reports back. Socket errors are ignored, and the second erase finds nothing.
    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
        server.sessions.erase(shared_from_this());
    }
};

WebServer::WebServer(asio::io_context& context, WebOptions options, WebData& data, StatusSource status,
                     CommandSender send)
    : impl(std::make_unique<Impl>(context, std::move(options), data, std::move(status), std::move(send))) {}

// stop() does nothing the second time, so an explicit call before destruction is fine.
WebServer::~WebServer() { stop(); }

// Must succeed before start(). The page's files are loaded once, so a change on disk shows only
// after another open(). A missing page file is an error, while a missing Chart.js is not.
bool WebServer::open(std::string* error) {
    for (const PageFile& page : PAGE_FILES) {
        const std::string path = impl->options.web_dir + "/" + page.file;
        const auto body = read_whole(path);
        if (!body) {
            if (error) *error = "cannot read the page's file " + path;
            return false;
        }
        impl->files[page.path] = {page.content_type, *body};
    }
    // Without the library the page still shows its counts; it says that plots need it.
    impl->chart_js = read_whole(impl->options.chart_js);

    boost::system::error_code code;
    const tcp::endpoint endpoint(asio::ip::make_address(impl->options.address, code), impl->options.port);
    // Each step runs only if the ones before it succeeded, so code still holds the first failure
    // when it is reported below.
    if (!code) impl->acceptor.open(endpoint.protocol(), code);
    // Set before bind(), where it takes effect: it lets a restarted station take the port again
    // while old connections are still winding down.
    if (!code) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), code);
    if (!code) impl->acceptor.bind(endpoint, code);
    if (!code) impl->acceptor.listen(static_cast<int>(MAX_CONNECTIONS), code);
    if (code) {
        if (error) *error = "cannot serve http on " + impl->options.address + ":" + std::to_string(impl->options.port) +
                            ": " + code.message();
        return false;
    }
    // Asked from the socket, because with port 0 the system has just chosen one. The accepted Host
    // values must carry that real port.
    const std::string port = std::to_string(impl->acceptor.local_endpoint().port());
    impl->hosts = {impl->options.address + ":" + port};
    if (asio::ip::make_address(impl->options.address).is_loopback()) impl->hosts.insert("localhost:" + port);
    return true;
}

bool WebServer::chart_js_found() const { return impl->chart_js.has_value(); }

// Before a successful open() there is no endpoint to ask, and the port reads 0.
std::string WebServer::url() const {
    boost::system::error_code code;
    const auto endpoint = impl->acceptor.local_endpoint(code);
    return "http://" + impl->options.address + ":" + std::to_string(code ? 0 : endpoint.port()) + "/";
}

// Arms both loops and returns at once; requests are served when the context runs. The first sample
// is taken immediately.
void WebServer::start() {
    impl->accept();
    impl->sample();
}

// Cancels what keeps the server's loops going: the pending accept, the one-second timer and the
// open sessions.
void WebServer::stop() {
    if (impl->stopped) return;
    impl->stopped = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->sampler.cancel();
    // Open connections would keep the event loop running until their time ran out.
    const auto sessions = impl->sessions;
    // Walks a copy, because close() erases the session from the original set and would invalidate
    // the iteration.
    for (const auto& session : sessions) session->close();
}

// One accept is pending at a time, and its handler starts the next.
void WebServer::Impl::accept() {
    acceptor.async_accept([this](boost::system::error_code code, tcp::socket socket) {
        // Closing the acceptor aborts the pending accept. The flag covers a connection that had
        // already been accepted when stop() ran, whose handler arrives without an error.
        if (code == asio::error::operation_aborted || stopped) return;
        if (!code) {
            if (sessions.size() >= MAX_CONNECTIONS) {
                // Too many at once: this one is dropped unanswered, the others go on.
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                auto session = std::make_shared<Session>(*this, std::move(socket));
                // Inserted before start(), so the session counts against the limit and can be
                // closed by stop() from its first read on.
                sessions.insert(session);
                session->start();
            }
        }
        // Reached after errors and dropped connections too; one failed accept does not end the
        // loop.
        accept();
    });
}

void WebServer::Impl::sample() {
    data.sample_counts(std::chrono::steady_clock::now());
    sampler.expires_after(std::chrono::seconds(1));
    // Cancelling the timer in stop() delivers an error code, which ends the chain.
    sampler.async_wait([this](const boost::system::error_code& code) {
        if (!code) sample();
    });
}

// Checks run from general to specific: Host, then method by path, then body or route. POST paths
// are settled first, so whatever remains must be a GET.
Response WebServer::Impl::handle(const Request& request) {
    const unsigned version = request.version();
    // The whole header value must match, port included, before the path is even looked at.
    if (!hosts.count(std::string(request[http::field::host]))) {
        return refusal(http::status::misdirected_request, "this server answers only to " + *hosts.begin(), version);
    }
    const std::string target(request.target());
    const auto question = target.find('?');
    // Without a question mark the position is npos and substr() returns the whole target.
    // "/housekeeping.json?after=42" splits into "/housekeeping.json" and "after=42".
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    const auto post = post_routes.find(path);
    // A known POST path asked for with another method gets a 405 that names the allowed one, not a
    // 404. The built-in /command wins over a route added under that path.
    if (path == "/command" || post != post_routes.end()) {
        if (request.method() != http::verb::post) {
            Response refused = refusal(http::status::method_not_allowed, "POST only", version);
            refused.set(http::field::allow, "POST");
            return refused;
        }
        if (path == "/command") return handle_command(request);
        nlohmann::json body;
        if (auto refused = refuse_post(request, &body)) return std::move(*refused);
        return answer_json(post->second(body), version);
    }
    if (request.method() != http::verb::get) {
        Response refused = refusal(http::status::method_not_allowed, "GET only", version);
        refused.set(http::field::allow, "GET");
        return refused;
    }
    if (!request.body().empty()) return refusal(http::status::bad_request, "a GET has no body", version);
    return handle_get(request, path, query);
}

// The order decides when paths overlap: page files, /chart.js and /status.json come before added
// routes, while an added GET route takes precedence over /commands.json, the file trees and
// /housekeeping.json.
Response WebServer::Impl::handle_get(const Request& request, const std::string& path, const std::string& query) {
    const unsigned version = request.version();
    const auto file = files.find(path);
    if (file != files.end()) return make_response(http::status::ok, file->second.first, file->second.second, version);
    if (path == "/chart.js") {
        if (!chart_js) return refusal(http::status::not_found, "Chart.js is not installed (libjs-chart.js)", version);
        return make_response(http::status::ok, "text/javascript; charset=utf-8", *chart_js, version);
    }
    if (path == "/status.json") return json_response(http::status::ok, status(), version);
    if (const auto route = get_routes.find(path); route != get_routes.end()) {
        return answer_json(route->second(query), version);
    }
    if (path == "/commands.json") return json_response(http::status::ok, data.command_tables(), version);
    // Prefixes are tried in sorted order and the first match answers. A shorter prefix sorts
    // before a longer one that begins with it, so "/a/" would also take the requests meant for
    // "/a/b/". The handler gets the rest of the path exactly as received, with nothing decoded.
    for (const auto& [prefix, route] : file_routes) {
        if (path.rfind(prefix, 0) != 0) continue;
        FileAnswer answer = route(path.substr(prefix.size()));
        Response response = make_response(static_cast<http::status>(answer.status), answer.content_type,
                                          std::move(answer.body), version);
        // set() replaces the policy that make_response() put in; it does not add a second one.
        if (!answer.policy.empty()) response.set("Content-Security-Policy", answer.policy);
        return response;
    }
    if (path == "/housekeeping.json") {
        // Without a query the answer starts from sequence 0.
        uint64_t after = 0;
        if (!query.empty()) {
            const std::string digits = query.rfind("after=", 0) == 0 ? query.substr(6) : "";
            // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so
            // stoull() cannot throw. Anything but digits after "after=", a further parameter
            // included, gives a 400.
            if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
                return refusal(http::status::bad_request, "expected ?after=SEQ", version);
            }
            after = std::stoull(digits);
        }
        return json_response(http::status::ok, data.housekeeping_since(after), version);
    }
    return refusal(http::status::not_found, "no such page", version);
}

// As with the other add functions, a second handler for the same path replaces the first.
void WebServer::add_get(const std::string& path, GetRoute route) { impl->get_routes[path] = std::move(route); }

void WebServer::add_post(const std::string& path, PostRoute route) { impl->post_routes[path] = std::move(route); }

void WebServer::add_files(const std::string& prefix, FileRoute route) { impl->file_routes[prefix] = std::move(route); }

void WebServer::add_upgrade(const std::string& path, UpgradeRoute route) {
    impl->upgrade_routes[path] = std::move(route);
}

// A null result sends the request on to handle(), which answers a wrong Host with 421 and an
// unknown path with 404. The complete target is looked up, so a path followed by a query string
// does not match. The pointer refers to the map's own entry.
const WebServer::UpgradeRoute* WebServer::Impl::upgrade(const Request& request) {
    if (!beast::websocket::is_upgrade(request) || !hosts.count(std::string(request[http::field::host]))) return nullptr;
    const auto route = upgrade_routes.find(std::string(request.target()));
    return route == upgrade_routes.end() ? nullptr : &route->second;
}

// Statuses from 400 up are reshaped into the refusal format. A string body becomes the error text
// without JSON quotes, and any other body is written out as JSON text; lower statuses send the
// body unchanged.
Response WebServer::Impl::answer_json(const JsonAnswer& answer, unsigned version) {
    if (answer.status >= 400) {
        const std::string text = answer.body.is_string() ? answer.body.get<std::string>() : answer.body.dump();
        return refusal(static_cast<http::status>(answer.status), text, version);
    }
    return json_response(static_cast<http::status>(answer.status), answer.body, version);
}

std::optional<Response> WebServer::Impl::refuse_post(const Request& request, nlohmann::json* body) {
    const unsigned version = request.version();
    // A form of another site may post to loopback, but it cannot send JSON
    // without asking first (which is refused) and its browser names its origin.
    if (auto refused = refuse_origin(request)) return refused;
    // Matches the beginning only, so "application/json; charset=utf-8" passes as well.
    if (std::string(request[http::field::content_type]).rfind("application/json", 0) != 0) {
        return refusal(http::status::unsupported_media_type, "expected application/json", version);
    }
    *body = nlohmann::json::parse(request.body(), nullptr, false);
    // Parsing runs with exceptions off, and malformed text yields a discarded value. That is not
    // an object, so bad JSON and a JSON array or number end in the same 400.
    if (!body->is_object()) return refusal(http::status::bad_request, "expected a JSON object", version);
    return std::nullopt;
}

std::optional<Response> WebServer::Impl::refuse_origin(const Request& request) {
    const auto origin = request.find(http::field::origin);
    const std::string scheme = "http://";
    const std::string origin_text = origin == request.end() ? "" : std::string(origin->value());
    if (origin != request.end() &&
        (origin_text.rfind(scheme, 0) != 0 || !hosts.count(origin_text.substr(scheme.size())))) {
        return refusal(http::status::forbidden, "requests are taken only from this server's own page",
                       request.version());
    }
    return std::nullopt;
}

// Goes from the form of the request to its meaning: the POST checks, the two names, the tables,
// the confirmation, and only then the sending.
Response WebServer::Impl::handle_command(const Request& request) {
    const unsigned version = request.version();
    nlohmann::json body;
    if (auto refused = refuse_post(request, &body)) return std::move(*refused);
    // contains() is tested before each operator[], which on this non-const object would insert a
    // missing key as null.
    if (!body.contains("system") || !body["system"].is_string() || !body.contains("command") ||
        !body["command"].is_string()) {
        return refusal(http::status::bad_request, "expected {\"system\": NAME, \"command\": NAME}", version);
    }
    const std::string system = body["system"];
    const std::string command = body["command"];
    // The names are joined into one command text below, so only names found in the tables get that
    // far.
    if (!data.in_tables(system, command)) {
        return refusal(http::status::bad_request, "no command named \"" + command + "\" in the tables of " + system,
                       version);
    }
    // Only the JSON value true confirms; the string "true" or the number 1 does not.
    const bool confirmed = body.contains("confirm") && body["confirm"] == true;
    if (data.hazardous(system, command) && !confirmed) {
        return refusal(http::status::conflict, "\"" + command + "\" of " + system +
                                                   " is hazardous: confirm it (\"confirm\": true)", version);
    }
    // A confirmed command is sent as "--confirm SYSTEM COMMAND", whether or not it is hazardous.
    const std::string answer = send(std::string(confirmed ? "--confirm " : "") + system + " " + command);
    // An answer that does not begin with "ok" becomes a 502. Its leading "error ", six characters,
    // is cut because the refusal already has an error field.
    if (answer.rfind("ok", 0) != 0) {
        return refusal(http::status::bad_gateway, answer.rfind("error ", 0) == 0 ? answer.substr(6) : answer, version);
    }
    return json_response(http::status::ok, {{"ok", true}, {"answer", answer}}, version);
}

}  // namespace ground
