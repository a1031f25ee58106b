#include "binding/r_values/r_strings.h"

#include <cstring>
#include <new>
#include <string_view>

#ifndef _WIN32
#include <langinfo.h>
#endif

#include "binding/r_access/unwind.h"
#include "binding/r_values/convert.h"

namespace mivela::binding {

namespace {

// R's file functions take native paths. The Windows build of the runtime layer takes UTF-8
// (and widens it to UTF-16 itself), so there the path is made UTF-8 instead; since R 4.2 that
// is also R's native encoding there, which R_ExpandFileName expects.
const char* in_file_name_encoding(SEXP cell) {
#ifdef _WIN32
    return Rf_translateCharUTF8(cell);
#else
    return Rf_translateChar(cell);
#endif
}

// Whether unmarked strings are UTF-8 already, decided as R decides it. R would still convert
// them one by one.
bool native_is_utf8() {
#ifdef _WIN32
    return false;
#else
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
#endif
}

bool is_bytes(SEXP cell) { return Rf_getCharCE(cell) == CE_BYTES; }

// Bytes-marked strings have no encoding to convert from, so they count as held as they are.
bool held_as_utf8(SEXP cell, bool native_utf8) {
    cetype_t encoding = Rf_getCharCE(cell);
    return encoding == CE_UTF8 || encoding == CE_BYTES || (encoding == CE_NATIVE && native_utf8);
}

std::string_view utf8_text_of(SEXP cell, bool native_utf8) {
    if (cell == NA_STRING || held_as_utf8(cell, native_utf8)) return char_text(cell);
    return Rf_translateCharUTF8(cell);  // ASCII comes back as it is
}

std::string_view file_name_of(SEXP cell) {
    return R_ExpandFileName(is_bytes(cell) ? R_CHAR(cell) : in_file_name_encoding(cell));
}

// Copying inside R's protected code: a C++ exception must not reach R's frames.
bool copy_text(std::string& out, std::string_view text) noexcept {
    try {
        out.assign(text);
        return true;
    } catch (...) {
        return false;
    }
}

// Converts `cell` and copies the result into `out`, then releases what the conversion took
// from R's transient stack. R code only: call inside r_call. The cell is protected because an
// ALTREP vector need not keep the cells it makes.
template <typename Convert>
bool copy_converted(std::string& out, SEXP cell, Convert convert) {
    Rf_protect(cell);
    void* transient = vmaxget();
    bool copied = copy_text(out, convert(cell));
    vmaxset(transient);
    Rf_unprotect(1);
    return copied;
}

}  // namespace

Utf8Strings utf8_strings(SEXP strings) {
    bool one_cell = TYPEOF(strings) == CHARSXP;
    std::size_t count = one_cell ? 1 : static_cast<std::size_t>(Rf_xlength(strings));
    bool native_utf8 = native_is_utf8();
    auto convert = [native_utf8](SEXP cell) { return utf8_text_of(cell, native_utf8); };
    // An ordinary vector keeps its cells, so their bytes can be used where R holds them.
    bool cells_kept = one_cell || !ALTREP(strings);
    Utf8Strings result;
    result.texts.resize(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        if (cells_kept) {
            SEXP cell = one_cell ? strings : STRING_ELT(strings, static_cast<R_xlen_t>(i));
            if (cell == NA_STRING) continue;
            if (held_as_utf8(cell, native_utf8)) {
                result.texts[i] = R_CHAR(cell);
                continue;
            }
        }
        std::string& text = result.converted.emplace_back();
        bool missing = false;
        bool copied = r_call([&] {
            SEXP cell = one_cell ? strings : STRING_ELT(strings, static_cast<R_xlen_t>(i));
            missing = cell == NA_STRING;
            return missing || copy_converted(text, cell, convert);
        });
        if (!copied) throw std::bad_alloc();
        if (missing) {
            result.converted.pop_back();
        } else {
            result.texts[i] = text.c_str();
        }
    }
    return result;
}

std::vector<std::string> utf8_texts(SEXP strings) {
    Utf8Strings read = utf8_strings(strings);
    std::vector<std::string> texts;
    texts.reserve(read.texts.size());
    for (const char* text : read.texts) texts.emplace_back(text != nullptr ? text : "NA");
    return texts;
}

std::string file_name(SEXP cell) {
    std::string name;
    if (!r_call([&] { return copy_converted(name, cell, file_name_of); })) throw std::bad_alloc();
    return name;
}

}  // namespace mivela::binding
