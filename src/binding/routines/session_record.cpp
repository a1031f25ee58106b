/*
 * Reads the R list that stands for a session (its model bytes or file, hash, options and closed
 * flag) into C++ values, and writes the closed forms of that list. read_session_record first
 * checks the field names, then the closed flag, and goes on to the source, the hash and the
 * options only for an open record. The field readers check type, length, NA and range before a
 * value is used, and refuse through damaged(), which gives the errors one R class. Two steps are
 * left to the caller: verify_record_bytes hashes the bytes and compares them with the stated hash,
 * and resolve_defaults fills in the settings the record left open.
 */
#include "binding/routines/session_record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/r_access/unwind.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"
#include "binding/r_values/quoted_text.h"
#include "binding/r_values/r_read.h"
#include "binding/r_values/r_strings.h"

namespace mivela::binding {

namespace ort = runtime::ort;

namespace {

// The order matters: closed_path_record pairs these names with its values by position. `external`
// is not listed because it is optional, and a list without it must still count as a record.
const char* const record_fields[] = {"model", "file", "hash", "size", "options", "closed"};

// Being [[noreturn]], it lets choice_field end without a return statement and lets callers use a
// value straight after the check that would have refused it.
[[noreturn]] void damaged(const std::string& what) {
    throw ClassedRefusal("mivela_record_error", "Not a usable session record: " + what);
}

// The element of a named list called `name`, or null when there is none.
SEXP element(SEXP list, const char* name) {
    // Absence is nullptr, while a field that is present and NULL comes back as R_NilValue. The
    // difference matters: a record with `model = NULL` has the field, and names its model by file.
    if (TYPEOF(list) != VECSXP) return nullptr;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP || Rf_xlength(names) != Rf_xlength(list)) return nullptr;
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
        SEXP cell = read_r_vector(names, [&] { return STRING_ELT(names, i); });
        // R_CHAR of NA_STRING is the text "NA", so without the first test a missing name would
        // match a field called NA. When a name occurs twice, the first one is used.
        if (cell != NA_STRING && std::strcmp(R_CHAR(cell), name) == 0) {
            return read_r_vector(list, [&] { return VECTOR_ELT(list, i); });
        }
    }
    return nullptr;
}

SEXP required(SEXP list, const char* name) {
    SEXP value = element(list, name);
    // Only absence is refused here; a field holding NULL passes, and the caller has to check its
    // type.
    if (value == nullptr) damaged(std::string("it has no `") + name + "`");
    return value;
}

bool is_single(SEXP value, int type) { return TYPEOF(value) == type && Rf_xlength(value) == 1; }

// One number from an integer or double vector of length 1; NA (and NaN) give nothing.
std::optional<double> single_number(SEXP value) {
    // Starting from NaN lets an integer NA fall through to the same test as a double one. Without
    // the check against NA_INTEGER it would be read as -2147483648, the value R stores for it.
    double read = NAN;
    if (is_single(value, INTSXP)) {
        int integer = read_r_vector(value, [&] { return INTEGER_ELT(value, 0); });
        if (integer != NA_INTEGER) read = integer;
    } else if (is_single(value, REALSXP)) {
        read = read_r_vector(value, [&] { return REAL_ELT(value, 0); });
    } else {
        // Thrown as a plain invalid_argument, not through damaged(), because this function does
        // not know the field's name; callers catch it and raise an error that names what they were
        // reading.
        throw std::invalid_argument("not one number");
    }
    if (std::isnan(read)) return std::nullopt;
    return read;
}

// What a damaged field holds, for the error that names it: one number, flag or text as R prints
// it (a text cut short), or else its type and length.
std::string shown(SEXP value) {
    if (Rf_xlength(value) == 1) {
        switch (TYPEOF(value)) {
            case REALSXP:
            case INTSXP: {
                // Cannot throw here, as the type and the length of 1 have just been established.
                std::optional<double> number = single_number(value);
                if (!number) return "NA";
                char text[32];
                // Fifteen significant digits print 0.1 + 0.2 as 0.3 and 2 as 2. The longest
                // result, such as -1.23456789012345e-308, has 22 characters and fits the buffer
                // with its ending NUL.
                std::snprintf(text, sizeof text, "%.15g", *number);
                return text;
            }
            case LGLSXP: {
                int flag = read_r_vector(value, [&] { return LOGICAL_ELT(value, 0); });
                return flag == NA_LOGICAL ? "NA" : flag ? "TRUE" : "FALSE";
            }
            case STRSXP: {
                SEXP cell = read_r_vector(value, [&] { return STRING_ELT(value, 0); });
                if (cell == NA_STRING) return "NA";
                std::string text = replace_invalid_utf8(utf8_texts(cell).front());
                // The cut is made by bytes and can split a character, so the piece is repaired a
                // second time: after 39 ASCII letters, a two-byte "é" would leave only its first
                // byte at position 40.
                return text.size() > 40 ? quote_text(replace_invalid_utf8(text.substr(0, 40))) + "..." : quote_text(text);
            }
            default: break;
        }
    }
    // Reached by vectors of any other length and by types without a case above: c(1, 2) reads "of
    // type double and length 2", and NULL "of type NULL and length 0".
    return std::string("of type ") + Rf_type2char(TYPEOF(value)) + " and length " + std::to_string(Rf_xlength(value));
}

// A field's name and what it holds, for the error.
std::string field_holding(const char* name, SEXP value) { return std::string("`") + name + "` is " + shown(value); }

// A text field: one string, NA standing for "none" when `none_allowed`.
std::string text_field(SEXP list, const char* name, bool none_allowed) {
    SEXP value = required(list, name);
    if (!is_single(value, STRSXP)) damaged(field_holding(name, value) + ", not one text");
    SEXP cell = read_r_vector(value, [&] { return STRING_ELT(value, 0); });
    if (cell == NA_STRING) {
        if (!none_allowed) damaged(std::string("`") + name + "` is NA");
        // NA becomes the empty text, so callers cannot tell it from a field that holds "".
        return {};
    }
    return utf8_texts(cell).front();
}

bool logical_field(SEXP list, const char* name) {
    SEXP value = required(list, name);
    if (!is_single(value, LGLSXP)) damaged(field_holding(name, value) + ", not TRUE or FALSE");
    int flag = read_r_vector(value, [&] { return LOGICAL_ELT(value, 0); });
    // NA has to be refused before the conversion below: R stores it as a nonzero integer, so it
    // would otherwise turn into TRUE.
    if (flag == NA_LOGICAL) damaged(std::string("`") + name + "` is NA");
    return flag != 0;
}

bool is_count(double value) {
    // NaN fails the first comparison. The upper bound makes the callers' cast to int defined: 4
    // passes, while 0, 2.5 and 3e9 do not.
    return value >= 1 && value <= std::numeric_limits<int>::max() && value == std::floor(value);
}

// A count of threads, a whole number of at least 1; NA gives 0, "the default".
int count_field(SEXP list, const char* name) {
    SEXP field = required(list, name);
    std::optional<double> value;
    try {
        value = single_number(field);
    } catch (const std::invalid_argument&) {
        damaged(field_holding(name, field) + ", not one number");
    }
    // A stored 0 is refused by is_count, so a result of 0 can only come from NA; read_settings
    // relies on this to recognise a default.
    if (!value) return 0;
    if (!is_count(*value)) damaged(field_holding(name, field) + ", not a whole number of at least 1");
    return static_cast<int>(*value);
}

// Compares the text with each choice exactly, case included, and returns the runtime constant
// paired with it. The field is fetched again at the end only to show in the error what it held.
int choice_field(SEXP list, const char* name, const std::vector<std::pair<const char*, int>>& choices) {
    std::string text = text_field(list, name, false);
    for (const auto& [choice, value] : choices) {
        if (text == choice) return value;
    }
    damaged(field_holding(name, required(list, name)) + ", not one of its choices");
}

std::vector<std::pair<std::string, int64_t>> dimensions_field(SEXP list) {
    SEXP value = required(list, "dimensions");
    std::vector<std::pair<std::string, int64_t>> dimensions;
    // NULL and an empty vector both mean that no dimension is fixed; this comes before the type
    // test, which NULL would fail.
    if (TYPEOF(value) == NILSXP || Rf_xlength(value) == 0) return dimensions;
    if (TYPEOF(value) != INTSXP && TYPEOF(value) != REALSXP) damaged("`dimensions` is not numeric");
    SEXP names = Rf_getAttrib(value, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) damaged("`dimensions` has no names");
    std::vector<std::string> texts = utf8_texts(names);
    for (R_xlen_t i = 0; i < Rf_xlength(value); ++i) {
        SEXP cell = read_r_vector(names, [&] { return STRING_ELT(names, i); });
        if (cell == NA_STRING || texts[i].empty() || texts[i].find('\0') != std::string::npos) {
            damaged("a name in `dimensions` is missing");
        }
        double size = TYPEOF(value) == INTSXP
                          ? read_r_vector(value, [&] {
                                int read = INTEGER_ELT(value, i);
                                // An integer NA is turned into NaN so that the range test below
                                // refuses it together with a double NA.
                                return read == NA_INTEGER ? NAN : static_cast<double>(read);
                            })
                          : read_r_vector(value, [&] { return REAL_ELT(value, i); });
        // Negated so that NaN is refused too. Up to 2^53 a double holds every whole number
        // exactly, so the cast to int64_t changes nothing: 224 passes, 0 and 1.5 are refused.
        if (!(size >= 1 && size <= 9007199254740992.0) || size != std::floor(size)) {
            damaged("a size in `dimensions` is not a whole number of at least 1");
        }
        dimensions.emplace_back(texts[i], static_cast<int64_t>(size));
    }
    return dimensions;
}

// A named character vector, each name and value one non-empty text (NULL or empty: none).
std::vector<std::pair<std::string, std::string>> named_texts(SEXP value, const std::string& field) {
    std::vector<std::pair<std::string, std::string>> entries;
    // Accepts nullptr as well, so callers can pass what element() returns without checking first:
    // a missing field, NULL and an empty vector all give no entries.
    if (value == nullptr || TYPEOF(value) == NILSXP || Rf_xlength(value) == 0) return entries;
    if (TYPEOF(value) != STRSXP) damaged("`" + field + "` is not text");
    SEXP names = Rf_getAttrib(value, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP || Rf_xlength(names) != Rf_xlength(value)) damaged("`" + field + "` has no names");
    std::vector<std::string> keys = utf8_texts(names);
    std::vector<std::string> texts = utf8_texts(value);
    for (R_xlen_t i = 0; i < Rf_xlength(value); ++i) {
        SEXP name = read_r_vector(names, [&] { return STRING_ELT(names, i); });
        SEXP text = read_r_vector(value, [&] { return STRING_ELT(value, i); });
        const std::string& key = keys[static_cast<std::size_t>(i)];
        // NA is looked for in the R cells, because in the converted texts it could no longer be
        // told from ordinary text.
        if (name == NA_STRING || text == NA_STRING || key.empty()) damaged("an entry of `" + field + "` is missing");
        for (const auto& seen : entries) {
            // Refused, since two values under one key would leave it open which of them applies.
            if (seen.first == key) damaged("`" + field + "` names an entry twice");
        }
        entries.emplace_back(key, texts[static_cast<std::size_t>(i)]);
    }
    return entries;
}

// The providers by name, with options that name no path; only those this package can ask for.
std::vector<ProviderChoice> providers_field(SEXP options) {
    SEXP value = element(options, "providers");
    std::vector<ProviderChoice> providers;
    // Older or simpler records may lack the field: absent and NULL both give an empty list of
    // providers.
    if (value == nullptr || TYPEOF(value) == NILSXP) return providers;
    if (TYPEOF(value) != VECSXP) damaged("`providers` is not a list");
    for (R_xlen_t i = 0; i < Rf_xlength(value); ++i) {
        SEXP entry = read_r_vector(value, [&] { return VECTOR_ELT(value, i); });
        if (TYPEOF(entry) != VECSXP) damaged("a provider is not a list");
        // The name must be there and not NA, while the options may be missing. The entry is
        // complete before the checks below look at it, and it is moved into the result only once
        // they have passed.
        ProviderChoice choice{text_field(entry, "name", false), named_texts(element(entry, "options"), "options")};
        if (!provider_appendable(choice.name)) damaged("`providers` names one that cannot be asked for");
        for (const ProviderChoice& seen : providers) {
            if (seen.name == choice.name) damaged("`providers` names one twice");
        }
        for (const auto& [key, text] : choice.options) {
            // Tests key and value together, for every option; one that looks like a path refuses
            // the whole record instead of being left out quietly.
            if (path_like_option(key, text)) damaged("a provider's option names a path");
        }
        providers.push_back(std::move(choice));
    }
    return providers;
}

// An optional text field; absent or NA gives the empty text.
std::string optional_text(SEXP options, const char* name) {
    // Only a missing field is excused. One that is present must still be a single text or NA, so a
    // number in `log_id` is refused.
    return element(options, name) == nullptr ? std::string() : text_field(options, name, true);
}

void read_log_and_config(SEXP options, SessionSettings& settings) {
    std::string level = optional_text(options, "log_level");
    if (!level.empty()) {
        settings.log_level = log_level_of(level);
        // log_level_of gives a negative number for a name it does not know. An absent, NA or empty
        // level skips this block and leaves the setting as SessionSettings starts it.
        if (settings.log_level < 0) damaged(field_holding("log_level", element(options, "log_level")) + ", not one of its choices");
    }
    settings.log_id = optional_text(options, "log_id");
    // size() counts bytes, so an id with accented letters reaches the limit with fewer characters.
    if (settings.log_id.size() > 256) damaged("`log_id` is longer than 256 bytes");
    SEXP spinning = element(options, "spinning");
    if (spinning != nullptr) {
        if (!is_single(spinning, LGLSXP)) damaged("`spinning` is not TRUE, FALSE or NA");
        int flag = read_r_vector(spinning, [&] { return LOGICAL_ELT(spinning, 0); });
        // NA: chosen for the machine (records made before that had no NA; those without the
        // field keep the runtime's default).
        settings.spinning_by_default = flag == NA_LOGICAL;
        // Three states: 1 for TRUE, 0 for FALSE and -1 for NA. The -1 stands until
        // resolve_defaults replaces it, which it does because spinning_by_default has been set
        // beside it.
        settings.spinning = flag == NA_LOGICAL ? -1 : flag != 0;
    }
    settings.config = named_texts(element(options, "config"), "config");
    const std::vector<std::string>& keys = config_keys();
    for (const auto& [key, text] : settings.config) {
        // Keys are checked against a fixed list, so a record cannot hand the runtime an arbitrary
        // configuration entry.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) damaged("`config` has a key a session may not set");
        if (text != "0" && text != "1") damaged("a value in `config` is neither \"0\" nor \"1\"");
    }
}

// Fields are read in a fixed order and the first bad one ends the reading, so an error names one
// field even when several are damaged.
SessionSettings read_settings(SEXP options) {
    if (TYPEOF(options) != VECSXP) damaged("`options` is not a list");
    SessionSettings settings;
    int threads = count_field(options, "threads");
    // 0 is how count_field reports NA. The flag is kept apart from the number because
    // resolve_defaults later overwrites `threads`, after which the number alone would not show
    // that it was a default.
    settings.threads_by_default = threads == 0;
    settings.threads = threads;
    settings.optimization = choice_field(options, "optimization",
                                         {{"none", ort::graph_optimization::none},
                                          {"basic", ort::graph_optimization::basic},
                                          {"extended", ort::graph_optimization::extended},
                                          {"all", ort::graph_optimization::all}});
    settings.arena = logical_field(options, "arena");
    settings.memory_pattern = logical_field(options, "memory_pattern");
    // Here a 0 from NA simply stays: unlike `threads`, this count has no by-default flag, and
    // resolve_defaults does not touch it.
    settings.inter_op_threads = count_field(options, "inter_op_threads");
    settings.execution_mode = choice_field(options, "execution_mode",
                                           {{"sequential", ort::execution_mode::sequential},
                                            {"parallel", ort::execution_mode::parallel}});
    settings.dimensions = dimensions_field(options);
    settings.providers = providers_field(options);
    read_log_and_config(options, settings);
    return settings;
}

// The model's external data files: an optional list of raw vectors named by the location the
// model gives each (records made before models could have them have none).
std::vector<mivela::ExternalFile> external_field(SEXP record) {
    SEXP files = element(record, "external");
    std::vector<mivela::ExternalFile> external;
    if (files == nullptr || TYPEOF(files) == NILSXP) return external;
    if (TYPEOF(files) != VECSXP) damaged("`external` is not a list");
    R_xlen_t count = Rf_xlength(files);
    if (count == 0) return external;
    SEXP names = Rf_getAttrib(files, R_NamesSymbol);
    // Names are required only once the list is known to have entries, since an empty list usually
    // carries none.
    if (TYPEOF(names) != STRSXP || Rf_xlength(names) != count) damaged("`external` is not named by file");
    std::vector<std::string> locations = utf8_texts(names);
    for (R_xlen_t i = 0; i < count; ++i) {
        SEXP name = read_r_vector(names, [&] { return STRING_ELT(names, i); });
        SEXP bytes = read_r_vector(files, [&] { return VECTOR_ELT(files, i); });
        const std::string& location = locations[static_cast<std::size_t>(i)];
        if (name == NA_STRING || location.empty() || location.find('\0') != std::string::npos) {
            damaged("a file in `external` has no name");
        }
        if (TYPEOF(bytes) != RAWSXP) damaged("a file in `external` is not bytes");
        for (const mivela::ExternalFile& seen : external) {
            // The location is the key by which the model refers to the file, so two entries with
            // the same one would be ambiguous.
            if (seen.location == location) damaged("`external` names a file twice");
        }
        RawBytes file_bytes = raw_bytes(bytes);
        external.push_back({location, file_bytes.data, file_bytes.size});
    }
    return external;
}

ModelSource read_source(SEXP record) {
    ModelSource source;
    SEXP model = required(record, "model");
    // Read before the model is looked at, because both kinds of record may have it: with bytes it
    // is optional, without them it is what gets loaded.
    source.file = text_field(record, "file", true);
    if (TYPEOF(model) == RAWSXP) {
        source.has_bytes = true;
        source.size = static_cast<std::size_t>(Rf_xlength(model));
        // This is a pointer into the R vector, not a copy. The record has to stay reachable from R
        // for as long as the source's bytes are used.
        source.bytes = read_r_vector(model, [&] { return static_cast<const void*>(RAW(model)); });
        std::optional<double> size;
        try {
            size = single_number(required(record, "size"));
        } catch (const std::invalid_argument&) {
            damaged("`size` is not one number");
        }
        // An NA size is not compared. Otherwise it must equal the vector's length, which catches a
        // record whose bytes were cut short or exchanged without needing the hash.
        if (size && *size != static_cast<double>(source.size)) damaged("`size` is not the number of the model's bytes");
        source.external = external_field(record);
    } else if (TYPEOF(model) != NILSXP) {
        damaged("`model` is neither bytes nor NULL");
    } else if (source.file.empty()) {
        damaged("it holds neither the model's bytes nor its file");
    }
    // A relative path would name whatever file the working directory holds under that name.
    if (!source.file.empty() && !std::filesystem::u8path(source.file).is_absolute()) {
        damaged("`file` is not an absolute path");
    }
    return source;
}

}  // namespace

// Looks only at the names, not at what the fields hold, so it is cheap enough to tell a record
// from another value. A field set to NULL counts as present, and further fields do no harm.
bool looks_like_session_record(SEXP value) {
    if (TYPEOF(value) != VECSXP) return false;
    for (const char* field : record_fields) {
        if (element(value, field) == nullptr) return false;
    }
    return true;
}

SessionRecord read_session_record(SEXP record) {
    if (!looks_like_session_record(record)) damaged("it is not a list with the fields of one");
    SessionRecord read;
    read.closed = logical_field(record, "closed");
    // A closed record ends here, with its source and settings left as they start. It must, because
    // closed_path_record writes NULL for the model and the options, and the checks below would
    // refuse those options.
    if (read.closed) return read;
    read.source = read_source(record);
    read.stated_hash = text_field(record, "hash", true);
    // A hash vouches for bytes the record holds. Checked against a file, the runtime would open
    // the file again after the check, and find there whatever is there then; and no session
    // of the package writes such a record.
    if (!read.source.has_bytes && !read.stated_hash.empty()) {
        damaged("it states a hash for a model it does not hold, only names its file");
    }
    read.settings = read_settings(required(record, "options"));
    return read;
}

void verify_record_bytes(SessionRecord& record) {
    // The hash has to be computed first: check_record_hash compares against source.hash and does
    // not fill it. read_session_record does neither, so its result is unverified until this has
    // run.
    record.source.hash_bytes();
    check_record_hash(record);
}

SessionSettings read_record_settings(SEXP options) { return read_settings(options); }

void check_record_hash(const SessionRecord& record) {
    const std::string& stated = record.stated_hash;
    // Nothing is compared when the record holds no bytes or states no hash; both return quietly,
    // not as a failure.
    if (!record.source.has_bytes || stated.empty()) return;
    if (stated != record.source.hash) {
        // Twelve characters of each hash are enough to tell them apart in a message. The stated
        // one comes from the record and may have any length, so the dots follow only when
        // something was cut: "abc" is shown as abc.
        damaged("its model's bytes have the SHA-256 " + record.source.hash.substr(0, 12) + "..., not the " +
                stated.substr(0, 12) + (stated.size() > 12 ? "..." : "") + " it states");
    }
}

// Touches only what the record left open. With threads NA, spinning TRUE and a choice of 4 threads
// without spinning, threads becomes 4 and spinning stays 1; chosen_from is then set because one of
// the two was chosen. When both were stated, it is left alone.
void resolve_defaults(SessionSettings& settings, const ChosenDefaults& chosen) {
    if (settings.threads_by_default) settings.threads = chosen.threads;
    if (settings.spinning_by_default) settings.spinning = chosen.spinning ? 1 : 0;
    if (settings.threads_by_default || settings.spinning_by_default) settings.chosen_from = chosen.from;
}

Protected closed_session_record(SEXP record, const std::string& file) {
    // The list is copied but its elements are shared, so the model's bytes are not duplicated, and
    // replacing elements below leaves the caller's record as it was.
    Protected closed(r_call([&] { return Rf_shallow_duplicate(record); }));
    R_xlen_t count = Rf_xlength(closed.get());
    SEXP names = Rf_getAttrib(closed.get(), R_NamesSymbol);
    Protected no(logical_result(TRUE));
    // A record of a file alone names what it loads; one with bytes, the file that was read here.
    SEXP model = element(record, "model");
    // Must be read from the original list before the loop, which empties the `model` slot of the
    // copy.
    bool had_bytes = model != nullptr && TYPEOF(model) == RAWSXP;
    // Made before the loop so that the loop only stores values. An empty `file` is written as NA,
    // which text_field reads back as the empty text.
    Protected file_text(file.empty() ? r_call([] { return Rf_ScalarString(NA_STRING); }) : text_result(file).get());
    r_call([&] {
        for (R_xlen_t i = 0; i < count; ++i) {
            const char* name = R_CHAR(STRING_ELT(names, i));
            // SET_VECTOR_ELT with R_NilValue keeps the slot and its name, where assigning NULL
            // with `$<-` in R would remove them. The list therefore still has every field that
            // looks_like_session_record asks for.
            if (std::strcmp(name, "model") == 0) SET_VECTOR_ELT(closed.get(), i, R_NilValue);
            if (std::strcmp(name, "closed") == 0) SET_VECTOR_ELT(closed.get(), i, no.get());
            if (had_bytes && std::strcmp(name, "file") == 0) SET_VECTOR_ELT(closed.get(), i, file_text.get());
        }
    });
    return closed;
}

// Writes into the list it is given, without a copy, so everything in R that refers to this list
// sees the new hash. A list with no `hash` field is left unchanged. The text is made and protected
// first, before the loop stores it.
void set_record_hash(SEXP record, const std::string& hash) {
    Protected text = text_result(hash);
    R_xlen_t count = Rf_xlength(record);
    SEXP names = Rf_getAttrib(record, R_NamesSymbol);
    r_call([&] {
        for (R_xlen_t i = 0; i < count; ++i) {
            if (std::strcmp(R_CHAR(STRING_ELT(names, i)), "hash") == 0) SET_VECTOR_ELT(record, i, text.get());
        }
    });
}

Protected closed_path_record(const std::string& file) {
    // The values follow record_fields: model NULL, the file, hash NA, size NA, options NULL,
    // closed TRUE. Adding a field there needs a value in the same place here.
    std::vector<Protected> fields{Protected(R_NilValue), text_result(file), Protected(r_call([] {
                                      return Rf_ScalarString(NA_STRING);
                                  })),
                                  Protected(r_call([] { return Rf_ScalarReal(NA_REAL); })), Protected(R_NilValue),
                                  logical_result(TRUE)};
    return named_list_result(fields, std::vector<std::string>(std::begin(record_fields), std::end(record_fields)));
}

ChosenDefaults as_chosen_defaults(SEXP value) {
    const char* form = "The chosen defaults must be list(threads = <count>, spinning = TRUE or FALSE, from = <text>)";
    // Failures here are plain invalid_argument errors, not record errors, because this value is an
    // argument of its own and not part of a record.
    if (TYPEOF(value) != VECSXP) throw std::invalid_argument(form);
    SEXP threads = element(value, "threads");
    SEXP spinning = element(value, "spinning");
    SEXP from = element(value, "from");
    if (threads == nullptr || spinning == nullptr || !is_single(spinning, LGLSXP) || from == nullptr ||
        !is_single(from, STRSXP)) {
        throw std::invalid_argument(form);
    }
    ChosenDefaults chosen;
    // `threads` is only checked for presence above; its type and range are checked here, with
    // as_thread_count's own message.
    chosen.threads = as_thread_count(threads);
    int flag = read_r_vector(spinning, [&] { return LOGICAL_ELT(spinning, 0); });
    if (flag == NA_LOGICAL) throw std::invalid_argument(form);
    chosen.spinning = flag != 0;
    chosen.from = as_text(from);
    return chosen;
}

int as_thread_count(SEXP value) {
    std::optional<double> count;
    try {
        count = single_number(value);
    } catch (const std::invalid_argument&) {
    }
    if (!count || !is_count(*count)) throw std::invalid_argument("A thread count must be one whole number of at least 1");
    return static_cast<int>(*count);
}

}  // namespace mivela::binding
