#ifdef MIVELA_NATIVE_SERVER

#include "lib/serving/scoring_pool.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "runtime/owners.h"
#include "runtime/status.h"

namespace mivela {

namespace member = runtime::ort::member;

namespace {
constexpr std::size_t large_body = 1 << 18;
}  // namespace

ScoringPool::ScoringPool(std::size_t threads) : slots_(threads) {
    for (Slot& slot : slots_) slot.pool = this;
    try {
        for (Slot& slot : slots_) threads_.emplace_back([this, &slot] { work(slot); });
        watchdog_ = std::thread([this] { watchdog(); });
    } catch (...) {
        stop();
        throw;
    }
}

ScoringPool::~ScoringPool() { stop(); }

bool ScoringPool::submit(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

RunWatch& ScoringPool::extra_watch() {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = extra_slots_.emplace_back();
    slot.pool = this;
    return slot;
}

std::size_t ScoringPool::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void ScoringPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (Slot& slot : slots_) terminate(slot);
        for (Slot& slot : extra_slots_) terminate(slot);
    }
    ready_.notify_all();
    tick_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    if (watchdog_.joinable()) watchdog_.join();
    // Nothing scores now: the jobs left are answered here.
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(jobs_);
    }
    for (Job& job : left) job(nullptr, nullptr);
}

void ScoringPool::work(Slot& slot) {
    simdjson::dom::parser parser;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(&parser, &slot);
        // A large body grows the parser to its size: let that go rather than keep it per thread,
        // back to the system (glibc would keep it in this thread's arena).
        if (parser.capacity() > large_body) {
            parser = simdjson::dom::parser();
#ifdef __GLIBC__
            malloc_trim(0);
#endif
        }
    }
}

// Under mutex_.
void ScoringPool::terminate(Slot& slot) {
    if (slot.options == nullptr || slot.terminated) return;
    slot.terminated = true;
    // A refusal of the flag leaves the run to its end; nothing else can be done for it.
    try {
        runtime::check(runtime::api().call<member::RunOptionsSetTerminate>(slot.options));
    } catch (...) {
    }
}

void ScoringPool::watchdog() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        tick_.wait_for(lock, std::chrono::milliseconds(5));
        const auto now = std::chrono::steady_clock::now();
        for (Slot& slot : slots_) {
            if (slot.options != nullptr && now >= slot.deadline) terminate(slot);
        }
        for (Slot& slot : extra_slots_) {
            if (slot.options != nullptr && now >= slot.deadline) terminate(slot);
        }
    }
}

void ScoringPool::Slot::watch(runtime::ort::OrtRunOptions* run_options, std::chrono::steady_clock::time_point at) {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    options = run_options;
    deadline = at;
    terminated = false;
    // Stopping already: the run is stopped as it begins.
    if (pool->stopping_) pool->terminate(*this);
}

bool ScoringPool::Slot::unwatch() {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    options = nullptr;
    return terminated;
}

}  // namespace mivela

#endif
