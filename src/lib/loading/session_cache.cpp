/*
 * Looks models up by scanning a list kept in order of use: a hit moves to the front, so trimming
 * from the back drops the longest unused.
 */
#include "lib/loading/session_cache.h"

#include <algorithm>

namespace mivela {

std::shared_ptr<RuntimeSession> SessionCache::find(const std::string& key) {
    const Entry* entry = find_entry(key);
    return entry == nullptr ? nullptr : entry->session;
}

const SessionCache::Entry* SessionCache::find_entry(const std::string& key) {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
    if (found == entries_.end()) return nullptr;
    // Relinks the node without copying it, so pointers to entries stay valid until their entry is
    // removed.
    entries_.splice(entries_.begin(), entries_, found);
    ++entries_.front().uses;
    return &entries_.front();
}

void SessionCache::insert(Entry entry, std::size_t capacity) {
    // Keeps keys unique. With capacity 2, inserting C into [B, A] leaves [C, B].
    erase(entry.key);
    entries_.push_front(std::move(entry));
    trim(capacity);
}

void SessionCache::erase(const std::string& key) {
    entries_.remove_if([&](const Entry& entry) { return entry.key == key; });
}

void SessionCache::trim(std::size_t capacity) {
    while (entries_.size() > capacity) entries_.pop_back();
}

SessionCache& session_cache() {
    static auto* cache = new SessionCache;
    return *cache;
}

}  // namespace mivela
