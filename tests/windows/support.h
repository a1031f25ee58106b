// What the Windows tests share: the folders they work in, the process environment, files and
// child processes.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mivela_test {

namespace fs = std::filesystem;

// Given on the command line by tests/windows/Makefile; `scratch` is the working directory the
// tests start in, fresh for every run.
struct Folders {
    fs::path executable;  // where the test program and stubs/ are
    fs::path runtime;     // onnxruntime.dll of the npm package, with the DLLs beside it
    fs::path fixtures;    // tests/testthat/fixtures
    fs::path scratch;
};
Folders& folders();

// As the runtime layer shows paths: UTF-8.
inline std::string text(const fs::path& path) { return path.u8string(); }

// A new, empty folder under the scratch folder.
fs::path fresh_folder(const fs::path& name);
// Copies `from` to `to`, making the folders on the way.
void copy_into_place(const fs::path& from, const fs::path& to);
void write_text_file(const fs::path& file, const std::string& content);

// The variables the runtime bootstrap reads. Unsets all four, sets the given ones (wide values,
// so that anything UTF-16 can hold can be set), and unsets all four again when it goes.
class BootstrapVariables {
public:
    using Setting = std::pair<const wchar_t*, std::wstring>;
    explicit BootstrapVariables(const std::vector<Setting>& settings = {});
    BootstrapVariables(const BootstrapVariables&) = delete;
    BootstrapVariables& operator=(const BootstrapVariables&) = delete;
    ~BootstrapVariables();
};

// A setting of the stub runtime, which reads them with the C runtime's getenv (see
// tests/testthat/stubs/ort_stub.c); null unsets. Child processes inherit it.
void set_stub_setting(const char* name, const char* value);

// In another working directory for a scope.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& folder);
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory();

private:
    fs::path previous_;
};

struct ChildOutcome {
    DWORD exit_code;
    std::string output;  // what the child wrote on stdout
};
// Runs `program` with `arguments` and the current environment and working directory.
ChildOutcome run_child(const fs::path& program, const std::wstring& arguments);

// Whether a module of that file is loaded in this process.
bool is_loaded(const fs::path& file);

}  // namespace mivela_test
