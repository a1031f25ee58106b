// locate_runtime_library with the environment read as wide strings: ORT_DYLIB_PATH, then
// R_PACKAGE_DIR, then R_LIBS_USER, with non-ASCII and ill-formed values and the bare name.
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "runtime/bootstrap.h"
#include "runtime/library_location.h"
#include "support.h"

namespace mivela_test {

namespace {

// Stands in the table for the LibraryNotFound exception; no expected path has this text.
constexpr const char* not_found = "not found";
// A lone surrogate: not valid UTF-16, so the variable counts as unset.
const std::wstring ill_formed = L"C:\\\xD800";

// Turns the exception into a value, so that a failed search can be compared like a found path.
// Exceptions of other types are not caught here.
std::string located() {
    try {
        return mivela::runtime::locate_runtime_library();
    } catch (const mivela::runtime::LibraryNotFound&) {
        return not_found;
    }
}

// An R library folder with mivela's runtime in it (here an empty file, or a folder), and the
// candidate the location rules build from it.
struct Tree {
    fs::path base;
    std::string candidate;
};

// The runtime file is empty because locating it only needs something of that name to exist;
// nothing here loads it.
Tree runtime_tree(const fs::path& name, bool runtime_is_folder = false) {
    fs::path base = fresh_folder(name);
    fs::path runtime = base / "mivela" / "onnxruntime" / "lib" / "onnxruntime.dll";
    if (runtime_is_folder) {
        fs::create_directories(runtime);
    } else {
        write_text_file(runtime, "");
    }
    // The result is compared as text, so the separators matter: the folder keeps its own, and the
    // part added by the location rules has forward slashes, also on Windows.
    return {base, text(base) + "/mivela/onnxruntime/lib/onnxruntime.dll"};
}

}  // namespace

TEST_CASE("the runtime is located from ORT_DYLIB_PATH, R_PACKAGE_DIR or R_LIBS_USER, in that order") {
    Tree tree = runtime_tree(L"Biblioth\u00e8que \u00fc \u6a21\u578b \U0001D11E");
    Tree folder_tree = runtime_tree(L"runtime is a folder", true);
    // Used as the working directory where the bare name must find nothing, and as a library folder
    // that has no runtime.
    fs::path empty = fresh_folder(L"leer \u00f8");
    // Used as the working directory where the bare name does find a file.
    fs::path with_runtime = fresh_folder("bare name here");
    write_text_file(with_runtime / "onnxruntime.dll", "");
    // Nothing exists at this path, so getting it back shows that it was not checked.
    const std::wstring explicit_path = L"C:\\nowhere \u00e9\\\u6a21\u578b\\onnxruntime.dll";

    struct Case {
        const char* what;
        std::vector<BootstrapVariables::Setting> settings;
        fs::path working_directory;
        std::string expected;
    };
    // The working directory tells apart rules that would otherwise look alike. With R_LIBS_USER
    // set to a folder without the runtime, the search runs beside a file that the bare name would
    // find and still expects "not found": a set variable does not fall back to the bare name. With
    // R_LIBS_USER ill-formed, the same directory gives "onnxruntime.dll", because the variable
    // counts as unset. Two folders joined by ";" are not split, so the candidate built from them
    // does not exist.
    const std::vector<Case> cases{
        {"ORT_DYLIB_PATH is used as it is, without an existence check",
         {{L"ORT_DYLIB_PATH", explicit_path}, {L"R_LIBS_USER", tree.base.wstring()}}, empty,
         u8"C:\\nowhere \u00e9\\\u6a21\u578b\\onnxruntime.dll"},
        {"ORT_DYLIB_PATH empty is ignored", {{L"ORT_DYLIB_PATH", L""}, {L"R_LIBS_USER", tree.base.wstring()}}, empty,
         tree.candidate},
        {"ORT_DYLIB_PATH that is not valid UTF-16 counts as unset",
         {{L"ORT_DYLIB_PATH", ill_formed}, {L"R_LIBS_USER", tree.base.wstring()}}, empty, tree.candidate},
        {"R_PACKAGE_DIR wins over R_LIBS_USER",
         {{L"R_PACKAGE_DIR", tree.base.wstring()}, {L"R_LIBS_USER", empty.wstring()}}, empty, tree.candidate},
        {"R_PACKAGE_DIR set but empty means the bare name, even with R_LIBS_USER",
         {{L"R_PACKAGE_DIR", L""}, {L"R_LIBS_USER", tree.base.wstring()}}, empty, not_found},
        {"the bare name is looked for in the working directory",
         {{L"R_PACKAGE_DIR", L""}, {L"R_LIBS_USER", tree.base.wstring()}}, with_runtime, "onnxruntime.dll"},
        {"R_PACKAGE_DIR that is not valid UTF-16 counts as unset",
         {{L"R_PACKAGE_DIR", ill_formed}, {L"R_LIBS_USER", tree.base.wstring()}}, empty, tree.candidate},
        {"R_LIBS_USER alone", {{L"R_LIBS_USER", tree.base.wstring()}}, empty, tree.candidate},
        {"R_LIBS_USER with several folders is one string",
         {{L"R_LIBS_USER", tree.base.wstring() + L";" + empty.wstring()}}, empty, not_found},
        {"R_LIBS_USER with the runtime missing", {{L"R_LIBS_USER", empty.wstring()}}, with_runtime, not_found},
        {"R_LIBS_USER that is not valid UTF-16 counts as unset", {{L"R_LIBS_USER", ill_formed}}, with_runtime,
         "onnxruntime.dll"},
        {"a runtime that is a folder passes", {{L"R_LIBS_USER", folder_tree.base.wstring()}}, empty,
         folder_tree.candidate},
        {"nothing set, nothing in the working directory", {}, empty, not_found},
        {"nothing set, the bare name in the working directory", {}, with_runtime, "onnxruntime.dll"},
    };
    for (const Case& c : cases) {
        // Both guards end with each pass of the loop, so no case sees the variables or the folder
        // of the one before.
        BootstrapVariables variables(c.settings);
        WorkingDirectory in(c.working_directory);
        std::string got = located();
        // Recorded by hand because the cases share this line; the text in `what` tells which one
        // failed.
        if (got != c.expected) record_failure(__FILE__, __LINE__, std::string(c.what) + ": got [" + got + "]");
    }
}

}  // namespace mivela_test
