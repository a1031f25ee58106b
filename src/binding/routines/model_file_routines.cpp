/*
 * Answers questions about a model from its raw bytes, and reads whole files into raw vectors. The
 * routines that take bytes go through reading_model(), which parses them and hands the model to a
 * lambda that builds the R result; those that take paths go through file_bytes(). Both ways run
 * inside converting_session_errors(), itself inside run_package_routine(). Nothing is kept between
 * calls, so each question parses the bytes anew.
 */
#include "binding/routines/package_routines.h"

#include <system_error>
#include <optional>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/frame/frame.h"
#include "binding/r_access/unwind.h"
#include "binding/r_values/convert.h"
#include "binding/r_values/r_read.h"
#include "binding/r_values/r_strings.h"
#include "lib/errors/session_error.h"
#include "lib/model_bytes/external_files.h"
#include "lib/model_bytes/model_reading.h"
#include "lib/model_file/classifier_outputs.h"
#include "lib/model_file/model_file_queries.h"

using namespace mivela::binding;

namespace {

// The file's bytes in a new raw vector.
Protected file_bytes(const std::filesystem::path& path) {
    // The overload with an error code does not throw a filesystem error, so a missing or
    // unreadable path is reported as a session error that names it.
    std::error_code failure;
    std::uintmax_t size = std::filesystem::file_size(path, failure);
    if (failure) throw mivela::SessionError(mivela::SessionErrorKind::ModelLoad, "Cannot open " + path.u8string());
    // Must come before the cast to R_xlen_t below, which could not hold a larger size.
    if (size > static_cast<std::uintmax_t>(R_XLEN_T_MAX)) throw std::length_error("The file is too large");
    // The allocation may raise an R error, hence r_call. The file is then read straight into R's
    // memory, with no second buffer of the same size.
    Protected bytes(r_call([&] { return Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)); }));
    if (!mivela::read_file_into(path, RAW(bytes.get()), static_cast<std::size_t>(size))) {
        throw mivela::SessionError(mivela::SessionErrorKind::ModelLoad, "Cannot read " + path.u8string());
    }
    return bytes;
}

// Reads the model in `bytes` (a raw vector), named in errors by `file` or else by its size, and
// hands it to `use`; what the reader refuses becomes a session error.
template <typename Use>
Protected reading_model(SEXP bytes, SEXP file, Use use) {
    // Checked before the bytes are touched, since raw_bytes() is meant for a raw vector.
    if (TYPEOF(bytes) != RAWSXP) throw std::invalid_argument("The model must be a raw vector of its bytes");
    RawBytes model_bytes = raw_bytes(bytes);
    // Without a file name, a model of 1024 bytes is called "1024 bytes of model".
    std::string origin = file == R_NilValue ? std::to_string(model_bytes.size) + " bytes of model" : as_text(file);
    // `use` runs inside the conversion as well, so session errors raised while a result is being
    // built are converted like those of the reader.
    return mivela::converting_session_errors([&] {
        return use(mivela::read_model_bytes(model_bytes.data, model_bytes.size, origin), origin);
    });
}

// An empty text stands for "none" and becomes NA, so R can tell it from a name.
Protected optional_text_result(const std::string& text) {
    return text.empty() ? Protected(r_call([] { return Rf_ScalarString(NA_STRING); })) : text_result(text);
}

// The labels as texts, and as numbers when they are integers.
Protected classifier_result(const mivela::ClassifierOutputs& found) {
    const mivela::ClassLabels& labels = found.labels;
    // Text labels take precedence, and `numbers` then stays NULL. Otherwise the integers fill
    // both: labels 0, 1, 2 give the texts "0", "1", "2" and the doubles 0, 1, 2. With no labels of
    // either kind, both come out as vectors of length zero.
    std::vector<std::string> texts = labels.strings;
    Protected numbers(R_NilValue);
    if (texts.empty()) {
        numbers = Protected(r_call([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(labels.ints.size())); }));
        for (std::size_t i = 0; i < labels.ints.size(); ++i) {
            texts.push_back(std::to_string(labels.ints[i]));
            // A double is exact for integers only up to 2^53; beyond that the text is the one that
            // keeps every digit.
            REAL(numbers.get())[i] = static_cast<double>(labels.ints[i]);
        }
    }
    return named_list_result({texts_result(texts), numbers, optional_text_result(found.label_output),
                              optional_text_result(found.probability_output), logical_result(found.probability_maps)},
                             {"labels", "numbers", "label_output", "probability_output", "probability_maps"});
}

}  // namespace

// `file` only names the model in messages and may be NULL; the model itself comes from `bytes`.
SEXP mivela_external_locations(SEXP bytes, SEXP file) {
    return run_package_routine("mivela_external_locations", {bytes, file}, [&] {
        return reading_model(bytes, file, [](const mivela::Model& model, const std::string& origin) {
            return texts_result(mivela::model_external_locations(model, origin));
        });
    });
}

// Looks at the graph's inputs only, so a symbol that appears just in an output is not among the
// results.
SEXP mivela_dimension_symbols(SEXP bytes) {
    return run_package_routine("mivela_dimension_symbols", {bytes}, [&] {
        return reading_model(bytes, R_NilValue, [](const mivela::Model& model, const std::string&) {
            return texts_result(mivela::dimension_symbols(model.graph.inputs));
        });
    });
}

// What the runtime's metadata lacks: list(ir_version, opset_import (versions named by domain, in
// file order), producer_version).
SEXP mivela_model_file_facts(SEXP bytes) {
    return run_package_routine("mivela_model_file_facts", {bytes}, [&] {
        return reading_model(bytes, R_NilValue, [](const mivela::Model& model, const std::string&) {
            std::vector<std::string> domains;
            std::vector<double> versions;
            for (const mivela::OperatorSet& opset : model.opset_imports) {
                domains.push_back(opset.domain);
                versions.push_back(static_cast<double>(opset.version));
            }
            // Both vectors are held while the other is allocated, as an allocation may collect
            // what nothing protects. Domains and versions were pushed in step, so each name lands
            // on its own version.
            Protected opsets = doubles_result(versions);
            Protected names = texts_result(domains);
            set_attribute(opsets.get(), R_NamesSymbol, names.get());
            return named_list_result({doubles_result({static_cast<double>(model.ir_version)}), opsets,
                                      text_result(model.producer_version)},
                                     {"ir_version", "opset_import", "producer_version"});
        });
    });
}

SEXP mivela_classifier_outputs(SEXP bytes) {
    return run_package_routine("mivela_classifier_outputs", {bytes}, [&] {
        return reading_model(bytes, R_NilValue, [](const mivela::Model& model, const std::string&) {
            std::optional<mivela::ClassifierOutputs> found = mivela::classifier_outputs(model.graph);
            return found ? classifier_result(*found) : Protected(R_NilValue);
        });
    });
}

// Gives a list named by location, in the order asked for, with a location given twice read twice.
// All the files are in memory together at the end.
SEXP mivela_read_external_files(SEXP folder, SEXP locations, SEXP read) {
    return run_package_routine("mivela_read_external_files", {folder, locations, read}, [&] {
        std::filesystem::path root = std::filesystem::u8path(as_text(folder));
        // utf8_texts() reads string cells, so anything but a character vector has to be turned
        // away first.
        if (TYPEOF(locations) != STRSXP) throw std::invalid_argument("The file names must be text");
        std::vector<std::string> names = utf8_texts(locations);
        bool reading = as_logical_scalar(read);
        return mivela::converting_session_errors([&] {
            std::vector<Protected> files;
            for (const std::string& name : names) {
                // Resolved even when `read` is false, so whatever this raises for a name comes up
                // without a file being read; the entries are then NULL.
                std::filesystem::path path = mivela::external_file_path(root, name);
                files.push_back(reading ? file_bytes(path) : Protected(R_NilValue));
            }
            return named_list_result(files, names);
        });
    });
}

// A model file's bytes, read faster than readBin() reads them (read_file_into()); R has checked that
// it names a regular file with something in it.
SEXP mivela_read_file(SEXP file) {
    return run_package_routine("mivela_read_file", {file}, [&] {
        std::string name = as_text(file);
        // The path is built from UTF-8 whatever the native encoding is.
        return mivela::converting_session_errors([&] { return file_bytes(std::filesystem::u8path(name)); });
    });
}
