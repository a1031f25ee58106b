// The native server's scoring threads: requests wait in one queue and each thread scores one
// at a time with a JSON parser of its own; a watchdog thread terminates the runs that pass their
// deadline (through their run options). None of these threads ever calls R.
#pragma once

#ifdef MIVELA_NATIVE_SERVER

#include <simdjson.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/serving/scoring.h"

namespace mivela {

class ScoringPool {
public:
    // Called on a scoring thread with its parser and watch; with null ones when the pool is
    // stopping, to answer without scoring.
    using Job = std::function<void(simdjson::dom::parser*, RunWatch*)>;

    explicit ScoringPool(std::size_t threads);
    ~ScoringPool();
    ScoringPool(const ScoringPool&) = delete;
    ScoringPool& operator=(const ScoringPool&) = delete;

    // False once the pool is stopping: the caller answers itself.
    bool submit(Job job);
    // Terminates the runs under way, answers the waiting jobs without scoring, joins the threads.
    void stop();
    std::size_t waiting() const;
    // A watch for runs made on another thread of the caller's (the event loop's), which the
    // watchdog watches as its own; it lives as long as the pool.
    RunWatch& extra_watch();

private:
    struct Slot : RunWatch {
        ScoringPool* pool = nullptr;
        runtime::ort::OrtRunOptions* options = nullptr;
        std::chrono::steady_clock::time_point deadline;
        bool terminated = false;
        void watch(runtime::ort::OrtRunOptions* run_options, std::chrono::steady_clock::time_point at) override;
        bool unwatch() override;
    };

    void work(Slot& slot);
    void watchdog();
    void terminate(Slot& slot);

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable tick_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<Slot> slots_;
    std::deque<Slot> extra_slots_;
    std::vector<std::thread> threads_;
    std::thread watchdog_;
};

}  // namespace mivela

#endif
