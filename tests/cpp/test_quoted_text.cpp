#include <string>
#include <string_view>

#include "binding/r_values/quoted_text.h"
#include "check.h"

using namespace std::string_view_literals;

namespace {

struct QuoteCase {
    std::string_view input;  // sv literals, so embedded NULs count
    std::string_view expected;
};

// Hex escapes in the inputs are split from following text so the compiler does not extend them.
const QuoteCase quote_cases[] = {
    {""sv, R"("")"sv},
    {"it's plain"sv, R"("it's plain")"sv},
    {"say \"hi\" \\ bye"sv, R"("say \"hi\" \\ bye")"sv},
    {"a\tb\rc\nd\0e"sv, R"("a\tb\rc\nd\0e")"sv},
    // Other controls, C1 included.
    {"\x07\x1b\x7f\xc2\x85"sv, R"("\u{7}\u{1b}\u{7f}\u{85}")"sv},
    // Spaces other than U+0020, line and paragraph separators.
    {"a b\xc2\xa0" "c\xe3\x80\x80\xe2\x80\xa8\xe2\x80\xa9"sv, R"("a b\u{a0}c\u{3000}\u{2028}\u{2029}")"sv},
    // Format, private use, unassigned, noncharacter at the top of the range.
    {"\xe2\x80\x8b\xee\x80\x80\xcd\xb8\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf"sv,
     R"("\u{200b}\u{e000}\u{378}\u{e0001}\u{10ffff}")"sv},
    // Combining marks: Mn, Me, and Grapheme_Extend letters and spacing marks.
    {"e\xcc\x81\xe2\x83\x9d\xef\xbe\x9e\xe0\xa6\xbe"sv, R"("e\u{301}\u{20dd}\u{ff9e}\u{9be}")"sv},
    // Printable non-ASCII is kept as is, on both sides of escaped neighbours.
    {"\xc2\xa1\xc3\xa9\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"sv,
     "\"\xc2\xa1\xc3\xa9\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""sv},
    // Invalid UTF-8: each bad byte escaped, decoding resumes at the next one.
    {"a\x80" "b\xbf"sv, R"("a\x80b\xbf")"sv},
    {"\xe6\x97" "a\xf0\x9f\x98"sv, R"("\xe6\x97a\xf0\x9f\x98")"sv},
    {"\xe6\xc3\xa9"sv, "\"\\xe6\xc3\xa9\""sv},
    {"\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x8f\xbf\xbf"sv,
     R"("\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x8f\xbf\xbf")"sv},
    {"\xed\xa0\x80\xed\xbf\xbf"sv, R"("\xed\xa0\x80\xed\xbf\xbf")"sv},
    {"\xf4\x90\x80\x80\xf5\xff"sv, R"("\xf4\x90\x80\x80\xf5\xff")"sv},
};

}  // namespace

TEST_CASE("quote_text escapes quotes, controls, unprintables, marks and bad bytes") {
    for (const QuoteCase& c : quote_cases) {
        CHECK_EQ(mivela::binding::quote_text(c.input), std::string(c.expected));
    }
}

namespace {

// One U+FFFD stands for each maximal ill-formed part: a bad byte alone, or a lead byte with the
// continuation bytes that still fitted before the sequence broke off.
const QuoteCase replacement_cases[] = {
    {""sv, ""sv},
    {"plain \xc3\xbc \xf0\x9f\x98\x80"sv, "plain \xc3\xbc \xf0\x9f\x98\x80"sv},
    {"a\xff" "b"sv, "a\xef\xbf\xbd" "b"sv},
    {"\xe6\x97" "a"sv, "\xef\xbf\xbd" "a"sv},
    {"x\xf0\x9f\x98"sv, "x\xef\xbf\xbd"sv},
    {"\xe6\xc3\xa9"sv, "\xef\xbf\xbd\xc3\xa9"sv},
    {"\xc0\xaf"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
    {"\xed\xa0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
};

}  // namespace

TEST_CASE("replace_invalid_utf8 keeps well-formed text and replaces each ill-formed part once") {
    for (const QuoteCase& c : replacement_cases) {
        CHECK_EQ(mivela::binding::replace_invalid_utf8(c.input), std::string(c.expected));
    }
}
