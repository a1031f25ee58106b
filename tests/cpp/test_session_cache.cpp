// The cache of rebuilt models: least recently used out first, a hit counted and made the most
// recent, and the key text of settings, which tells every option apart.
#include <string>
#include <vector>

#include "check.h"
#include "lib/loading/session_cache.h"
#include "lib/settings/session_settings.h"

using mivela::SessionCache;
using mivela::SessionSettings;

namespace {

std::vector<std::string> keys(const SessionCache& cache) {
    std::vector<std::string> found;
    for (const auto& entry : cache.entries()) found.push_back(entry.key + ":" + std::to_string(entry.uses));
    return found;
}

// The cache never looks inside the sessions it keeps, so empty ones serve here.
SessionCache::Entry entry(const std::string& key) { return {key, "origin of " + key, nullptr}; }

}  // namespace

TEST_CASE("the session cache drops the least recently used model beyond its capacity") {
    SessionCache cache;
    cache.insert(entry("a"), 2);
    cache.insert(entry("b"), 2);
    cache.find("a");  // now the most recent
    cache.insert(entry("c"), 2);
    CHECK(keys(cache) == (std::vector<std::string>{"c:1", "a:2"}));
    CHECK(cache.find("b") == nullptr);
    cache.insert(entry("a"), 2);  // loaded again: a fresh entry, not a second one
    CHECK(keys(cache) == (std::vector<std::string>{"a:1", "c:1"}));
    cache.erase("c");
    cache.insert(entry("d"), 0);  // a capacity of 0 keeps nothing
    CHECK(keys(cache).empty());
}

TEST_CASE("settings that differ in any option have different keys") {
    SessionSettings base;
    base.threads_by_default = false;
    std::vector<SessionSettings> variants(8, base);
    variants[1].threads = 2;
    variants[2].optimization = 1;
    variants[3].arena = false;
    variants[4].memory_pattern = false;
    variants[5].inter_op_threads = 2;
    variants[6].execution_mode = 1;
    variants[7].dimensions = {{"batch", 1}};
    for (std::size_t i = 0; i < variants.size(); ++i) {
        for (std::size_t j = i + 1; j < variants.size(); ++j) {
            CHECK(mivela::settings_key(variants[i]) != mivela::settings_key(variants[j]));
        }
    }
    // Threads and spinning left to the process key as such: a process keeps the model it loaded
    // for every later copy, whatever it would choose now.
    SessionSettings chosen = base, chosen_again = base;
    chosen.threads_by_default = chosen_again.threads_by_default = true;
    chosen.spinning_by_default = chosen_again.spinning_by_default = true;
    chosen.threads = 8;
    chosen.spinning = 1;
    chosen_again.threads = 2;
    chosen_again.spinning = 0;
    CHECK(mivela::settings_key(chosen) == mivela::settings_key(chosen_again));
    CHECK(mivela::settings_key(chosen) != mivela::settings_key(variants[1]));
    // A name cannot pose as two dimensions.
    SessionSettings one = base, two = base;
    one.dimensions = {{"a=1,b", 2}};
    two.dimensions = {{"a", 1}, {"b", 2}};
    CHECK(mivela::settings_key(one) != mivela::settings_key(two));
    SessionSettings given;
    given.threads_by_default = false;
    CHECK_EQ(mivela::settings_key(base), mivela::settings_key(given));
}
