// Where the runtime library is looked for: the platform's file name and the default place
// under the R library that holds mivela. `locate_runtime_library` itself is declared in
// bootstrap.h.
#pragma once

#include <exception>

namespace mivela::runtime {

// The runtime's shared library file name on this platform. Used both for the default
// candidate and for the fallback load of api().
#if defined(_WIN32)
inline constexpr const char* runtime_file_name = "onnxruntime.dll";
#elif defined(__APPLE__)
inline constexpr const char* runtime_file_name = "libonnxruntime.dylib";
#else
inline constexpr const char* runtime_file_name = "libonnxruntime.so";
#endif

// Appended to the base directory (R_PACKAGE_DIR or R_LIBS_USER), before the file name.
inline constexpr const char* runtime_subdirectory = "/mivela/onnxruntime/lib/";

inline constexpr const char* library_not_found_text =
    "ONNX Runtime library not found. Please call install_onnx_runtime() with an explicit destdir "
    "to download it.";

// No runtime library at the located place. The session layer turns it into the R error.
class LibraryNotFound : public std::exception {
public:
    const char* what() const noexcept override { return library_not_found_text; }
};

}  // namespace mivela::runtime
