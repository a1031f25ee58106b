// load_runtime_library against the stub runtime built as DLLs (stubs/ beside the test program).
#include <string>
#include <vector>

#include "check.h"
#include "loader_outcome.h"
#include "runtime/dynamic_library.h"
#include "support.h"

namespace mivela_test {

namespace {

fs::path stub() { return folders().executable / "stubs" / "ort_stub.dll"; }
fs::path stub_without_entry_point() { return folders().executable / "stubs" / "no_entry.dll"; }

std::string too_old(const fs::path& library, const std::string& version) {
    return "mivela " MIVELA_VERSION " is not compatible with the ONNX Runtime library at `" + text(library) +
           "`: expected GetVersionString to return '1.27.x' or newer, but got '" + version + "'";
}

std::string load_failed(const std::string& shown_path) {
    return "failed to load from `" + shown_path + "`: LoadLibraryExW failed";
}

// A copy of the stub that no test has loaded yet, so that its initialization runs and its
// unloading can be seen.
fs::path fresh_stub(const std::string& name) {
    fs::path copy = fresh_folder("stub-" + name) / "ort_stub.dll";
    copy_into_place(stub(), copy);
    return copy;
}

}  // namespace

TEST_CASE("the version check reads the second component as an unsigned number from 27 up") {
    const std::vector<std::string> accepted{"1.27.0", "1.40.2", "2.27", "1.+27", "1.30.0"};
    const std::vector<std::string> refused{"1.26.0", "1", "1.x.0", "1.-27", "1."};
    for (const std::string& version : accepted) {
        set_stub_setting("MIVELA_STUB_VERSION", version.c_str());
        CHECK_EQ(loader_outcome(text(stub())), "opened " + version);
    }
    fs::path refused_stub = fresh_stub("refused");
    for (const std::string& version : refused) {
        set_stub_setting("MIVELA_STUB_VERSION", version.c_str());
        CHECK_EQ(loader_outcome(text(refused_stub)), too_old(refused_stub, version));
        CHECK(!is_loaded(refused_stub));  // closed again
    }
    set_stub_setting("MIVELA_STUB_VERSION", nullptr);
}

TEST_CASE("a library without OrtGetApiBase is refused and closed; a null base is a fault") {
    CHECK_EQ(loader_outcome(text(stub_without_entry_point())),
             text(stub_without_entry_point()) + " does not export `OrtGetApiBase`");
    CHECK(!is_loaded(stub_without_entry_point()));

    fs::path null_base_stub = fresh_stub("null-base");
    set_stub_setting("MIVELA_STUB_BASE", "null");
    CHECK_EQ(loader_outcome(text(null_base_stub)), "fault: OrtGetApiBase returned a null pointer");
    set_stub_setting("MIVELA_STUB_BASE", nullptr);
    CHECK(!is_loaded(null_base_stub));
}

TEST_CASE("a file that does not load is LoadFailed, naming the path that was tried") {
    fs::path folder = fresh_folder("not-libraries ünï");
    fs::path text_file = folder / "onnxruntime.dll";
    write_text_file(text_file, "not a library\n");
    fs::create_directories(folder / "a folder.dll");
    for (const fs::path& path : {folder / "missing.dll", text_file, folder / "a folder.dll"}) {
        CHECK_EQ(loader_outcome(text(path)), load_failed(text(path)));
    }
}

TEST_CASE("critical-error dialogs are off while a library loads, and the thread's mode comes back") {
    const DWORD modes[] = {0, SEM_FAILCRITICALERRORS, SEM_NOGPFAULTERRORBOX,
                           SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX};
    int round = 0;
    for (DWORD mode : modes) {
        CHECK(::SetThreadErrorMode(mode, nullptr));
        fs::path library = fresh_stub("error-mode-" + std::to_string(round++));
        CHECK_EQ(loader_outcome(text(library)), "opened 1.30.0");
        auto mode_at_load = reinterpret_cast<DWORD (*)()>(
            mivela::runtime::find_export(::GetModuleHandleW(library.c_str()), "StubErrorModeAtLoad"));
        CHECK(mode_at_load != nullptr);
        if (mode_at_load != nullptr) CHECK_EQ(mode_at_load(), static_cast<DWORD>(SEM_FAILCRITICALERRORS));
        CHECK_EQ(::GetThreadErrorMode(), mode);

        CHECK_EQ(loader_outcome(text(library.parent_path() / "missing.dll")),
                 load_failed(text(library.parent_path() / "missing.dll")));
        CHECK_EQ(::GetThreadErrorMode(), mode);
    }
    ::SetThreadErrorMode(0, nullptr);
}

TEST_CASE("a relative path is tried beside the test program first, then left to the OS loader") {
    // The working directory holds none of the files named, so only the program's folder serves.
    WorkingDirectory away(fresh_folder("elsewhere"));
    CHECK_EQ(loader_outcome("stubs/ort_stub.dll"), "opened 1.30.0");
    write_text_file(folders().executable / "stubs" / "not_a_library.dll", "not a library\n");
    CHECK_EQ(loader_outcome("stubs/not_a_library.dll"),
             load_failed(text(folders().executable / "stubs" / "not_a_library.dll")));

    // Not beside the program: the OS loader gets the path as given, and finds it from the
    // working directory.
    fs::path here = fresh_folder("relative");
    WorkingDirectory there(here);
    copy_into_place(stub(), here / "sub" / "ort_stub.dll");
    CHECK_EQ(loader_outcome("sub/ort_stub.dll"), "opened 1.30.0");
    CHECK(is_loaded(here / "sub" / "ort_stub.dll"));
    CHECK_EQ(loader_outcome("nowhere/ort_stub.dll"), load_failed("nowhere/ort_stub.dll"));
}

TEST_CASE("the bare name opens the library beside the program, else the one the OS loader finds") {
    // In a fresh process each (Windows hands out an already loaded module for a bare name),
    // from a copy of this program in a non-ASCII folder; the stub refuses its version, which
    // shows which file was opened.
    fs::path program_folder = fresh_folder(L"programme \u00fcn\u00ef \u6a21\u578b \U0001D11E");
    fs::path program = program_folder / "mivela-windows-tests.exe";
    copy_into_place(folders().executable / "mivela-windows-tests.exe", program);
    fs::path working_folder = fresh_folder("working folder");
    copy_into_place(stub(), working_folder / "onnxruntime.dll");
    WorkingDirectory in(working_folder);
    set_stub_setting("MIVELA_STUB_VERSION", "1.26.0");

    // Windows, unlike dlopen, searches the working directory for a bare name.
    ChildOutcome child = run_child(program, L"--load onnxruntime.dll");
    CHECK_EQ(child.output, too_old("onnxruntime.dll", "1.26.0"));

    copy_into_place(stub(), program_folder / "onnxruntime.dll");
    child = run_child(program, L"--load onnxruntime.dll");
    CHECK_EQ(child.output, too_old(program_folder / "onnxruntime.dll", "1.26.0"));
    set_stub_setting("MIVELA_STUB_VERSION", nullptr);
}

}  // namespace mivela_test
