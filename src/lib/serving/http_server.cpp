/*
 * libmicrohttpd calls handle several times for one request: with the headers, then with pieces of
 * the body, then with none left, when the answer is due. A Request kept in the connection's state
 * carries route, body and answer between these calls. A prediction is scored on the event loop's
 * thread if its body is small and no hand-over is due; otherwise the connection is suspended, a
 * pool job fills in the answer and resumes it, and handle runs again to send it. The loop and
 * scoring threads share the session, the model and the atomic counters.
 */
#ifdef MIVELA_NATIVE_SERVER

#include "lib/serving/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>

#include "lib/loading/runtime_session.h"

namespace mivela {

// One request, from its headers to its answer; freed when libmicrohttpd is done with it.
struct HttpServer::Request {
    enum class Route { predict, health, inputs, wrong_method, nowhere };
    Route route = Route::nowhere;
    // Taken when the headers are in, so the time spent reading the body and waiting for a thread
    // counts towards the model's time limit.
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
    std::string body;
    bool submitted = false;
    bool answered = false;  // `answer` is there to send
    Answer answer;
};

namespace {

using Request = HttpServer::Request;

constexpr const char* json_type = "application/json";
constexpr std::size_t large_body = 1 << 18;

// A body this small, of a model whose runs have been quick, is scored on the event loop's own
// thread, which saves it the hand-over to a scoring thread and back (about a third of a
// single-row request). The run is cut after a while, and then made again on a scoring thread,
// so that no long run holds the loop and its other connections.
constexpr std::size_t inline_bytes = 1 << 16;
constexpr auto inline_cut = std::chrono::milliseconds(5);
// The body whose run was cut goes to the pool and sets the count to 64; the next 64 bodies follow
// it there, each lowering the count by one, and then a small body is tried on the loop again.
constexpr int handovers_after_cut = 64;

// The event loop thread's parser and watch, made on its first body.
struct InlineScorer {
    const void* server = nullptr;
    simdjson::dom::parser parser;
    RunWatch* watch = nullptr;
};

// JSON only, as application/json or a type ending in +json (R/serve-body.R says why), by the
// httpuv engine's own pattern.
bool json_content_type(const char* type) {
    // Static, so the pattern is compiled once. After json only spaces and then a semicolon or the
    // end may follow: "application/json; charset=utf-8" and "application/problem+json" pass,
    // "application/jsonp" and "text/json" do not.
    static const std::regex pattern("^application/([a-z0-9.-]+\\+)?json\\s*(;|$)", std::regex::ECMAScript | std::regex::icase);
    return type != nullptr && std::regex_search(type, pattern);
}

// R's encodeString(type, quote = "'") of a printable header.
std::string quoted_type(const char* type) {
    std::string text = "'";
    for (const char* c = type; *c; ++c) {
        if (*c == '\'' || *c == '\\') text += '\\';
        text += *c;
    }
    return text + "'";
}

std::string bytes_text(double bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", bytes);
    return buffer;
}

// The refusal of a request's headers, or nothing.
std::optional<Refusal> header_refusal(MHD_Connection* connection, const ServedModel& model) {
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const char* encoding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    if (length != nullptr && *length) {
        char* end = nullptr;
        double bytes = std::strtod(length, &end);
        // The whole text must be a number: "12a" leaves end at the a, and the comparison is
        // negated so that nan is refused as well as -1.
        if (end == length || *end != '\0' || !(bytes >= 0)) return input_refusal("The request's Content-Length is not a number of bytes.");
        if (bytes > static_cast<double>(model.max_bytes)) {
            return Refusal(413, "mivela_body_too_large_error", "The body has " + bytes_text(bytes) + " bytes; this API takes at most " +
                                                                    bytes_text(static_cast<double>(model.max_bytes)) + ".");
        }
    } else if (encoding != nullptr && *encoding) {
        return Refusal(411, "mivela_length_required_error", "The request has no Content-Length: this API takes bodies of a stated size only.");
    }
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!json_content_type(type)) {
        return Refusal(415, "mivela_content_type_error",
                       "The body must be sent as JSON (Content-Type: application/json); it was sent as " +
                           (type != nullptr && *type ? quoted_type(type) : std::string("no type")) + ".");
    }
    return std::nullopt;
}

}  // namespace

struct HttpServer::Callbacks {
    static MHD_Result send(HttpServer& server, MHD_Connection* connection, const Answer& answer) {
        // Copied, because the caller's answer may be a temporary that is gone before the bytes are
        // sent.
        MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                                 MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, json_type);
        MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        MHD_destroy_response(response);
        server.requests_.fetch_add(1, std::memory_order_relaxed);
        // Only the status is known here, and /health answers 200 too, so scored_ is raised by
        // handle instead.
        if (answer.status >= 500) server.failed_.fetch_add(1, std::memory_order_relaxed);
        else if (answer.status >= 400) server.refused_.fetch_add(1, std::memory_order_relaxed);
        return queued;
    }

    static MHD_Result handle(void* closure, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* upload, size_t* upload_size, void** state) {
        HttpServer& server = *static_cast<HttpServer*>(closure);
        const ServedModel& model = server.model_;
        auto* request = static_cast<Request*>(*state);
        // The first call brings the headers only: it picks the route and returns, and the answer
        // waits for a later call unless the headers are refused.
        if (request == nullptr) {
            request = new (std::nothrow) Request();
            if (request == nullptr) return MHD_NO;
            *state = request;
            const bool post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
            const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
            if (std::strcmp(url, "/predict") == 0) {
                request->route = post ? Request::Route::predict : Request::Route::wrong_method;
            } else if (std::strcmp(url, "/health") == 0 || std::strcmp(url, "/inputs") == 0) {
                // One of the two paths has matched, so the first letter is enough to tell them
                // apart; a third path here would need a full comparison.
                request->route = !get ? Request::Route::wrong_method
                                      : url[1] == 'h' ? Request::Route::health : Request::Route::inputs;
            }
            if (request->route == Request::Route::predict) {
                // Refused from its headers: the answer goes now, and the body is never read.
                if (std::optional<Refusal> refusal = header_refusal(connection, model)) return send(server, connection, refusal_answer(*refusal));
                const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
                // header_refusal has bounded this number by max_bytes, so the cast fits and the
                // reservation asks for no more than the limit plus the padding.
                std::size_t expected = length != nullptr ? static_cast<std::size_t>(std::strtod(length, nullptr)) : 0;
                request->body.reserve(expected + simdjson::SIMDJSON_PADDING);
            }
            return MHD_YES;
        }
        if (*upload_size != 0) {
            // Setting upload_size to zero reports the piece as consumed. On other routes the bytes
            // are dropped, and the answer follows when the body has ended.
            if (request->route == Request::Route::predict) {
                if (request->body.size() + *upload_size > model.max_bytes) {
                    *upload_size = 0;
                    return send(server, connection, refusal_answer(Refusal(413, "mivela_body_too_large_error",
                        "The body has more than " + bytes_text(static_cast<double>(model.max_bytes)) + " bytes; this API takes at most " +
                            bytes_text(static_cast<double>(model.max_bytes)) + ".")));
                }
                request->body.append(upload, *upload_size);
            }
            *upload_size = 0;
            return MHD_YES;
        }
        switch (request->route) {
            case Request::Route::health: return send(server, connection, Answer{200, "{\"status\":\"ok\"}"});
            case Request::Route::inputs: return send(server, connection, Answer{200, model.inputs_json});
            case Request::Route::wrong_method: return send(server, connection, Answer{405, "{\"error\":\"405 - Method Not Allowed\"}"});
            case Request::Route::nowhere: return send(server, connection, Answer{404, "{\"error\":\"404 - Resource Not Found\"}"});
            case Request::Route::predict: break;
        }
        if (request->answered) {
            if (request->answer.status == 200) server.scored_.fetch_add(1, std::memory_order_relaxed);
            return send(server, connection, request->answer);
        }
        if (request->submitted) return MHD_YES;
        // simdjson may read past the end of the text, so the padding must be allocated behind the
        // body, even if appending used up what was reserved from the headers.
        request->body.reserve(request->body.size() + simdjson::SIMDJSON_PADDING);
        // The count is compared with <= 0 because two loop threads that both read 1 can both
        // subtract and leave -1.
        if (request->body.size() <= inline_bytes && server.handovers_due_.load(std::memory_order_relaxed) <= 0) {
            thread_local InlineScorer local;
            // A loop thread keeps its parser and watch between requests; the watch comes from the
            // server's pool, so another server needs another one.
            if (local.server != &server) {
                local.server = &server;
                local.watch = &server.pool_.extra_watch();
            }
            Answer answer = score_body(local.parser, request->body, *server.session_, model, request->arrived, *local.watch,
                                       std::chrono::steady_clock::now() + inline_cut);
            // Status 0 is no HTTP status: score_body returns it when the run was cut, and the
            // body, still whole, goes on to the pool.
            if (answer.status != 0) {
                if (answer.status == 200) server.scored_.fetch_add(1, std::memory_order_relaxed);
                return send(server, connection, answer);
            }
            server.handovers_due_.store(handovers_after_cut, std::memory_order_relaxed);
        } else if (server.handovers_due_.load(std::memory_order_relaxed) > 0) {
            server.handovers_due_.fetch_sub(1, std::memory_order_relaxed);
        }
        request->submitted = true;
        // Suspended before the job is submitted: a fast job could otherwise resume the connection
        // first, and the later suspension would leave it waiting for good.
        MHD_suspend_connection(connection);
        // The job holds bare pointers: a suspended connection is not completed, which keeps the
        // request alive until the resume.
        const bool queued = server.pool_.submit([&server, request, connection](simdjson::dom::parser* parser, RunWatch* watch) {
            // Whatever happens, the connection is resumed with an answer.
            try {
                request->answer = parser == nullptr ? stopping_answer()
                                                    : score_body(*parser, request->body, *server.session_, server.model_, request->arrived, *watch);
            } catch (...) {  // out of memory while the answer was made
                request->answer = Answer{500, "{\"error\":\"500 - Internal server error\"}"};
            }
            // The body is done with: a large one goes back now, not when the connection ends,
            // and to the system: glibc would keep it in the arena of the thread that read it.
            const bool large = request->body.capacity() > large_body;
            std::string().swap(request->body);
#ifdef __GLIBC__
            // Trimming works over the whole heap, so it is kept for bodies whose buffer exceeded
            // 256 KiB (1 << 18 bytes).
            if (large) malloc_trim(0);
#endif
            // Set before the resume, since the loop may then call handle at once, send the answer
            // and delete the request; after the resume the job must not touch it.
            request->answered = true;
            MHD_resume_connection(connection);
        });
        // No job will resume the connection in this case, so it is done here, or the client would
        // wait on a suspended connection.
        if (!queued) {
            request->answer = stopping_answer();
            request->answered = true;
            MHD_resume_connection(connection);
        }
        return MHD_YES;
    }

    static void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        // Runs when a request ends, answered or broken off. The state is null if no Request could
        // be made, and deleting null does nothing.
        delete static_cast<Request*>(*state);
        *state = nullptr;
    }
};

namespace {

// The address to listen on: an IPv4 address, "localhost", or "::1" and other IPv6 addresses.
struct ListenAddress {
    sockaddr_storage storage{};
    bool ipv6 = false;
};

ListenAddress listen_address(const std::string& host, int port) {
    ListenAddress address;
    const std::string name = host == "localhost" ? "127.0.0.1" : host;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
    } else if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        address.ipv6 = true;
    } else {
        throw std::runtime_error("The host to listen on must be an IP address or localhost, not '" + host + "'");
    }
    return address;
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<RuntimeSession> session, ServedModel model, const ServerOptions& options)
    : session_(std::move(session)), model_(std::move(model)), pool_(options.threads) {
    ListenAddress address = listen_address(options.host, options.port);
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | (address.ipv6 ? MHD_USE_IPv6 : 0);
    // handle may run before the constructor returns, so the session, model, pool and counters it
    // uses must be ready before the daemon starts. The options are variadic and a value of the
    // wrong width would be misread, hence the casts to unsigned.
    daemon_ = MHD_start_daemon(flags, static_cast<uint16_t>(options.port), nullptr, nullptr, &Callbacks::handle, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address.storage),
                               MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(options.io_threads),
                               MHD_OPTION_CONNECTION_LIMIT, options.max_connections,
                               MHD_OPTION_CONNECTION_TIMEOUT, options.io_timeout,
                               MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::completed, nullptr,
                               MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                               MHD_OPTION_END);
    // A constructor that throws does not run its own class's destructor, so stop() is not reached
    // and the pool is stopped here.
    if (daemon_ == nullptr) {
        pool_.stop();
        throw std::runtime_error("The server could not listen on " + options.host + " port " + std::to_string(options.port) +
                                 " (in use, or not an address of this machine)");
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    // With port 0 the system picks a free one, and this reads it back for port().
    port_ = info != nullptr ? info->port : options.port;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
    if (daemon_ == nullptr) return;
    MHD_Daemon* daemon = daemon_;
    // The suspended connections are resumed, answered or not, before the loop ends.
    pool_.stop();
    // Cleared before the daemon ends, so that running() turns false, counters() no longer asks a
    // daemon that is going away, and a second stop() returns at once.
    daemon_ = nullptr;
    MHD_stop_daemon(daemon);
}

ServerCounters HttpServer::counters() const {
    ServerCounters counters;
    // Read one by one while requests go on, so the figures can disagree slightly: a 404 may
    // already be in requests and not yet in refused.
    counters.requests = requests_.load();
    counters.scored = scored_.load();
    counters.refused = refused_.load();
    counters.failed = failed_.load();
    counters.waiting = pool_.waiting();
    if (daemon_ != nullptr) {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        if (info != nullptr) counters.connections = info->num_connections;
    }
    return counters;
}

}  // namespace mivela

#endif
