// Element types, type texts and session-derived descriptions, for values no fixture model has.
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "binding/r_values/quoted_text.h"
#include "check.h"
#include "lib/session/tensor_info.h"

using namespace mivela;

namespace {
// Wraps a type in the shared pointer to const that SequenceType and OptionalType take for their
// inner type, so nested types can be written inline.
template <typename Alternative>
std::shared_ptr<const ModelValueType> nested(Alternative alternative) {
    return std::make_shared<const ModelValueType>(ModelValueType{std::move(alternative)});
}
}  // namespace

TEST_CASE("element numbers map to the names users see; unknown numbers are Undefined") {
    struct Case {
        int number;
        std::string name;
    };
    // 22 is the highest number here with a name and 23 lies just past it. The negative and extreme
    // values make sure that the lookup checks both ends of its range.
    const Case cases[] = {{0, "Undefined"}, {1, "Float32"},  {2, "Uint8"},    {11, "Float64"}, {13, "Uint64"},
                          {14, "Complex64"}, {16, "Bfloat16"}, {17, "Float8E4M3FN"}, {22, "Int4"},
                          {23, "Undefined"}, {-1, "Undefined"}, {INT_MAX, "Undefined"}, {INT_MIN, "Undefined"}};
    for (const Case& c : cases) CHECK_EQ(std::string(element_type_name(element_type_from_number(c.number))), c.name);
}

TEST_CASE("type texts nest and quote dimension symbols") {
    ModelValueType tensor{TensorType{ElementType::Uint4, {-1, 0, INT64_MAX}, {"a\xcc\x81", "", "x"}}};
    // The first symbol is an "a" followed by the combining accent U+0301, which has to come out as
    // a visible escape. The empty symbol keeps its place, so symbols stay lined up with
    // dimensions.
    CHECK_EQ(type_text(tensor),
             std::string(R"(Tensor { ty: Uint4, shape: [-1, 0, 9223372036854775807], dimension_symbols: )"
                         R"(SymbolicDimensions(["a\u{301}", "", "x"]) })"));
    ModelValueType map{MapType{ElementType::String, ElementType::Float64}};
    // Built from the inside out: the map goes into a sequence, and that into the optional.
    ModelValueType optional{OptionalType{nested(SequenceType{nested(map)})}};
    CHECK_EQ(type_text(optional), std::string("Optional(Sequence(Map { key: String, value: Float64 }))"));
}

TEST_CASE("descriptions from a session keep the low 32 bits of each recorded dimension") {
    ModelValueType type{TensorType{ElementType::Float32, {}, {}}};
    // Worked through: 4294967297 is 2^32 + 1 and leaves 1, 2147483648 is 2^31 and becomes INT_MIN,
    // and -4294967296 has only zeros in its low half. The type's own shape is empty, so these
    // numbers can come only from the recorded list.
    std::vector<int64_t> recorded{-1, 4294967297LL, 2147483648LL, -4294967296LL};
    TensorInfo info = from_entry("x", type, &recorded);
    CHECK(info.shape == std::vector<int32_t>({-1, 1, INT_MIN, 0}));
    CHECK_EQ(info.name, std::string("x"));
    CHECK_EQ(info.data_type, type_text(type));
    // A null pointer stands for no recorded dimensions and gives an empty shape.
    CHECK(from_entry("x", type, nullptr).shape.empty());
}

TEST_CASE("only well-formed UTF-8 counts as UTF-8") {
    CHECK(mivela::binding::is_utf8(""));
    // Covers sequences of two and four bytes next to plain ASCII.
    CHECK(mivela::binding::is_utf8("\xc3\xbcn\xc3\xaf \xf0\x9f\x98\x80"));
    CHECK(!mivela::binding::is_utf8("a\xff"));
    CHECK(!mivela::binding::is_utf8("\xe6\x97"));         // cut short
    // These bytes would decode to U+002F, which has a one-byte form.
    CHECK(!mivela::binding::is_utf8("\xc0\xaf"));         // overlong
    // These would decode to U+D800.
    CHECK(!mivela::binding::is_utf8("\xed\xa0\x80"));     // surrogate
}
