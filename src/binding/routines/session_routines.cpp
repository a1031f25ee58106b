// Each routine names its conversions and its work; the frame does the rest.
#include "binding/routines/package_routines.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/frame/frame.h"
#include "binding/handles/handles.h"
#include "binding/r_access/settled_argument.h"
#include "binding/r_values/binding_error.h"
#include "binding/r_values/convert.h"
#include "binding/r_values/r_read.h"
#include "binding/r_values/r_strings.h"
#include "binding/routines/session_record.h"
#include "lib/errors/session_error.h"
#include "lib/loading/runtime_start.h"
#include "lib/loading/session_cache.h"
#include "lib/loading/session_source.h"
#include "lib/model_bytes/background_hash.h"
#include "lib/model_bytes/file_stamp.h"
#include "lib/model_bytes/model_reading.h"
#include "lib/model_bytes/sha256.h"
#include "lib/session/model_metadata.h"
#include "lib/session/session.h"
#include "lib/settings/machine_load.h"
#include "lib/settings/providers.h"

using mivela::RSession;
using namespace mivela::binding;

namespace {

// Connects R to model sessions that live behind external pointers: R makes, rebuilds, runs,
// inspects and closes them through these routines. Creating a session reads its record, settles
// the settings, loads the model and keeps a copy of the record in the handle. When a copy of that
// handle turns up empty, the restore routine rebuilds the session in place from the kept record.
// Rebuilt sessions share loaded models through the process-wide cache, keyed by model identity and
// settings; lookup by model key, closing and the cache listing work on that same cache, while a
// newly created session is not entered in it.
const char* const session_tag = "mivela::RSession";
const char* const closed_text = "This session was closed";

// The callers have made sure that `pointer` is an external pointer. The tests run from left to
// right, so the element is read only once the tag is known to be a single text. An ALTREP tag is
// refused, because reading its element could run code of its class.
bool has_session_tag(SEXP pointer) {
    SEXP tag = R_ExternalPtrTag(pointer);
    return TYPEOF(tag) == STRSXP && Rf_xlength(tag) == 1 && !ALTREP(tag) && STRING_ELT(tag, 0) != NA_STRING &&
           std::string(R_CHAR(STRING_ELT(tag, 0))) == session_tag;
}

// The record an empty handle can be rebuilt from, or null.
SEXP restorable_record(SEXP pointer) {
    // The record is borrowed: it stays alive through the pointer's protected slot, so it must not
    // be used after mark_closed() has replaced it there.
    SEXP record = R_ExternalPtrProtected(pointer);
    // Checks only the tag and the outer form. The fields are checked later by
    // read_session_record(), which throws, so a record returned here may still fail to rebuild.
    // The null is a C++ null pointer and not R's NULL.
    return has_session_tag(pointer) && looks_like_session_record(record) ? record : nullptr;
}

// Lets both live and empty handles through, so a caller has to tell those two apart itself before
// it asks for the session.
void require_pointer(SEXP self) {
    HandleState state = handle_state(self, ClassId::RSession);
    if (state == HandleState::NotAPointer) throw BindingError(BindingErrorKind::NotExternalPtr, self);
    if (state == HandleState::Foreign) throw BindingError(BindingErrorKind::WrongHandleClass, self, session_tag);
}

// Takes an integer vector only, so 8L gives 8 while the double 8 is refused. Zero is a valid
// capacity; NA and negative counts throw before the cast, which would turn them into huge sizes.
std::size_t as_capacity(SEXP value) {
    if (TYPEOF(value) != INTSXP || Rf_xlength(value) != 1) throw std::invalid_argument("The cache size must be one integer");
    int capacity = read_r_vector(value, [&] { return INTEGER_ELT(value, 0); });
    if (capacity == NA_INTEGER || capacity < 0) throw std::invalid_argument("The cache size must be 0 or more");
    return static_cast<std::size_t>(capacity);
}

// R reports a failed allocation by a jump that would skip C++ destructors, so these small
// constructors allocate inside r_call().
Protected na_text_result() { return Protected(r_call([] { return Rf_ScalarString(NA_STRING); })); }
Protected number_result(double value) { return Protected(r_call([&] { return Rf_ScalarReal(value); })); }
Protected integer_result(int value) { return Protected(r_call([&] { return Rf_ScalarInteger(value); })); }
// Empty text stands for "not set" in the settings and in the session, and R sees it as NA, not as
// "".
Protected optional_text_result(const std::string& text) { return text.empty() ? na_text_result() : text_result(text); }

// R has no 64-bit integer type, so the values travel as doubles. They are exact up to 2^53; beyond
// that, 9007199254740993 would arrive as 9007199254740992.
Protected named_numbers_result(const std::vector<std::pair<std::string, int64_t>>& entries) {
    std::vector<std::string> names;
    // Protected before the names are allocated, since that later allocation may start R's garbage
    // collector.
    Protected numbers(r_call([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(entries.size())); }));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        names.push_back(entries[i].first);
        REAL(numbers.get())[i] = static_cast<double>(entries[i].second);
    }
    Protected name_vector = texts_result(names);
    set_attribute(numbers.get(), R_NamesSymbol, name_vector.get());
    return numbers;
}

// Order and repeated names are kept as they are in `entries`. The values stay protected while the
// vector of names is made.
Protected named_texts_result(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> names, values;
    for (const auto& [name, value] : entries) {
        names.push_back(name);
        values.push_back(value);
    }
    Protected texts = texts_result(values);
    Protected name_vector = texts_result(names);
    set_attribute(texts.get(), R_NamesSymbol, name_vector.get());
    return texts;
}

// The providers by name, each with its options (a named character vector).
Protected providers_result(const std::vector<mivela::ProviderChoice>& providers) {
    // Each element stays protected while the next provider's vector is allocated. `options` and
    // `names` grow together, so position i in both belongs to the same provider.
    std::vector<Protected> options;
    std::vector<std::string> names;
    for (const mivela::ProviderChoice& provider : providers) {
        options.push_back(named_texts_result(provider.options));
        names.push_back(provider.name);
    }
    return named_list_result(options, names);
}

// Turns the numeric marks for "not chosen" into NA: inter_op_threads of 0 or less, a negative
// log_level and a negative spinning. So spinning -1 becomes NA, 0 FALSE and 1 TRUE. The log level
// is tested before it is used as an index into the level names.
Protected settings_result(const mivela::SessionSettings& settings) {
    std::vector<Protected> values{integer_result(settings.threads),
                                  logical_result(settings.threads_by_default),
                                  text_result(mivela::optimization_name(settings.optimization)),
                                  logical_result(settings.arena),
                                  logical_result(settings.memory_pattern),
                                  integer_result(settings.inter_op_threads > 0 ? settings.inter_op_threads : NA_INTEGER),
                                  text_result(mivela::execution_mode_name(settings.execution_mode)),
                                  named_numbers_result(settings.dimensions),
                                  providers_result(settings.providers),
                                  settings.log_level < 0 ? na_text_result()
                                                         : text_result(mivela::log_level_names()[settings.log_level]),
                                  optional_text_result(settings.log_id),
                                  logical_result(settings.spinning < 0 ? NA_LOGICAL : settings.spinning),
                                  logical_result(settings.spinning_by_default),
                                  optional_text_result(settings.chosen_from),
                                  named_texts_result(settings.config),
                                  optional_text_result(settings.profile_prefix),
                                  optional_text_result(settings.optimized_file)};
    // Names are matched to `values` by position alone, so a setting added to one list needs its
    // name at the same place in the other. Two names differ from their fields: "profile" is
    // profile_prefix and "save_optimized" is optimized_file.
    return named_list_result(values, {"threads", "threads_by_default", "optimization", "arena", "memory_pattern",
                                      "inter_op_threads", "execution_mode", "dimensions", "providers", "log_level",
                                      "log_id", "spinning", "spinning_by_default", "chosen_from", "config", "profile",
                                      "save_optimized"});
}

// A model that comes as a file is read once, here, for its stamp (taken before it is read) and
// for what load_model() reads of it; nothing is read for bytes.
std::optional<mivela::StampedModelFile> read_source_file(const mivela::ModelSource& source) {
    if (source.has_bytes) return std::nullopt;
    return mivela::read_stamped_model_file(source.file);
}

// Gives load_model() a null pointer when the model came as bytes. The pointer leads into the
// optional, so it is good only while that optional lives and keeps its value.
const mivela::StampedModelFile* pointer_to(const std::optional<mivela::StampedModelFile>& read) {
    return read ? &*read : nullptr;
}

// Loads the model of a record whose bytes have not been hashed yet. The hashes are computed on
// a thread of their own while the runtime loads (they cost no time beside it), unless the model
// is named by its hash in what the load may say; they are checked against what the record states.
std::shared_ptr<mivela::RuntimeSession> load_hashing(SessionRecord& read,
                                                     const std::optional<mivela::StampedModelFile>& file_read) {
    // These sources are checked first and loaded second, so a hash that differs throws before any
    // loading. On the path below, a difference shows only after the model has been loaded.
    if (!read.source.has_bytes || read.source.named_by_hash()) {
        verify_record_bytes(read);
        return mivela::converting_session_errors(
            [&] { return mivela::load_model(read.source, read.settings, pointer_to(file_read)); });
    }
    auto loaded = mivela::converting_session_errors([&] {
        // Constructed before the load so that the two overlap. The buffers being hashed point into
        // the record's raw vector, so the record must stay alive until the hashes have been taken.
        mivela::BackgroundHashes hashes(read.source.hashed_buffers());
        auto session = mivela::load_model(read.source, read.settings, pointer_to(file_read));
        // From here on the source knows its hash. The create routine relies on this when it later
        // asks for the source's key and writes the hash into the kept record.
        read.source.take_hashes(hashes.hashes());
        return session;
    });
    // If this throws, `loaded` is dropped on the way out and no handle is ever made for the model.
    check_record_hash(read);
    return loaded;
}

// A key sent by chunked scoring: list(hash = <hex>, external = <hex named by location>).
mivela::ModelKey read_model_key(SEXP value) {
    // The two elements are taken by position, hash first and external files second; the list's own
    // names are not looked at.
    if (TYPEOF(value) != VECSXP || Rf_xlength(value) != 2) throw std::invalid_argument("A model key is a list of two");
    SEXP hash = VECTOR_ELT(value, 0);
    SEXP external = VECTOR_ELT(value, 1);
    if (TYPEOF(hash) != STRSXP || Rf_xlength(hash) != 1 || TYPEOF(external) != STRSXP) {
        throw std::invalid_argument("A model key holds texts");
    }
    mivela::ModelKey key;
    key.hash = as_text(hash);
    std::vector<std::string> hashes = utf8_texts(external);
    std::vector<std::string> locations;
    if (!hashes.empty()) {
        // Names are asked for only when there are external hashes, so a model without external
        // files may send an unnamed empty vector. The equal length checked here is what lets the
        // loop below index `locations` with the index of `hashes`.
        SEXP names = Rf_getAttrib(external, R_NamesSymbol);
        if (TYPEOF(names) != STRSXP || Rf_xlength(names) != Rf_xlength(external)) {
            throw std::invalid_argument("A model key names its external files");
        }
        locations = utf8_texts(names);
    }
    // One flag gathers the main hash and each external entry. Malformed entries are still added to
    // the key, which does no harm, as the throw after the loop discards it. For example, two good
    // hashes named "a.bin" and "" fail because of the empty second name.
    bool well_formed = mivela::is_sha256_hex(key.hash);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        well_formed = well_formed && mivela::is_sha256_hex(hashes[i]) && !locations[i].empty();
        key.external.emplace_back(locations[i], hashes[i]);
    }
    if (!well_formed) throw std::invalid_argument("A model key holds SHA-256 hashes");
    return key;
}

// The counterpart of read_model_key(): the hash comes first, then the hashes named by location, so
// R can hand the result back to mivela_session_cached() unchanged. Without external files the
// second element is an empty text vector, which the reader accepts.
Protected model_key_result(const mivela::ModelKey& key) {
    std::vector<std::string> locations, hashes;
    for (const auto& [location, hash] : key.external) {
        locations.push_back(location);
        hashes.push_back(hash);
    }
    Protected external = texts_result(hashes);
    Protected names = texts_result(locations);
    set_attribute(external.get(), R_NamesSymbol, names.get());
    return named_list_result({text_result(key.hash), external}, {"hash", "external"});
}

// The optimized model's files: the one the runtime writes while it makes the session, and the
// name that file takes once the session is made (R renames it), which the session reports.
std::pair<std::string, std::string> optimized_files(SEXP value) {
    if (TYPEOF(value) != STRSXP || Rf_xlength(value) != 2) {
        throw std::invalid_argument("The optimized model's files are two texts");
    }
    Utf8Strings files = utf8_strings(value);
    // The null tests come first because the later ones read the first character of each text.
    if (files.texts[0] == nullptr || files.texts[1] == nullptr || *files.texts[0] == '\0' || *files.texts[1] == '\0') {
        throw std::invalid_argument("The optimized model's files are named");
    }
    // The pair copies the characters, so it depends on neither `files` nor the R vector after the
    // return.
    return {files.texts[0], files.texts[1]};
}

// Marks the record of `self` closed; the model's bytes go with it.
void mark_closed(SEXP self, const std::string& file) {
    SEXP record = R_ExternalPtrProtected(self);
    // A handle whose slot holds no record, such as one from a path, still gets a closed record,
    // built from the file name alone.
    Protected closed = looks_like_session_record(record) ? closed_session_record(record, file) : closed_path_record(file);
    // Overwriting the slot drops the handle's reference to the old record, so R can free the
    // model's bytes once nothing else refers to them. An external pointer is not copied on
    // assignment, so each R variable that holds this one sees the change.
    R_SetExternalPtrProtected(self, closed.get());
}

}  // namespace

SEXP mivela_session_create(SEXP record, SEXP defaults, SEXP external_folder, SEXP profile_prefix,
                           SEXP optimized_file) {
    return run_package_routine("mivela_session_create", {record, defaults, external_folder, profile_prefix, optimized_file}, [&] {
        SessionRecord read = read_session_record(record);
        if (read.closed) throw std::invalid_argument("A closed session's record makes no session");
        // Where this process writes: given beside the record, never in it.
        if (profile_prefix != R_NilValue) read.settings.profile_prefix = as_text(profile_prefix);
        // `first` goes into the settings that load_model() sees and `second` into those the
        // finished session reports. Both stay empty when no optimized model was asked for.
        std::pair<std::string, std::string> optimized;
        if (optimized_file != R_NilValue) optimized = optimized_files(optimized_file);
        read.settings.optimized_file = optimized.first;
        // The runtime is started before the record's providers are checked, the same order
        // mivela_providers() uses before it lists them.
        mivela::start_runtime();
        mivela::require_available(read.settings.providers);
        // Where the external files were read from: the runtime reads constants of subgraphs from
        // there itself. It is not part of the record: a rebuilt session gets no folder.
        if (external_folder != R_NilValue) read.source.external_folder = as_text(external_folder);
        // onnx_session() has just read the bytes from the file the record names.
        read.source.file_names_bytes = true;
        // The process's choices are filled in before the limit is applied, so the limit sees the
        // final thread count. Both steps come before the load, which works from these settings.
        resolve_defaults(read.settings, as_chosen_defaults(defaults));
        mivela::limit_threads(read.settings);  // R refuses larger counts before this
        std::optional<mivela::StampedModelFile> file_read = read_source_file(read.source);
        auto loaded = load_hashing(read, file_read);
        // A run cut to move it to the library's thread would stay in the profile.
        if (!read.settings.profile_prefix.empty()) loaded->pace.handed_over = true;
        // `loaded` is moved away here, so anything to be set on the runtime session through it has
        // to be set above.
        RSession session = RSession::over(std::move(loaded), read.source.file, read.source.origin(), read.settings);
        // Must follow load_hashing(), which computes the hash that the key is made from.
        session.model_key = read.source.key();
        if (file_read) session.loaded_stamp = std::move(file_read->stamp);
        // mivela_session_end_profiling() goes by this flag to decide whether there is a profile to
        // end.
        session.profiling = !read.settings.profile_prefix.empty();
        // Replaces the name the runtime wrote to with the lasting one, in the session's settings
        // only and only after the load, which needed the first name.
        session.settings->optimized_file = optimized.second;
        // The handle keeps its own list, so that nothing done to the caller's list reaches it; it
        // states the hash computed here, which every process that rebuilds the session checks.
        Protected kept(r_call([&] { return Rf_shallow_duplicate(record); }));
        // The duplicate is shallow: the list is new but the model's raw vector is shared, so
        // setting the hash leaves the caller's list alone without copying the bytes. A record
        // without bytes states no hash and is left as it is.
        if (read.source.has_bytes) set_record_hash(kept.get(), read.source.hash);
        return make_handle(std::move(session), HandleExtras{kept.get(), {"onnx_session"}});
    });
}

SEXP mivela_session_restore(SEXP self, SEXP defaults, SEXP cache_capacity) {
    return run_package_routine("mivela_session_restore", {self, defaults, cache_capacity}, [&] {
        require_pointer(self);
        // Both arguments are converted before the state is looked at, so a wrong one is reported
        // even when the handle is already live.
        ChosenDefaults chosen = as_chosen_defaults(defaults);
        std::size_t capacity = as_capacity(cache_capacity);
        // A live handle needs no rebuilding; the empty vector means that there are no warnings to
        // raise.
        if (handle_state(self, ClassId::RSession) == HandleState::Live) return texts_result({});
        SEXP record = restorable_record(self);
        if (record == nullptr) throw BindingError(BindingErrorKind::NullHandle, self);
        SessionRecord read = read_session_record(record);
        if (read.closed) throw std::invalid_argument(closed_text);
        // The hash is needed before the cache can be searched, so it cannot run beside the load as
        // it does in load_hashing(). A changed record also fails here, before a cached model could
        // be returned for it.
        verify_record_bytes(read);
        mivela::start_runtime();
        mivela::require_available(read.settings.providers);
        resolve_defaults(read.settings, chosen);
        // Applied before the key is made, so the key describes the settings the session really
        // gets, and not the count that was asked for.
        std::vector<std::string> warnings = mivela::limit_threads(read.settings);
        std::optional<mivela::StampedModelFile> file_read = read_source_file(read.source);
        // A file's identity is formed with the stamp taken before the file was read; bytes pass an
        // empty stamp. mivela_session_cached() joins identity, "|" and settings key in the same
        // way, and the two must stay alike or its lookups will miss.
        std::string key = read.source.identity(file_read ? file_read->stamp : std::string()) + "|" +
                          mivela::settings_key(read.settings);
        std::shared_ptr<mivela::RuntimeSession> loaded;
        if (const mivela::SessionCache::Entry* entry = mivela::session_cache().find_entry(key)) {
            // Shares the runtime session already loaded: the handle gets one more reference and
            // nothing is loaded again.
            loaded = entry->session;
            mivela::keep_choice(read.settings, entry->settings);
        } else {
            loaded = mivela::converting_session_errors(
                [&] { return mivela::load_model(read.source, read.settings, pointer_to(file_read)); });
            // Entered only after the load succeeded, so a failing model leaves no entry behind.
            // `loaded` is copied here, which gives the cache a reference of its own beside the
            // session's.
            mivela::session_cache().insert({key, read.source.origin(), loaded, 1, read.settings}, capacity);
        }
        // A model that came as bytes is named by them: the file a record names was not read here.
        const std::string& file = read.source.has_bytes ? std::string() : read.source.file;
        RSession session = RSession::over(std::move(loaded), file, read.source.origin(), read.settings);
        // Lets mivela_session_close() find the cache entry. The create routine sets no such key,
        // so closing its sessions leaves the cache alone.
        session.cache_key = key;
        session.model_key = read.source.key();
        if (file_read) session.loaded_stamp = std::move(file_read->stamp);
        // Fills `self` itself, so whatever in R refers to this pointer has the session at once.
        // Coming after the load, it leaves the handle empty, with its record in place, when an
        // earlier step throws, and a later call can try again.
        revive_handle(self, std::move(session));
        // R raises them: a warning may be turned into an error, which must not jump from here.
        return texts_result(warnings);
    });
}

SEXP mivela_session_key(SEXP self) {
    return run_package_routine("mivela_session_key", {self}, [&] {
        const RSession& session = shared_ref<RSession>(self);
        // Without a hash there is nothing to look up: read_model_key() would refuse an empty one,
        // so R gets NULL.
        return session.model_key.hash.empty() ? Protected(R_NilValue) : model_key_result(session.model_key);
    });
}

SEXP mivela_session_cached(SEXP key, SEXP options, SEXP defaults) {
    return run_package_routine("mivela_session_cached", {key, options, defaults}, [&] {
        mivela::ModelKey model = read_model_key(key);
        mivela::SessionSettings settings = read_record_settings(options);
        // Follows the restore routine step for step, defaults first and limit second. If 8 threads
        // were chosen and the limit is 4, both routines must build their key from settings with 4.
        resolve_defaults(settings, as_chosen_defaults(defaults));
        std::vector<std::string> warnings = mivela::limit_threads(settings);
        // The cache's keys are made from hashes this process computed from bytes it got: the key
        // given finds only a model whose bytes have those hashes.
        std::string cache_key = model.identity() + "|" + mivela::settings_key(settings);
        const mivela::SessionCache::Entry* entry = mivela::session_cache().find_entry(cache_key);
        // A miss is an ordinary answer and not an error: the session is NULL, and warnings about
        // the thread count are dropped with it.
        if (entry == nullptr) return named_list_result({Protected(R_NilValue), texts_result({})}, {"session", "warnings"});
        mivela::keep_choice(settings, entry->settings);
        // There is no record here to take names from, so the file is left empty and the origin
        // comes from the cache entry.
        RSession session = RSession::over(entry->session, std::string(), entry->origin, settings);
        session.cache_key = cache_key;
        session.model_key = std::move(model);
        // This handle carries no record. If a copy of it arrives empty in another process,
        // restorable_record() finds nothing and the restore routine throws.
        Protected handle = make_handle(std::move(session), HandleExtras{R_NilValue, {"onnx_session"}});
        return named_list_result({handle, texts_result(warnings)}, {"session", "warnings"});
    });
}

SEXP mivela_sha256(SEXP bytes) {
    return run_package_routine("mivela_sha256", {bytes}, [&] {
        if (TYPEOF(bytes) != RAWSXP) throw std::invalid_argument("The bytes to hash must be a raw vector");
        RawBytes hashed = raw_bytes(bytes);
        return text_result(mivela::sha256_hex(hashed.data, hashed.size));
    });
}

SEXP mivela_file_stamp(SEXP file) {
    // An empty stamp reaches R as NA.
    return run_package_routine("mivela_file_stamp", {file}, [&] { return optional_text_result(mivela::file_stamp(as_text(file))); });
}

SEXP mivela_thread_limit() {
    return run_package_routine("mivela_thread_limit", {}, [&] { return integer_result(mivela::thread_limit()); });
}

SEXP mivela_machine_load() {
    return run_package_routine("mivela_machine_load", {}, [&] {
        mivela::MachineLoad load = mivela::machine_load();
        // A negative count of busy cores becomes NA, which keeps it apart from a true 0.
        return named_list_result({integer_result(load.allowed_cores), integer_result(load.online_cores),
                                  number_result(load.busy_cores < 0 ? NA_REAL : load.busy_cores), text_result(load.basis)},
                                 {"allowed", "online", "busy", "basis"});
    });
}

SEXP mivela_session_close(SEXP self) {
    return run_package_routine("close", {self}, [&] {
        require_pointer(self);
        if (handle_state(self, ClassId::RSession) == HandleState::Empty) {
            // A copy not yet rebuilt is closed too: it must not come back to life later.
            if (restorable_record(self) != nullptr) mark_closed(self, "");
            // FALSE tells R that no live session was closed here, so closing an empty handle is
            // not an error.
            return logical_result(FALSE);
        }
        const RSession& session = shared_ref<RSession>(self);
        // Other handles may share this runtime session. They hold references of their own, so
        // dropping the cache entry does not end it for them.
        if (!session.cache_key.empty()) mivela::session_cache().erase(session.cache_key);
        // Done before the release for two reasons: `session` is a reference into the object about
        // to be released, and if making the closed record fails, the handle is still live and not
        // an empty one that could be rebuilt.
        mark_closed(self, session.model_file);
        release_handle(self, ClassId::RSession);
        return logical_result(TRUE);
    });
}

// NULL when R must evaluate the inputs itself (see settled_argument.h), or when `self` is not
// a live session.
SEXP mivela_session_run(SEXP self, SEXP frame) {
    SEXP inputs = settled_argument(frame, "inputs");
    // Tests for a C++ null pointer, which R's NULL object is not.
    if (inputs == nullptr) return R_NilValue;
    return run_routine_returning_failure("run", {self, inputs}, [&] {
        // A copy to rebuild, or no session at all: R does with it what the method does.
        if (handle_state(self, ClassId::RSession) != HandleState::Live) return Protected(R_NilValue);
        return shared_ref<RSession>(self).run(as_list(inputs));
    });
}

// No C++ object lives here: R's error may leave at once.
SEXP mivela_raise_module_text(SEXP text) {
    // The type and length are tested before the element is read. The characters are passed on as a
    // plain pointer because the destructor of a std::string would be skipped by R's jump.
    bool one_text = TYPEOF(text) == STRSXP && XLENGTH(text) == 1 && STRING_ELT(text, 0) != NA_STRING;
    raise_module_text(one_text ? CHAR(STRING_ELT(text, 0)) : "a text is needed");
}

SEXP mivela_session_state(SEXP self) {
    return run_package_routine("mivela_session_state", {self}, [&] {
        // The pointer alone decides the first three answers; only an empty handle needs its record
        // read to tell "closed", "restorable" and "empty" apart.
        switch (handle_state(self, ClassId::RSession)) {
            case HandleState::Live: return text_result("live");
            case HandleState::Foreign: return text_result("foreign");
            case HandleState::NotAPointer: return text_result("not_a_handle");
            case HandleState::Empty: break;
        }
        SEXP record = R_ExternalPtrProtected(self);
        if (!looks_like_session_record(record)) return text_result("empty");
        try {
            if (read_session_record(record).closed) return text_result("closed");
        } catch (const std::invalid_argument&) {
            // A damaged record rebuilds nothing, but rebuilding it is what says what is wrong.
        }
        // Uses the same tag test as restorable_record(), so the answer agrees with what the
        // restore routine accepts. "restorable" means that a rebuild can be tried; a damaged
        // record also ends here and fails when it is rebuilt.
        return text_result(has_session_tag(self) ? "restorable" : "empty");
    });
}

SEXP mivela_session_record(SEXP self) {
    return run_package_routine("mivela_session_record", {self}, [&] {
        // Any external pointer will do, live or empty, and its tag is not checked. The record is
        // returned even when it is marked closed.
        if (TYPEOF(self) != EXTPTRSXP) throw BindingError(BindingErrorKind::NotExternalPtr, self);
        SEXP record = R_ExternalPtrProtected(self);
        return Protected(looks_like_session_record(record) ? record : R_NilValue);
    });
}

SEXP mivela_session_settings(SEXP self) {
    return run_package_routine("mivela_session_settings", {self}, [&] {
        const RSession& session = shared_ref<RSession>(self);
        // These are the settings after defaults and limits were applied, which can differ from the
        // options in the record.
        return session.settings ? settings_result(*session.settings) : Protected(R_NilValue);
    });
}

SEXP mivela_session_file(SEXP self) {
    return run_package_routine("mivela_session_file", {self}, [&] {
        return optional_text_result(shared_ref<RSession>(self).model_file);
    });
}

SEXP mivela_session_file_stamp(SEXP self) {
    return run_package_routine("mivela_session_file_stamp", {self}, [&] {
        const RSession& session = shared_ref<RSession>(self);
        // Stamped afresh on each call, so R can compare it with the stamp from loading to see
        // whether the file has changed. A session without a file gives NA.
        std::string now = session.model_file.empty() ? std::string() : mivela::model_files_stamp(session.model_file);
        std::vector<Protected> stamps{optional_text_result(session.loaded_stamp), optional_text_result(now)};
        return named_list_result(stamps, {"loaded", "now"});
    });
}

SEXP mivela_session_unloaded(SEXP record) {
    return run_package_routine("mivela_session_unloaded", {record}, [&] {
        // Checked now, so that a record that could never be loaded fails here and not where it goes.
        if (read_session_record(record).closed) throw std::invalid_argument("A closed session's record makes no session");
        // The copy keeps later changes to the caller's list out of the handle. The stated hash is
        // not checked against the bytes here; mivela_session_restore() does that before it loads
        // anything.
        Protected kept(r_call([&] { return Rf_shallow_duplicate(record); }));
        return make_empty_handle(ClassId::RSession, HandleExtras{kept.get(), {"onnx_session"}});
    });
}

SEXP mivela_session_cache(SEXP release) {
    return run_package_routine("mivela_session_cache", {release}, [&] {
        bool clear = as_logical_scalar(release);
        std::vector<std::string> models;
        std::vector<int32_t> sessions, uses;
        // Taken by reference because a copied entry would hold the session once more and raise its
        // use count. With two rebuilt sessions and the cache the count is 3, reported as 2.
        for (const auto& entry : mivela::session_cache().entries()) {
            models.push_back(entry.origin);
            // Every session rebuilt with the model holds it, and so does the cache.
            sessions.push_back(static_cast<int32_t>(entry.session.use_count() - 1));
            uses.push_back(static_cast<int32_t>(entry.uses));
        }
        // Cleared after the listing, so the result describes what the cache held before. Live
        // sessions keep their models through their own references.
        if (clear) mivela::session_cache().clear();
        return named_list_result({texts_result(models), integers_result(sessions), integers_result(uses)},
                                 {"model", "sessions", "uses"});
    });
}

SEXP mivela_model_metadata(SEXP self) {
    return run_package_routine("model_metadata", {self}, [&] {
        const RSession& session = shared_ref<RSession>(self);
        mivela::ModelMetadata metadata =
            mivela::converting_session_errors([&] { return mivela::read_model_metadata(*session.session); });
        // Values and names are paired by position. The version goes out as a double because R's
        // integer has only 32 bits, and a model without one gives NA.
        std::vector<Protected> values{text_result(metadata.producer_name), text_result(metadata.graph_name),
                                      text_result(metadata.graph_description), text_result(metadata.domain),
                                      text_result(metadata.description),
                                      number_result(metadata.version ? static_cast<double>(*metadata.version) : NA_REAL),
                                      named_texts_result(metadata.custom)};
        return named_list_result(values, {"producer_name", "graph_name", "graph_description", "domain", "description",
                                          "version", "custom"});
    });
}

SEXP mivela_providers() {
    return run_package_routine("mivela_providers", {}, [&] {
        mivela::start_runtime();
        return texts_result(mivela::available_providers());
    });
}

SEXP mivela_provider_names() {
    // Unlike mivela_providers(), this does not start the runtime first.
    return run_package_routine("mivela_provider_names", {}, [&] { return texts_result(mivela::appendable_providers()); });
}

SEXP mivela_path_like_options(SEXP keys, SEXP values) {
    return run_package_routine("mivela_path_like_options", {keys, values}, [&] {
        // Equal lengths are required because the loop reads both vectors with one index.
        if (TYPEOF(keys) != STRSXP || TYPEOF(values) != STRSXP || Rf_xlength(keys) != Rf_xlength(values)) {
            throw std::invalid_argument("Option keys and values must be texts of one length");
        }
        std::vector<std::string> key_texts = utf8_texts(keys), value_texts = utf8_texts(values);
        std::vector<std::string> path_like;
        for (std::size_t i = 0; i < key_texts.size(); ++i) {
            // Only keys are returned, in the order given; a key that occurs twice with path-like
            // values is listed twice.
            if (mivela::path_like_option(key_texts[i], value_texts[i])) path_like.push_back(key_texts[i]);
        }
        return texts_result(path_like);
    });
}

SEXP mivela_config_keys() {
    return run_package_routine("mivela_config_keys", {}, [&] { return texts_result(mivela::config_keys()); });
}

SEXP mivela_session_end_profiling(SEXP self) {
    return run_package_routine("model_profile", {self}, [&] {
        // Exclusive access, since this call changes the session's profile file and its flag.
        RSession& session = exclusive_ref<RSession>(self);
        // Read before the flag is cleared. A second call therefore returns the same file with
        // TRUE, and a session that was never profiled also gives TRUE, with its empty file name as
        // NA.
        bool ended_before = !session.profiling;
        if (session.profiling) {
            // If ending the profile throws, the flag stays set, so a later call tries again.
            session.profile_file = mivela::converting_session_errors([&] { return mivela::end_profiling(*session.session); });
            session.profiling = false;
        }
        return named_list_result({optional_text_result(session.profile_file), logical_result(ended_before)},
                                 {"file", "ended_before"});
    });
}
