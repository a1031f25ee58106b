// The library's own thread: jobs run there and their failures come back; a job is stopped when
// the waiting thread says so and waited for; the thread is busy for calls made meanwhile; a time
// limit stops work that outlasts it and nothing else. Plain C++: no R in here.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "check.h"
#include "runtime/library_thread.h"

using mivela::runtime::free_library_thread;
using mivela::runtime::Job;
using mivela::runtime::LibraryThread;
using mivela::runtime::TimeLimit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Spins until `flag` is set, for at most `most` (so that a broken stop fails a check instead of hanging).
bool wait_for_flag(const std::atomic<bool>& flag, milliseconds most = milliseconds(10000)) {
    Clock::time_point deadline = Clock::now() + most;
    while (!flag.load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    return flag.load();
}

// A job that runs until it is told to stop, and asks to be stopped the `stop_at`-th time it is asked.
class StoppableJob final : public Job {
public:
    explicit StoppableJob(int stop_at) : stop_at_(stop_at) {}
    void run() override {
        thread = std::this_thread::get_id();
        stopped_in_time = wait_for_flag(told_to_stop);
        ended = true;
    }
    bool should_stop() noexcept override {
        thread_free_meanwhile = free_library_thread() != nullptr;
        return ++asked == stop_at_;
    }
    void stop() noexcept override {
        ++stops;
        told_to_stop = true;
    }

    std::thread::id thread;
    std::atomic<bool> told_to_stop{false};
    std::atomic<bool> ended{false};
    bool stopped_in_time = false;
    bool thread_free_meanwhile = true;
    int asked = 0;
    int stops = 0;

private:
    int stop_at_;
};

class FailingJob final : public Job {
public:
    void run() override { throw std::runtime_error("failed on the library's thread"); }
    bool should_stop() noexcept override { return false; }
    void stop() noexcept override {}
};

void set_flag(void* flag) noexcept { static_cast<std::atomic<bool>*>(flag)->store(true); }

}  // namespace

TEST_CASE("a job runs on the library's thread and is stopped when the waiting thread asks") {
    LibraryThread* thread = free_library_thread();
    CHECK(thread != nullptr);
    if (thread == nullptr) return;
    StoppableJob job(3);
    mivela::runtime::JobOutcome outcome = run_on(*thread, job, milliseconds(1));
    CHECK(outcome.stopped);
    CHECK(!outcome.failure);
    CHECK(job.thread != std::this_thread::get_id());
    CHECK_EQ(job.asked, 3);  // not asked again once stopped
    CHECK_EQ(job.stops, 1);
    CHECK(job.stopped_in_time);
    CHECK(job.ended.load());  // waited for
    CHECK(!job.thread_free_meanwhile);
    CHECK(free_library_thread() == thread);  // free again, and the same thread
}

TEST_CASE("a job's exception is carried back to the waiting thread") {
    LibraryThread* thread = free_library_thread();
    CHECK(thread != nullptr);
    if (thread == nullptr) return;
    FailingJob job;
    mivela::runtime::JobOutcome outcome = run_on(*thread, job, milliseconds(50));
    CHECK(!outcome.stopped);
    std::string text;
    try {
        if (outcome.failure) std::rethrow_exception(outcome.failure);
    } catch (const std::runtime_error& error) {
        text = error.what();
    }
    CHECK_EQ(text, std::string("failed on the library's thread"));
}

TEST_CASE("a time limit stops work that outlasts it, and nothing else") {
    for (int round = 0; round < 3; ++round) {
        LibraryThread* thread = free_library_thread();
        CHECK(thread != nullptr);
        if (thread == nullptr) return;
        // Work that ends within the limit is never stopped, even after the limit has passed.
        std::atomic<bool> short_stopped{false};
        {
            TimeLimit limit(*thread, set_flag, &short_stopped, milliseconds(30));
            CHECK(!limit.disarm());
        }
        // Long work: stopped, not before the limit.
        std::atomic<bool> long_stopped{false};
        Clock::time_point start = Clock::now();
        TimeLimit limit(*thread, set_flag, &long_stopped, milliseconds(30));
        CHECK(free_library_thread() == nullptr);  // watching
        CHECK(wait_for_flag(long_stopped));
        CHECK(Clock::now() - start >= milliseconds(30));
        // Work that goes on once stopped (a run ends at its next node) keeps the thread waiting,
        // not holding its lock: the disarm comes back at once.
        std::this_thread::sleep_for(milliseconds(100));
        Clock::time_point disarming = Clock::now();
        CHECK(limit.disarm());
        CHECK(Clock::now() - disarming < milliseconds(1000));
        std::this_thread::sleep_for(milliseconds(100));
        CHECK(!short_stopped.load());
    }
}
