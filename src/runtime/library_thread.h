// The library's own thread, for runs of the runtime that R's interrupt must be able to stop.
//
// It is started on first need and kept for the life of the process (a child made by fork()
// starts its own; R ends it when it unloads the library). R's thread either hands it a job and
// waits, asking between waits whether to stop it, or makes a run itself while this thread
// watches the clock and stops that run once it outlasts a limit. Only R's thread calls these
// functions; nothing that runs on the library's thread touches R.
#pragma once

#include <chrono>
#include <exception>

namespace mivela::runtime {

class LibraryThread;

// The library's thread when it can take work now, started first if it is not there yet; null
// when the system gives no thread, or while the thread serves a call further out (R code that
// runs while R's thread waits may make calls of its own).
LibraryThread* free_library_thread() noexcept;

// Ends the library's thread and waits for it: for the unloading of the library.
void end_library_thread() noexcept;

// Work handed to the library's thread.
class Job {
public:
    virtual void run() = 0;                   // on the library's thread
    virtual bool should_stop() noexcept = 0;  // on the calling thread, between waits
    virtual void stop() noexcept = 0;         // on the calling thread, once should_stop() said so

protected:
    ~Job() = default;
};

struct JobOutcome {
    bool stopped;                 // stop() was called
    std::exception_ptr failure;   // what run() threw, if anything
};

// Runs `job` on `thread` and waits for it to end. Every `poll` until then it asks should_stop();
// once that answers true it calls stop() and waits for the end without asking again.
JobOutcome run_on(LibraryThread& thread, Job& job, std::chrono::milliseconds poll);

// While a TimeLimit is armed, the library's thread calls `stop(data)`, once, when the calling
// thread's work has gone on for `limit` (a little more when the thread wakes late, or when it
// was still lingering after a longer limit).
class TimeLimit {
public:
    using Stop = void (*)(void*) noexcept;
    TimeLimit(LibraryThread& thread, Stop stop, void* data, std::chrono::milliseconds limit);
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;
    ~TimeLimit() { disarm(); }

    // Disarms the limit (no stop can come after it) and tells whether the stop was called.
    bool disarm() noexcept;

    struct Watch {
        Stop stop;
        void* data;
        std::chrono::milliseconds limit;
        std::chrono::steady_clock::time_point armed_at{};
        bool stopped = false;
    };

private:
    LibraryThread* thread_;
    Watch watch_;
};

}  // namespace mivela::runtime
