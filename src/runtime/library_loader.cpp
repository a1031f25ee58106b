#include "runtime/library_loader.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/dynamic_library.h"
#include "runtime/fault.h"
#include "runtime/file_metadata.h"
#include "runtime/process.h"

namespace mivela::runtime {

namespace {

// The directory of the host executable (for R, that of R's own binary), against which relative
// runtime paths are tried first. Throws the InternalFault "could not get current executable
// path" when the path cannot be obtained, and "executable is root?" when it has no parent.
std::filesystem::path executable_directory() {
    std::filesystem::path executable = path_from_text(executable_path());
    if (!executable.has_relative_path() || !executable.has_parent_path()) throw InternalFault("executable is root?");
    return executable.parent_path();
}

// Named in the VersionTooOld text. Keep in step with DESCRIPTION (a test compares them).
constexpr const char* binding_name_and_version = "mivela " MIVELA_VERSION;

// Closes a library that failed a check; a library that passed is released to the caller.
class PendingLibrary {
public:
    explicit PendingLibrary(void* handle) : handle_(handle) {}
    PendingLibrary(const PendingLibrary&) = delete;
    PendingLibrary& operator=(const PendingLibrary&) = delete;
    ~PendingLibrary() {
        if (handle_ != nullptr) close_module(handle_);
    }
    void* get() const noexcept { return handle_; }
    void* release() noexcept { return std::exchange(handle_, nullptr); }

private:
    void* handle_;
};

// A relative path is tried next to R's own binary first; otherwise it is handed to the OS
// loader as it is, which then searches its usual places (a bare file name) or the working
// directory (a name with a directory in it).
std::string resolve(const std::string& path) {
    std::filesystem::path requested = path_from_text(path);
    if (requested.is_absolute()) return path;
    // One kind of separator in what error texts show (Windows takes both).
    std::filesystem::path beside_executable = (executable_directory() / requested).make_preferred();
    return path_exists(beside_executable) ? text_from_path(beside_executable) : path;
}

// API version 27 first shipped with 1.27.
constexpr uint32_t minimum_minor_version = 27;

std::optional<uint32_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Whether the text that the runtime's GetVersionString reported names 1.27 or newer. Only the
// second "."-separated component is examined (so 2.27 passes and 2.0 does not); it must be an
// unsigned 32-bit decimal: an optional leading "+", then digits only, without overflow.
bool is_supported_runtime_version(std::string_view version_text) {
    std::size_t first_dot = version_text.find('.');
    if (first_dot == std::string_view::npos) return false;
    std::string_view rest = version_text.substr(first_dot + 1);
    std::string_view minor = rest.substr(0, rest.find('.'));
    std::optional<uint32_t> number = parse_unsigned_decimal(minor);
    return number && *number >= minimum_minor_version;
}

}  // namespace

LoaderError LoaderError::load_failed(std::string path, std::string cause) {
    return LoaderError(Kind::LoadFailed, std::move(path), std::move(cause));
}

LoaderError LoaderError::missing_entry_point(std::string path) {
    return LoaderError(Kind::MissingEntryPoint, std::move(path), {});
}

LoaderError LoaderError::version_too_old(std::string path, std::string version) {
    return LoaderError(Kind::VersionTooOld, std::move(path), std::move(version));
}

std::string LoaderError::text() const {
    switch (kind_) {
        case Kind::LoadFailed:
            return "failed to load from `" + path_ + "`: " + detail_;
        case Kind::MissingEntryPoint:
            return path_ + " does not export `" + ort::entry_point_name + "`";
        case Kind::VersionTooOld:
            return std::string(binding_name_and_version) + " is not compatible with the ONNX Runtime library at `" +
                   path_ + "`: expected GetVersionString to return '1.27.x' or newer, but got '" + detail_ + "'";
    }
    return {};
}

LoadResult load_runtime_library(const std::string& requested_path) {
    std::string path = resolve(requested_path);

    OpenedModule opened = open_module(path);
    PendingLibrary library(opened.handle);
    if (library.get() == nullptr) return LoaderError::load_failed(path, std::move(opened.failure));

    void* entry_point = find_export(library.get(), ort::entry_point_name);
    if (entry_point == nullptr) return LoaderError::missing_entry_point(path);

    auto get_api_base = reinterpret_cast<ort::GetApiBaseFunction>(entry_point);
    const ort::ApiBase* base = get_api_base();
    if (base == nullptr) throw InternalFault("OrtGetApiBase returned a null pointer");
    if (base->GetVersionString == nullptr) throw InternalFault("the runtime has no GetVersionString");
    const char* reported = base->GetVersionString();
    std::string version = reported != nullptr ? reported : "";

    if (!is_supported_runtime_version(version)) return LoaderError::version_too_old(path, version);
    return OpenedLibrary{library.release(), base};
}

}  // namespace mivela::runtime
