/*
 * Reads and writes the protobuf wire format one field at a time, knowing nothing of the messages'
 * meaning. MessageReader walks a span of the buffer and reports each field as a scalar or as the
 * offsets of its payload, so a nested message is read by another reader over that payload. The
 * field_ functions, append_varints() and append_floats() turn such a field into values after
 * checking its wire type. The remaining append_ functions build bytes at the end of a vector.
 * Malformed input ends in refuse_at(), which throws with the byte position.
 */
#include "lib/model_file/protobuf_wire.h"

#include <cstring>

namespace mivela {

namespace {

// Protobuf's own limit: a field number has 29 bits.
constexpr uint64_t kLargestFieldNumber = (uint64_t{1} << 29) - 1;

const char* wire_type_text(WireType type) {
    switch (type) {
    case WireType::Varint: return "varint";
    case WireType::Fixed64: return "fixed64";
    case WireType::LengthDelimited: return "length-delimited";
    case WireType::StartGroup: return "group start";
    case WireType::EndGroup: return "group end";
    case WireType::Fixed32: return "fixed32";
    }
    return "unknown";
}

// A varint of at most 10 bytes whose bits fit in 64; `position` moves past it.
uint64_t read_varint(const uint8_t* buffer, std::size_t& position, std::size_t end, const char* what) {
    const std::size_t start = position;
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (position >= end) refuse_at(start, what, "truncated varint");
        const uint8_t byte = buffer[position++];
        // The tenth byte holds bit 63 only.
        if (shift == 63 && (byte & 0x80) != 0) refuse_at(start, what, "varint longer than 10 bytes");
        if (shift == 63 && byte > 1) refuse_at(start, what, "varint overflows 64 bits");
        // Seven bits per byte, lowest group first: AC 02 gives 0x2C, then 2 << 7, together 300.
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return value;  // not reached: the tenth byte ends the loop or is refused
}

uint64_t read_fixed(const uint8_t* buffer, std::size_t& position, std::size_t end, std::size_t width, const char* what) {
    // `position` must not be past `end`, or the unsigned difference would wrap and the test would
    // pass.
    if (end - position < width) refuse_at(position, what, "truncated fixed-width value");
    uint64_t value = 0;
    // Assembled by shifts from the lowest byte up, so the result does not depend on the machine's
    // byte order: 00 00 80 3F gives 0x3F800000, which is 1.0 as a float.
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(buffer[position + i]) << (8 * i);
    position += width;
    return value;
}

float float_from_bits(uint32_t bits) {
    float value;
    // Copying the bytes keeps the bit pattern; a cast would convert the number, and reading
    // through a float pointer would break the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// Does not return: callers carry on as if the condition they tested now holds.
void refuse_at(std::size_t position, const char* what, const std::string& problem) {
    throw ModelFileError(problem + " in " + what + " at byte " + std::to_string(position));
}

// The buffer is borrowed and must outlive the reader. Positions count from the start of the
// buffer, not of the message, so spans and error positions from nested readers share one scale.
MessageReader::MessageReader(const uint8_t* buffer, Span message, const char* what)
    : buffer_(buffer), position_(message.begin), end_(message.end), what_(what) {}

bool MessageReader::next(WireField& field) {
    if (position_ >= end_) return false;
    // Clears what the previous field left, so a varint does not carry an old payload, nor a
    // payload an old scalar.
    field = WireField{};
    field.whole.begin = position_;
    const uint64_t tag = read_varint(buffer_, position_, end_, what_);
    // The low three bits are the wire type, the rest the field number: 0x3A is 58, so field 7 with
    // type 2.
    const uint64_t number = tag >> 3;
    if (number == 0 || number > kLargestFieldNumber) refuse_at(field.whole.begin, what_, "invalid field number");
    field.number = static_cast<uint32_t>(number);
    switch (tag & 7) {
    case 0:
        field.wire_type = WireType::Varint;
        field.scalar = read_varint(buffer_, position_, end_, what_);
        break;
    case 1:
        field.wire_type = WireType::Fixed64;
        field.scalar = read_fixed(buffer_, position_, end_, 8, what_);
        break;
    case 2: {
        field.wire_type = WireType::LengthDelimited;
        const std::size_t length_at = position_;
        const uint64_t length = read_varint(buffer_, position_, end_, what_);
        // Compared with what remains instead of added to the position, since a huge length could
        // wrap the sum. Passing also means the length fits in size_t.
        if (length > end_ - position_) refuse_at(length_at, what_, "length past the end of the message");
        field.payload = {position_, position_ + static_cast<std::size_t>(length)};
        position_ = field.payload.end;
        break;
    }
    case 5:
        field.wire_type = WireType::Fixed32;
        field.scalar = read_fixed(buffer_, position_, end_, 4, what_);
        break;
    default:
        // Groups are long gone from protobuf and ONNX never had any; skipping one would mean
        // matching nested starts and ends, for nothing.
        refuse_at(field.whole.begin, what_, "unsupported wire type " + std::to_string(tag & 7));
    }
    field.whole.end = position_;
    return true;
}

void expect_wire_type(const WireField& field, WireType expected, const char* what) {
    if (field.wire_type == expected) return;
    refuse_at(field.whole.begin, what,
              "field " + std::to_string(field.number) + " is " + wire_type_text(field.wire_type) + ", not " +
                  wire_type_text(expected));
}

// The text is taken by length, so zero bytes inside it are kept; whether it is valid UTF-8 is not
// checked.
std::string field_bytes(const uint8_t* buffer, const WireField& field, const char* what) {
    expect_wire_type(field, WireType::LengthDelimited, what);
    return std::string(reinterpret_cast<const char*>(buffer + field.payload.begin), field.payload.size());
}

int64_t field_int64(const WireField& field, const char* what) {
    expect_wire_type(field, WireType::Varint, what);
    // Negative numbers travel as their 64-bit two's complement, in ten bytes; the cast brings the
    // sign back.
    return static_cast<int64_t>(field.scalar);
}

float field_float(const WireField& field, const char* what) {
    expect_wire_type(field, WireType::Fixed32, what);
    return float_from_bits(static_cast<uint32_t>(field.scalar));
}

// A repeated number field may come packed into one payload or as one field per value, and a parser
// has to take both. Values are appended, so several fields add up in file order, and an empty
// packed payload adds nothing.
void append_varints(const uint8_t* buffer, const WireField& field, const char* what, std::vector<int64_t>& values) {
    if (field.wire_type != WireType::LengthDelimited) {
        values.push_back(field_int64(field, what));
        return;
    }
    std::size_t position = field.payload.begin;
    while (position < field.payload.end) {
        values.push_back(static_cast<int64_t>(read_varint(buffer, position, field.payload.end, what)));
    }
}

void append_floats(const uint8_t* buffer, const WireField& field, const char* what, std::vector<float>& values) {
    if (field.wire_type != WireType::LengthDelimited) {
        values.push_back(field_float(field, what));
        return;
    }
    // Checked up front so that the loop reads whole floats only: 12 bytes give three, 13 are
    // refused.
    if (field.payload.size() % 4 != 0) refuse_at(field.payload.begin, what, "packed floats not a multiple of 4 bytes");
    values.reserve(values.size() + field.payload.size() / 4);
    for (std::size_t position = field.payload.begin; position < field.payload.end;) {
        values.push_back(float_from_bits(static_cast<uint32_t>(read_fixed(buffer, position, field.payload.end, 4, what))));
    }
}

void append_varint(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        // The narrowing keeps the low seven bits and the continuation bit. 300 is written as AC,
        // then 02; zero skips the loop and still takes one byte.
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void append_tag(std::vector<uint8_t>& out, uint32_t number, WireType wire_type) {
    // The enum's numeric value goes into the bytes as it is, so it must equal the protocol's
    // number. Field 12, length-delimited, gives 12 * 8 + 2 = 0x62.
    append_varint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type));
}

// The length stands before the payload, so nested messages are built from the inside out, each
// complete before it is wrapped.
void append_length_delimited(std::vector<uint8_t>& out, uint32_t number, const std::vector<uint8_t>& payload) {
    append_tag(out, number, WireType::LengthDelimited);
    append_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

void append_string_field(std::vector<uint8_t>& out, uint32_t number, const std::string& text) {
    append_tag(out, number, WireType::LengthDelimited);
    append_varint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Zero is written too, not dropped as a default, so a dimension of 0 remains a declared value.
void append_varint_field(std::vector<uint8_t>& out, uint32_t number, uint64_t value) {
    append_tag(out, number, WireType::Varint);
    append_varint(out, value);
}

}  // namespace mivela
