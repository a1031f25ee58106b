// The runtime layer's Windows forms, cross-built with mingw-w64 and run under wine by
// `make test-windows` (through run.sh): the loader against stub DLLs, the location rules, and
// the real onnxruntime.dll loading and running a model. Ends with "program: N passed, M failed".
//
//   mivela-windows-tests <test program folder> <runtime folder> <fixtures folder>
//   mivela-windows-tests --load <path>   (a child: prints what loading <path> gives)
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <iostream>
#include <variant>

#include "check.h"
#include "loader_outcome.h"
#include "runtime/library_loader.h"
#include "runtime/windows/utf16.h"
#include "support.h"

int wmain(int argc, wchar_t** argv) {
    using mivela::runtime::utf8_from_utf16_lossy;
    _setmode(_fileno(stdout), _O_BINARY);  // UTF-8 bytes and "\n" as they are, for run.sh to read
    if (argc == 3 && std::wstring(argv[1]) == L"--load") {
        std::cout << mivela_test::loader_outcome(utf8_from_utf16_lossy(argv[2])) << std::flush;
        return EXIT_SUCCESS;
    }
    if (argc != 4) {
        std::cerr << "usage: mivela-windows-tests <test program folder> <runtime folder> <fixtures folder>\n";
        return EXIT_FAILURE;
    }
    mivela_test::Folders& folders = mivela_test::folders();
    folders.executable = mivela_test::fs::path(argv[1]).make_preferred();
    folders.runtime = argv[2];
    folders.fixtures = argv[3];
    folders.scratch = mivela_test::fs::current_path();

    mivela_test::Counts counts = mivela_test::run_registered_tests();
    std::cout << "program: " << counts.passed << " passed, " << counts.failed << " failed\n";
    return counts.failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
