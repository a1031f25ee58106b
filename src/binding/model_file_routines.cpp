/*
 * Answers questions about a model from its raw bytes, and reads the external data files under a
 * folder. The routines that take bytes check for a raw vector, parse it anew on each call and turn
 * parts of the model into R values, so no parsed model is kept between calls. Names such as those
 * mivela_external_locations() returns can go to mivela_read_external_files() with the folder they
 * are relative to.
 */
#include "binding/model_file_routines.h"

#include <fstream>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/r_read.h"
#include "binding/r_strings.h"
#include "binding/unwind.h"
#include "lib/external_files.h"
#include "lib/model_file_queries.h"
#include "lib/model_reading.h"
#include "lib/session_error.h"

using namespace mivela::binding;

namespace {

// The file's bytes in a new raw vector.
Protected file_bytes(const std::filesystem::path& path) {
    // file_size() throws std::filesystem::filesystem_error for a missing file, so the open check
    // below is for a file that has a size but cannot be opened.
    std::uintmax_t size = std::filesystem::file_size(path);
    if (size > static_cast<std::uintmax_t>(R_XLEN_T_MAX)) throw std::length_error("An external data file is too large");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw mivela::SessionError(mivela::SessionErrorKind::ModelLoad, "Cannot open " + path.u8string());
    Protected bytes(r_call([&] { return Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)); }));
    // A file that shrank since its size was taken makes read() fail, and one that grew gives only
    // its first `size` bytes. An empty file skips the read and gives a raw vector of length zero.
    // On a throw, `bytes` drops its registration as it goes out of scope.
    if (size > 0 && !file.read(reinterpret_cast<char*>(RAW(bytes.get())), static_cast<std::streamsize>(size))) {
        throw mivela::SessionError(mivela::SessionErrorKind::ModelLoad, "Cannot read " + path.u8string());
    }
    return bytes;
}

// A routine that reads the model in `bytes` (a raw vector) and answers `answer(model)`.
template <typename Answer>
SEXP reading_model_bytes(const char* routine, SEXP bytes, Answer&& answer) {
    // The type is checked before raw_bytes() runs, and the parsing happens inside
    // converting_session_errors() so that it covers both read_model_bytes() and `answer`.
    return run_routine(routine, {bytes}, [&] {
        if (TYPEOF(bytes) != RAWSXP) throw std::invalid_argument("The model must be a raw vector of its bytes");
        RawBytes model_bytes = raw_bytes(bytes);
        return mivela::converting_session_errors([&] {
            // The model is a temporary that lives until `answer` returns, so an answer must not
            // keep references into it. The text tells where the model came from: a vector of 2048
            // bytes gives "2048 bytes of model".
            return answer(mivela::read_model_bytes(model_bytes.data, model_bytes.size,
                                                   std::to_string(model_bytes.size) + " bytes of model"));
        });
    });
}

}  // namespace

SEXP mivela_external_locations(SEXP bytes, SEXP file) {
    return run_routine("mivela_external_locations", {bytes, file}, [&] {
        if (TYPEOF(bytes) != RAWSXP) throw std::invalid_argument("The model must be a raw vector of its bytes");
        RawBytes model_bytes = raw_bytes(bytes);
        // NULL for `file` means that the model came from memory, and its size stands in for a file
        // name. The same text goes to the parse and to the search for locations.
        std::string origin = file == R_NilValue ? std::to_string(model_bytes.size) + " bytes of model" : as_text(file);
        return mivela::converting_session_errors([&] {
            mivela::Model model = mivela::read_model_bytes(model_bytes.data, model_bytes.size, origin);
            return texts_result(mivela::model_external_locations(model, origin));
        });
    });
}

SEXP mivela_dimension_symbols(SEXP bytes) {
    return reading_model_bytes("mivela_dimension_symbols", bytes, [](const mivela::Model& model) {
        return texts_result(mivela::dimension_symbols(model.graph.inputs));
    });
}

// What the runtime's metadata lacks: list(ir_version, opset_import (versions named by domain, in
// file order), producer_version).
SEXP mivela_model_file_facts(SEXP bytes) {
    return reading_model_bytes("mivela_model_file_facts", bytes, [](const mivela::Model& model) {
        std::vector<std::string> domains;
        std::vector<double> versions;
        // Both vectors grow in step, so element i of each describes the same import: domain "a" at
        // version 3, then "b" at version 1, becomes c(a = 3, b = 1). A domain listed twice keeps
        // both entries. Versions travel as doubles, since base R has no 64-bit integer type; whole
        // numbers are exact up to 2^53.
        for (const mivela::OperatorSet& opset : model.opset_imports) {
            domains.push_back(opset.domain);
            versions.push_back(static_cast<double>(opset.version));
        }
        Protected opsets = doubles_result(versions);
        Protected names = texts_result(domains);
        set_attribute(opsets.get(), R_NamesSymbol, names.get());
        // Values and names are matched by position, so the two lists must keep the same order.
        return named_list_result({doubles_result({static_cast<double>(model.ir_version)}), opsets,
                                  text_result(model.producer_version)},
                                 {"ir_version", "opset_import", "producer_version"});
    });
}

SEXP mivela_read_external_files(SEXP folder, SEXP locations, SEXP read) {
    return run_routine("mivela_read_external_files", {folder, locations, read}, [&] {
        std::filesystem::path root = std::filesystem::u8path(as_text(folder));
        if (TYPEOF(locations) != STRSXP) throw std::invalid_argument("The file names must be text");
        std::vector<std::string> names = utf8_texts(locations);
        bool reading = as_logical_scalar(read);
        return mivela::converting_session_errors([&] {
            // Holds a registration for each vector, so files already read survive the allocations
            // for later ones; all their contents are in memory at once.
            std::vector<Protected> files;
            for (const std::string& name : names) {
                std::filesystem::path path = mivela::external_file_path(root, name);
                // Without `read` the result still has one element per name, each NULL, and every
                // name has gone through external_file_path() all the same.
                files.push_back(reading ? file_bytes(path) : Protected(R_NilValue));
            }
            return named_list_result(files, names);
        });
    });
}
