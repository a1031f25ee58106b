// Opening one runtime library file and checking that it is a runtime this library can use.
#pragma once

#include <string>
#include <variant>

#include "runtime/ort_api.h"

namespace mivela::runtime {

// An opened and checked runtime library. Nothing closes it: it goes into the process-wide
// RuntimeLibrary slot (runtime_library.h), and the runtime's own objects and threads may
// outlive every owner of ours.
struct OpenedLibrary {
    void* handle;
    const ort::ApiBase* base;  // what OrtGetApiBase returned; never null
};

// Why a library file could not be used. Each kind carries the path that was tried, after the
// resolution of relative paths.
class LoaderError {
public:
    enum class Kind { LoadFailed, MissingEntryPoint, VersionTooOld };

    // `cause` is the OS loader's own message.
    static LoaderError load_failed(std::string path, std::string cause);
    static LoaderError missing_entry_point(std::string path);
    // `version` is the whole text that GetVersionString reported.
    static LoaderError version_too_old(std::string path, std::string version);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    // The one-line text shown in the initialization warning and in the fallback's fault.
    std::string text() const;

private:
    LoaderError(Kind kind, std::string path, std::string detail)
        : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

    Kind kind_;
    std::string path_;
    std::string detail_;  // the loader's message, or the version text; empty otherwise
};

using LoadResult = std::variant<OpenedLibrary, LoaderError>;

// Opens the library at `path` (a relative path is first tried next to the host executable),
// finds OrtGetApiBase and checks the reported version (1.27 or newer). A library that fails
// a check is closed again. Throws InternalFault when the executable's path is unavailable or
// OrtGetApiBase returns nothing.
LoadResult load_runtime_library(const std::string& path);

}  // namespace mivela::runtime
