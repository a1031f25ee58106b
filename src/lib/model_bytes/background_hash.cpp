/*
 * Hashes a list of buffers on one worker thread. hashes_ and failure_ have no lock: hashes() joins
 * the thread before it reads them, then keeps the outcome for later calls.
 */
#include "lib/model_bytes/background_hash.h"

#include <system_error>

#include "lib/model_bytes/sha256.h"

namespace mivela {

BackgroundHashes::BackgroundHashes(std::vector<Buffer> buffers) : buffers_(std::move(buffers)) {
    hashes_.resize(buffers_.size());
    try {
        // Started in the body rather than the initializer list: failure_ is declared after thread_
        // and must be constructed before hash_all() can write to it.
        thread_ = std::thread([this] { hash_all(); });
    } catch (const std::system_error&) {
        // No thread: hashes() hashes on the caller's.
    }
}

BackgroundHashes::~BackgroundHashes() {
    if (thread_.joinable()) thread_.join();
}

void BackgroundHashes::hash_all() noexcept {
    try {
        for (std::size_t i = 0; i < buffers_.size(); ++i) hashes_[i] = sha256_hex(buffers_[i].first, buffers_[i].second);
    } catch (...) {
        failure_ = std::current_exception();  // out of memory, at most: raised by hashes()
    }
}

const std::vector<std::string>& BackgroundHashes::hashes() {
    if (!done_) {
        if (thread_.joinable()) {
            thread_.join();
        } else {
            hash_all();
        }
        done_ = true;
    }
    if (failure_) std::rethrow_exception(failure_);
    return hashes_;
}

}  // namespace mivela
