// The native HTTP server: libmicrohttpd's event loop on threads of its own reads requests and
// writes answers; POST /predict bodies go to the scoring pool, their connection suspended until
// the answer is there, so that slow clients and long runs hold no thread that answers /health.
// Limits: max_bytes from the headers before the body is read, an idle timeout per connection,
// a bound on open connections. It holds the session's runtime session for as long as it runs.
#pragma once

#ifdef MIVELA_NATIVE_SERVER

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/serving/scoring_pool.h"
#include "lib/serving/served_model.h"

struct MHD_Daemon;

namespace mivela {

struct RuntimeSession;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8000;               // 0: any free port
    std::size_t threads = 1;       // scoring threads
    std::size_t io_threads = 4;    // threads of the event loop, which score small bodies of quick models too
    unsigned max_connections = 4096;
    unsigned io_timeout = 15;      // seconds a connection may stay idle, in the middle of a request too
};

struct ServerCounters {
    uint64_t requests = 0;  // answered, of every path
    uint64_t scored = 0;    // POST /predict answered 200
    uint64_t refused = 0;   // answered 4xx
    uint64_t failed = 0;    // answered 5xx
    unsigned connections = 0;
    std::size_t waiting = 0;  // bodies waiting for a scoring thread
};

class HttpServer {
public:
    // Throws std::runtime_error when it cannot listen.
    HttpServer(std::shared_ptr<RuntimeSession> session, ServedModel model, const ServerOptions& options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Stops answering and frees the threads; the open connections are closed. Idempotent.
    void stop();
    bool running() const { return daemon_ != nullptr; }
    int port() const { return port_; }
    ServerCounters counters() const;
    const RuntimeSession* session() const { return session_.get(); }

    // For libmicrohttpd's callbacks (http_server.cpp).
    struct Request;
    struct Callbacks;

private:
    std::shared_ptr<RuntimeSession> session_;
    ServedModel model_;
    ScoringPool pool_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::atomic<uint64_t> requests_{0}, scored_{0}, refused_{0}, failed_{0};
    // Bodies to hand over before the event loop scores one itself again, after a run it began
    // outlasted its cut.
    std::atomic<int> handovers_due_{0};
};

}  // namespace mivela

#endif
