#include "runtime/library_thread.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/process.h"

namespace mivela::runtime {

using Clock = std::chrono::steady_clock;

class LibraryThread {
public:
    LibraryThread() : thread_([this] { serve(); }) {}
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;
    ~LibraryThread() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    bool free() {
        std::lock_guard<std::mutex> hold(mutex_);
        return job_ == nullptr && watch_ == nullptr;
    }

    JobOutcome run(Job& job, std::chrono::milliseconds poll) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        job_done_ = false;
        wake_.notify_one();
        bool stopped = false;
        while (!job_done_) {
            if (stopped) {
                finished_.wait(lock, [&] { return job_done_; });
                break;
            }
            if (finished_.wait_for(lock, poll, [&] { return job_done_; })) break;
            // Unlocked: R code may run in there, and a call it makes must find the thread busy.
            lock.unlock();
            if (job.should_stop()) {
                job.stop();
                stopped = true;
            }
            lock.lock();
        }
        job_ = nullptr;
        return JobOutcome{stopped, std::exchange(job_failure_, nullptr)};
    }

    void arm(TimeLimit::Watch& watch) {
        std::lock_guard<std::mutex> hold(mutex_);
        watch_ = &watch;
        ++arms_;
        linger_ = watch.limit;
        if (parked_) wake_.notify_one();
    }

    void disarm() {
        std::lock_guard<std::mutex> hold(mutex_);
        watch_ = nullptr;
    }

private:
    bool job_waiting() const { return job_ != nullptr && !job_done_; }

    void serve() {
        leave_signals_to_other_threads();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            if (job_waiting()) {
                run_job(lock);
            } else if (watch_ != nullptr) {
                watch_once(lock);
            } else {
                idle(lock);
            }
        }
    }

    void run_job(std::unique_lock<std::mutex>& lock) {
        Job* job = job_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            job->run();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        job_failure_ = failure;
        job_done_ = true;
        finished_.notify_one();
    }

    // Waits one limit; the watched work is stopped if it is still the work armed when the wait
    // began. Arming does not wake the thread (that would cost every short run a system call), so
    // the wait always runs its full length.
    void watch_once(std::unique_lock<std::mutex>& lock) {
        std::uint64_t armed = arms_;
        Clock::time_point deadline = Clock::now() + watch_->limit;
        while (!quit_ && !job_waiting() && Clock::now() < deadline) wake_.wait_until(lock, deadline);
        if (watch_ != nullptr && arms_ == armed && !watch_->stopped && Clock::now() >= deadline) {
            watch_->stop(watch_->data);
            watch_->stopped = true;
        }
    }

    // With nothing to do, the thread keeps watching the clock for one more limit, since short
    // runs in a loop come one after another, then sleeps until it is woken.
    void idle(std::unique_lock<std::mutex>& lock) {
        std::uint64_t seen = arms_;
        Clock::time_point deadline = Clock::now() + linger_;
        while (!quit_ && !job_waiting() && Clock::now() < deadline) wake_.wait_until(lock, deadline);
        if (quit_ || job_waiting() || watch_ != nullptr || arms_ != seen) return;
        parked_ = true;
        wake_.wait(lock, [&] { return quit_ || job_waiting() || watch_ != nullptr; });
        parked_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;      // the library's thread waits on it
    std::condition_variable finished_;  // R's thread waits on it for the end of a job
    Job* job_ = nullptr;
    bool job_done_ = false;
    std::exception_ptr job_failure_;
    TimeLimit::Watch* watch_ = nullptr;
    std::uint64_t arms_ = 0;
    std::chrono::milliseconds linger_{0};
    bool parked_ = false;
    bool quit_ = false;
    std::thread thread_;  // last: it starts once everything above exists
};

namespace {

LibraryThread* instance = nullptr;
unsigned long instance_process = 0;

}  // namespace

LibraryThread* free_library_thread() noexcept {
    unsigned long process = current_process_id();
    // A copy made by fork(): its thread does not exist in this process, and its lock may be
    // held forever. It is left alone, and this process starts a thread of its own.
    if (instance != nullptr && instance_process != process) instance = nullptr;
    if (instance == nullptr) {
        try {
            instance = new LibraryThread();
            instance_process = process;
        } catch (const std::exception&) {  // std::system_error: no thread now; the next call tries again
            return nullptr;
        }
    }
    return instance->free() ? instance : nullptr;
}

void end_library_thread() noexcept {
    if (instance == nullptr || instance_process != current_process_id()) return;
    delete instance;
    instance = nullptr;
}

JobOutcome run_on(LibraryThread& thread, Job& job, std::chrono::milliseconds poll) { return thread.run(job, poll); }

TimeLimit::TimeLimit(LibraryThread& thread, Stop stop, void* data, std::chrono::milliseconds limit)
    : thread_(&thread), watch_{stop, data, limit} {
    thread_->arm(watch_);
}

bool TimeLimit::disarm() noexcept {
    if (thread_ != nullptr) {
        std::exchange(thread_, nullptr)->disarm();
    }
    return watch_.stopped;
}

}  // namespace mivela::runtime
