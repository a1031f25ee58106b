// Texts out of R's strings. Making a cell of an ALTREP character vector, and converting a
// string to another encoding, both run R code that may allocate or raise, so they run under
// unwind protection; converted bytes live on R's transient stack, which is released after each
// string so that a long vector does not pile them up.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "binding/r_access/r_headers.h"

namespace mivela::binding {

// The texts of a character vector, or of one string cell, as zero-terminated UTF-8, in order;
// null for NA. Where R already holds a string in UTF-8 (or as bytes) its own bytes are used, so
// the vector must outlive the texts; the others are converted or copied into `converted`.
struct Utf8Strings {
    std::vector<const char*> texts;
    std::deque<std::string> converted;
};
Utf8Strings utf8_strings(SEXP strings);

// The texts of a character vector, or of one string cell, in UTF-8: each string is converted
// from the encoding R records for it. NA reads as "NA"; bytes-marked strings keep their bytes.
std::vector<std::string> utf8_texts(SEXP strings);

// The name under which R's file functions open the path in `cell` (not NA): a leading `~`
// expanded, in the encoding file names take. Bytes-marked paths keep their bytes.
std::string file_name(SEXP cell);

}  // namespace mivela::binding
