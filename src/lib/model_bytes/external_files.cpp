/*
 * Checks the files that hold a model's weights outside it and hands their bytes to the runtime.
 * external_file_path() resolves locations on disk; the functions after it work on ExternalFile
 * entries already in memory, matched by location. For a model from bytes, load_model() calls
 * require_external_files(), then add_external_files() on the session options, then
 * bytes_with_subgraph_data(), whose result, if there is one, replaces the model's bytes. Refusals
 * are thrown as SessionError (ModelLoad) built by load_failure().
 */
#include "lib/model_bytes/external_files.h"

#include <algorithm>
#include <random>
#include <system_error>

#include "lib/errors/runtime_failure.h"
#include "lib/errors/session_error.h"
#include "lib/model_file/external_inlining.h"
#include "lib/model_file/model_file_queries.h"
#include "runtime/api_table.h"
#include "runtime/process.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;

namespace {

SessionError load_failure(const std::string& detail) { return SessionError(SessionErrorKind::ModelLoad, detail); }

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
    return text;
}

// Whether `inner` is `outer` or lies below it; both absolute and without links.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Compares whole path components, not characters: /models/ab is not within /models/a, because
    // the components "ab" and "a" differ before outer is used up.
    auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end();
}

constexpr const char* external_folder_key = "session.model_external_initializers_file_folder_path";

// A folder of this process's own that stays empty: where the runtime looks for external data
// that no file of the session's holds, so that it finds nothing. Removed at exit.
struct EmptyFolder {
    std::string path;
    bool made = false;
    ~EmptyFolder() {
        std::error_code failure;
        // remove() deletes a directory only when it is empty, and the error_code overload reports
        // a failure without throwing out of the destructor.
        if (made) std::filesystem::remove(std::filesystem::u8path(path), failure);
    }
};

const EmptyFolder& empty_folder() {
    // Made on the first call and then shared by the whole process. The lambda's result is built
    // directly in the static, so no temporary's destructor removes the folder early.
    static const EmptyFolder folder = [] {
        std::error_code failure;
        std::filesystem::path base = std::filesystem::temp_directory_path(failure);
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path made = base / ("mivela-no-external-data-" + std::to_string(runtime::current_process_id()) +
                                                 "-" + std::to_string(random()));
            // True only when this call created the directory: a name that already exists is not
            // adopted, and another random one is tried.
            if (std::filesystem::create_directory(made, failure)) return EmptyFolder{made.u8string(), true};
        }
        // None could be made: a name nobody made is as empty, if less certainly so.
        return EmptyFolder{(base / "mivela-no-external-data").u8string(), false};
    }();
    return folder;
}

}  // namespace

std::filesystem::path external_file_path(const std::filesystem::path& folder, const std::string& location) {
    auto refused = [&](const std::string& why) {
        return load_failure("The model's external data file '" + location + "' " + why);
    };
    std::filesystem::path relative = std::filesystem::u8path(location);
    // On Windows "C:x" and "\x" are not absolute, yet joining them to the folder would replace its
    // drive or its whole directory, hence the two root checks.
    if (location.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
        throw refused("is not a path relative to the model's folder");
    }
    std::error_code failure;
    std::filesystem::path root = std::filesystem::canonical(folder, failure);
    if (failure) throw refused("cannot be looked for: the folder " + folder.u8string() + " is not there");
    std::filesystem::path file = std::filesystem::canonical(root / relative, failure);
    if (failure) throw refused("is not in " + root.u8string());
    // Both paths are canonical here, so ".." and links are already resolved. With the folder /m,
    // "../w.bin" becomes /w.bin and is refused, while "a/../w.bin" becomes /m/w.bin and passes if
    // /m/a exists.
    if (!lies_within(file, root)) throw refused("lies outside the model's folder " + root.u8string() + ", at " + file.u8string());
    // lies_within() also accepts the folder itself, which the location "." resolves to; this check
    // refuses it and other directories.
    if (!std::filesystem::is_regular_file(file, failure)) throw refused("is not a regular file");
    return file;
}

void require_external_files(const std::vector<std::string>& locations, const std::vector<ExternalFile>& files,
                            const std::string& origin) {
    std::vector<std::string> missing;
    for (const std::string& location : locations) {
        // Locations must match as exact strings: "./w.bin" does not find "w.bin". Missing ones are
        // gathered first so that a single error names them all.
        bool held = std::any_of(files.begin(), files.end(), [&](const ExternalFile& file) { return file.location == location; });
        if (!held) missing.push_back(location);
    }
    if (missing.empty()) return;
    throw load_failure("Failed to load model from " + origin + ": it keeps weights in external file(s) " +
                       quoted_list(missing) + ", which the session does not hold");
}

std::optional<std::vector<uint8_t>> bytes_with_subgraph_data(const void* bytes, std::size_t size, const Model& model,
                                                             const std::vector<ExternalFile>& files,
                                                             const std::string& origin) {
    if (!has_external_data_beyond_initializers(model)) return std::nullopt;
    // Lends a pointer into the caller's buffer without copying; false means that no held file has
    // this location.
    ExternalBytesOf file_of = [&](const std::string& location, const uint8_t*& data, std::size_t& length) {
        auto held = std::find_if(files.begin(), files.end(), [&](const ExternalFile& file) { return file.location == location; });
        if (held == files.end()) return false;
        data = static_cast<const uint8_t*>(held->bytes);
        length = held->size;
        return true;
    };
    try {
        return inlined_model_bytes(static_cast<const uint8_t*>(bytes), size, file_of);
    } catch (const ModelFileError& error) {
        throw load_failure("Failed to load model from " + origin + ": its external data cannot be given (" + error.what() + ")");
    }
}

void add_external_files(ort::OrtSessionOptions* options, const std::vector<ExternalFile>& files,
                        const std::string& folder) {
    if (files.empty()) return;
    std::string read_from = folder.empty() ? empty_folder().path : folder;
    rewording_runtime_failures(as_session_error(SessionErrorKind::ModelLoad, "Failed to set the external data folder: "), [&] {
        runtime::check(runtime::api().call<member::AddSessionConfigEntry>(options, external_folder_key, read_from.c_str()));
    });
    std::vector<std::filesystem::path> names;
    std::vector<const ort::PathChar*> name_pointers;
    std::vector<char*> buffers;
    std::vector<std::size_t> lengths;
    // name_pointers holds addresses of characters owned by the paths in names. Were the vector to
    // grow, its paths would move, and a short string stored inside its path object would move too,
    // leaving a dangling pointer.
    names.reserve(files.size());
    for (const ExternalFile& file : files) {
        names.push_back(std::filesystem::u8path(file.location));
        name_pointers.push_back(names.back().c_str());
        // The runtime only reads the buffers; its declaration takes them as mutable. An empty file
        // gets an address of its own, as R promises none for an empty vector.
        static char empty = 0;
        buffers.push_back(file.size == 0 ? &empty : const_cast<char*>(static_cast<const char*>(file.bytes)));
        lengths.push_back(file.size);
    }
    rewording_runtime_failures(as_session_error(SessionErrorKind::ModelLoad, "Failed to add external data: "), [&] {
        // The three arrays run in step: entry i of each describes files[i].
        runtime::check(runtime::api().call<member::AddExternalInitializersFromFilesInMemory>(
            options, name_pointers.data(), buffers.data(), lengths.data(), files.size()));
    });
}

}  // namespace mivela
