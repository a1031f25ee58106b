// The models this process rebuilt for sessions that arrived from elsewhere (a file, another
// process), so that the copies of one session that arrive with every chunk of work load the
// model once. Bounded: past its capacity the least recently used model goes.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "lib/loading/runtime_session.h"

namespace mivela {

class SessionCache {
public:
    struct Entry {
        std::string key;
        std::string origin;  // how printouts name the model
        std::shared_ptr<RuntimeSession> session;
        std::size_t uses = 1;  // sessions rebuilt with it, the one that loaded it included
        // What it was loaded with: the threads and spinning this process chose, where the
        // session's options left them to it (the key says only "auto" for those).
        SessionSettings settings{};
    };

    // The session cached under `key`, now the most recently used; null when there is none.
    std::shared_ptr<RuntimeSession> find(const std::string& key);
    // The same with its entry; null when there is none.
    const Entry* find_entry(const std::string& key);
    // Keeps `entry` as the most recently used, then drops the least recently used beyond
    // `capacity` (0 keeps nothing).
    void insert(Entry entry, std::size_t capacity);
    void erase(const std::string& key);
    // The entries, most recently used first.
    const std::list<Entry>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

private:
    void trim(std::size_t capacity);
    std::list<Entry> entries_;  // most recently used first; a few entries, so a list is enough
};

// The process's cache. Never destroyed: at exit the runtime may be gone before static
// destructors run, so the sessions it holds are left to the process's end.
SessionCache& session_cache();

}  // namespace mivela
