// A small test harness: cases registered with TEST_CASE, checks that record failures and go on.
// Used by the C++ tests inside an embedded R session and by the Windows tests (tests/windows).
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace mivela_test {

struct TestCase {
    const char* name;
    std::function<void()> body;
};

std::vector<TestCase>& registry();
void record_failure(const char* file, int line, const std::string& what);

struct Counts {
    int passed = 0;
    int failed = 0;
};
// Prints one result line and counts it.
void report(Counts& counts, bool ok, const char* name);
// Runs every registered case in registration order; an exception fails its case.
Counts run_registered_tests();

struct Registrar {
    Registrar(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

template <typename A, typename B>
void check_equal(const A& actual, const B& expected, const char* expression, const char* file, int line) {
    if (actual == expected) return;
    std::ostringstream message;
    message << expression << ": got [" << actual << "], expected [" << expected << "]";
    record_failure(file, line, message.str());
}

}  // namespace mivela_test

#define MIVELA_TEST_JOIN2(a, b) a##b
#define MIVELA_TEST_JOIN(a, b) MIVELA_TEST_JOIN2(a, b)
#define TEST_CASE(name)                                                                          \
    static void MIVELA_TEST_JOIN(test_body_, __LINE__)();                                        \
    static mivela_test::Registrar MIVELA_TEST_JOIN(test_registrar_, __LINE__)(                  \
        name, MIVELA_TEST_JOIN(test_body_, __LINE__));                                           \
    static void MIVELA_TEST_JOIN(test_body_, __LINE__)()

#define CHECK(condition) \
    ((condition) ? (void)0 : mivela_test::record_failure(__FILE__, __LINE__, "CHECK(" #condition ")"))
#define CHECK_EQ(actual, expected) \
    mivela_test::check_equal((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)
