// The names the session cache gives models kept as bytes: two keys that differ anywhere name
// different models, however their locations are written; and only SHA-256 hex passes as a hash.
#include <string>
#include <vector>

#include "check.h"
#include "lib/model_bytes/model_key.h"

using mivela::ModelKey;

TEST_CASE("keys that differ in a hash, a location or their files have different identities") {
    const std::string a(64, 'a'), b(64, 'b');
    const std::vector<ModelKey> keys = {
        {a, {}},
        {b, {}},
        {a, {{"w.bin", b}}},
        {a, {{"w.bin", a}}},
        {a, {{"v.bin", b}}},
        {a, {{"w.bin", b}, {"x.bin", b}}},
        {a, {{"x.bin", b}, {"w.bin", b}}},
        // A location that spells out another file's entry.
        {a, {{"w.bin=" + b + "|5:x.bin", b}}},
    };
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j) CHECK(keys[i].identity() != keys[j].identity());
}

TEST_CASE("only 64 lowercase hexadecimal digits pass as a SHA-256") {
    const std::string good(64, 'f');
    CHECK(mivela::is_sha256_hex(good));
    CHECK(mivela::is_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                   good.substr(0, 63) + "g", good.substr(0, 63) + "|", good.substr(0, 63) + '\0'}) {
        CHECK(!mivela::is_sha256_hex(bad));
    }
}
