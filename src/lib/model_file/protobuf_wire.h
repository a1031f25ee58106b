// The protobuf wire format, read from bytes nobody vouched for: every varint, tag and length is
// checked against the bytes that remain before anything is read past it. Positions are offsets
// into the whole buffer, so that a field's span can be copied out of it later unchanged.
// Plain C++: no R, no runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mivela {

// The one failure of reading a model file: what is wrong and at which byte.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// [begin, end) in the buffer.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
};

// One field as it sits on the wire.
struct WireField {
    uint32_t number = 0;
    WireType wire_type = WireType::Varint;
    Span whole;           // the tag included
    Span payload;         // length-delimited: the bytes after the length
    uint64_t scalar = 0;  // varint, fixed32 and fixed64: the value's bits
};

// The fields of one message, in order. `what` names the message in error texts.
class MessageReader {
public:
    MessageReader(const uint8_t* buffer, Span message, const char* what);

    // The next field, or false at the end of the message.
    bool next(WireField& field);

    const char* what() const { return what_; }

private:
    const uint8_t* buffer_;
    std::size_t position_;
    std::size_t end_;
    const char* what_;
};

// Refuses a field whose wire type is not the one its number has in the message.
void expect_wire_type(const WireField& field, WireType expected, const char* what);

// Values of fields, checked for their wire type.
std::string field_bytes(const uint8_t* buffer, const WireField& field, const char* what);
int64_t field_int64(const WireField& field, const char* what);
float field_float(const WireField& field, const char* what);
// Repeated numbers, packed into one length-delimited field or one per field: both are appended.
void append_varints(const uint8_t* buffer, const WireField& field, const char* what, std::vector<int64_t>& values);
void append_floats(const uint8_t* buffer, const WireField& field, const char* what, std::vector<float>& values);

[[noreturn]] void refuse_at(std::size_t position, const char* what, const std::string& problem);

// Writing: the few pieces a splice needs.
void append_varint(std::vector<uint8_t>& out, uint64_t value);
void append_tag(std::vector<uint8_t>& out, uint32_t number, WireType wire_type);
void append_length_delimited(std::vector<uint8_t>& out, uint32_t number, const std::vector<uint8_t>& payload);
void append_string_field(std::vector<uint8_t>& out, uint32_t number, const std::string& text);
void append_varint_field(std::vector<uint8_t>& out, uint32_t number, uint64_t value);

}  // namespace mivela
