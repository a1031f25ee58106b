/*
 * Runs the registered cases and judges each by a failure counter that is reset before its body and
 * read after it, so a failed check need not stop the case.
 */
#include "check.h"

namespace mivela_test {

namespace {
int current_failures = 0;
}

// Being local to the function, the vector is built on first use, before any static Registrar adds
// to it.
std::vector<TestCase>& registry() {
    static std::vector<TestCase> cases;
    return cases;
}

void record_failure(const char* file, int line, const std::string& what) {
    ++current_failures;
    std::cout << "  FAILED " << file << ":" << line << ": " << what << "\n";
}

void report(Counts& counts, bool ok, const char* name) {
    std::cout << (ok ? "ok     " : "FAILED ") << name << "\n";
    (ok ? counts.passed : counts.failed)++;
}

Counts run_registered_tests() {
    Counts counts;
    for (const auto& test : registry()) {
        current_failures = 0;
        try {
            test.body();
        } catch (const std::exception& error) {
            record_failure(__FILE__, __LINE__, std::string("exception: ") + error.what());
        }
        report(counts, current_failures == 0, test.name);
    }
    return counts;
}

}  // namespace mivela_test
