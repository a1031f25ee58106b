/*
 * Gives the tests scratch files, environment settings, a working directory and child processes.
 * The paths start from one shared Folders object, which the program must fill before a test asks
 * for a fresh folder. Environment and working directory belong to the whole process, so guard
 * objects change them for a scope, and run_child passes on whatever is in force when it is called.
 */
#include "support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace mivela_test {

Folders& folders() {
    // Built on the first call, so it exists whichever source file asks first; callers get the same
    // object and see each other's changes.
    static Folders shared;
    return shared;
}

fs::path fresh_folder(const fs::path& name) {
    fs::path folder = folders().scratch / name;
    // A second call with the same name discards the first one's files. Windows does not delete a
    // DLL that is loaded, so a folder holding one needs a name of its own.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void copy_into_place(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void write_text_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    // Binary mode keeps "\n" as one byte, and the temporary stream closes the file before the
    // function returns.
    std::ofstream(file, std::ios::binary) << content;
}

namespace {
const wchar_t* const bootstrap_variable_names[] = {L"ORT_DYLIB_PATH", L"R_PACKAGE_DIR", L"R_LIBS_USER", L"ORT_LOG"};

void unset_bootstrap_variables() {
    for (const wchar_t* name : bootstrap_variable_names) ::SetEnvironmentVariableW(name, nullptr);
}
}  // namespace

BootstrapVariables::BootstrapVariables(const std::vector<Setting>& settings) {
    unset_bootstrap_variables();
    for (const Setting& setting : settings) {
        if (!::SetEnvironmentVariableW(setting.first, setting.second.c_str())) {
            throw std::runtime_error("SetEnvironmentVariableW failed");
        }
    }
}

// Deletes the variables and does not bring back values they had before the constructor ran.
BootstrapVariables::~BootstrapVariables() { unset_bootstrap_variables(); }

// Null and "" both produce "NAME=", so a variable cannot be set to an empty value here.
void set_stub_setting(const char* name, const char* value) {
    // _putenv updates the C runtime's copy and the process environment; "NAME=" unsets.
    std::string assignment = std::string(name) + "=" + (value != nullptr ? value : "");
    if (_putenv(assignment.c_str()) != 0) throw std::runtime_error("_putenv failed");
}

// The old folder is saved before the change. Nested guards must end in reverse order, as scopes
// do, to get back to the first folder.
WorkingDirectory::WorkingDirectory(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }

WorkingDirectory::~WorkingDirectory() { fs::current_path(previous_); }

namespace {
// Closes a handle when it goes.
struct Handle {
    HANDLE value = nullptr;
    ~Handle() {
        if (value != nullptr) ::CloseHandle(value);
    }
};
}  // namespace

ChildOutcome run_child(const fs::path& program, const std::wstring& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end;
    if (!::CreatePipe(&read_end.value, &write_end.value, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(read_end.value, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end.value;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    // The program's path is quoted because it may contain spaces; `arguments` goes in as it is, so
    // the caller does any quoting there.
    std::wstring command_line = L"\"" + program.wstring() + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process)) {
        throw std::runtime_error("CreateProcessW failed with error " + std::to_string(::GetLastError()));
    }
    Handle process_handle{process.hProcess}, thread_handle{process.hThread};
    ::CloseHandle(write_end.value);  // the child holds its own copy; EOF comes when it exits
    // Cleared so that the destructor does not close the same handle twice.
    write_end.value = nullptr;

    // The pipe is drained before the wait: a child that filled it would block on writing and never
    // exit.
    ChildOutcome outcome{};
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(read_end.value, chunk, sizeof chunk, &got, nullptr) && got > 0) outcome.output.append(chunk, got);
    ::WaitForSingleObject(process_handle.value, INFINITE);
    ::GetExitCodeProcess(process_handle.value, &outcome.exit_code);
    return outcome;
}

bool is_loaded(const fs::path& file) { return ::GetModuleHandleW(file.c_str()) != nullptr; }

}  // namespace mivela_test
