// SHA-256 of buffers on a thread of its own, while the caller does other work (the runtime
// loading the model from them), so that hashing a large model adds no time to its load. The
// thread only reads the buffers, which must stay put until the hashes are taken; it never calls
// R. It is joined whatever ends the owner's scope.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mivela {

class BackgroundHashes {
public:
    using Buffer = std::pair<const void*, std::size_t>;

    // Starts hashing; where the system gives no thread, hashes() does the work itself.
    explicit BackgroundHashes(std::vector<Buffer> buffers);
    BackgroundHashes(const BackgroundHashes&) = delete;
    BackgroundHashes& operator=(const BackgroundHashes&) = delete;
    ~BackgroundHashes();

    // The hashes in hex, in the order of the buffers; waits for them.
    const std::vector<std::string>& hashes();

private:
    void hash_all() noexcept;

    std::vector<Buffer> buffers_;
    std::vector<std::string> hashes_;
    std::thread thread_;
    std::exception_ptr failure_;
    bool done_ = false;
};

}  // namespace mivela
