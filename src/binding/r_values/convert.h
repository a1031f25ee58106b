// Conversions between R arguments and native values, and of native results back into R.
// Argument conversions throw BindingError with the texts users see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/r_access/protection.h"
#include "binding/r_access/r_headers.h"

namespace mivela::binding {

// One text: a length-1 character vector, a symbol or a string cell; bytes as R stores them.
std::string as_text(SEXP value);
// A text argument naming a file, as R's file functions would open it (see file_name()).
std::string as_file_path(SEXP value);
// TRUE or FALSE from a length-1 logical vector.
bool as_logical_scalar(SEXP value);
// The values of an integer vector (factors included); NA stays the smallest 32-bit integer.
std::vector<int32_t> as_integer_sequence(SEXP value);
// A list or NULL, handed on as it is.
SEXP as_list(SEXP value);

// A length-1 character vector holding `text` as UTF-8; the empty text is R's blank string.
Protected text_result(std::string_view text);
Protected texts_result(const std::vector<std::string>& texts);
// A raw vector of the bytes, which R keeps as they are: no string cell, no encoding.
Protected raw_result(std::string_view bytes);
Protected integers_result(const std::vector<int32_t>& values);
Protected doubles_result(const std::vector<double>& values);
// A length-1 logical vector; NA_LOGICAL for "unset".
Protected logical_result(int value);
// A list of the given elements, in order, without names.
Protected list_result(const std::vector<Protected>& elements);
// A list of the given elements with a names attribute (UTF-8), set through set_attribute().
Protected named_list_result(const std::vector<Protected>& elements, const std::vector<std::string>& names);

// Makes a string cell marked UTF-8. Call inside r_call().
SEXP make_utf8_char(std::string_view text);

// The text of a string cell, NA as "NA", bytes as stored. Only inspects.
std::string_view char_text(SEXP string_cell);

}  // namespace mivela::binding
