// The generator's rules that this module's own description does not exercise: docs, exports,
// hidden and invisible records, defaults, name sanitising and classes declared twice.
#include <string>

#include "binding/routines/metadata.h"
#include "binding/routines/wrapper_source.h"
#include "check.h"

using namespace mivela::binding;

namespace {

// Builds a record whose three name fields are all r_name and whose C symbol is that name after
// "wrap__", so an expected line can be read off the short name alone. Left at their defaults,
// hidden is false and invisible is unset.
RoutineRecord record(std::string r_name, std::vector<ArgRecord> args, bool hidden = false,
                     std::optional<bool> invisible = std::nullopt, std::string doc = "") {
    return {std::move(doc), r_name, r_name, r_name, "wrap__" + r_name, std::move(args), "int", nullptr, hidden,
            invisible};
}

}  // namespace

TEST_CASE("wrapper source follows docs, exports, hidden, invisible, defaults and sanitising") {
    // Thing is declared twice and has to come out as one environment, with both docs joined and
    // its methods in order of declaration. The hidden records, secret and hidden_one, must leave
    // no trace in the output.
    ModuleMetadata metadata{
        "demo",
        {
            record("shown", {{"_x", "int", std::string("1L")}, {"r#y", "int", std::nullopt}}, false, true,
                   "First line\n second line"),
            record("secret", {}, true),
        },
        {
            {"A class\n@export", "Thing", {record("make", {{"n", "int", std::nullopt}}), record("hidden_one", {}, true)}},
            {"", "_Other", {record("get", {{"self", "_Other", std::nullopt}}, false, false)}},
            {"More docs", "Thing", {record("size", {{"self", "Thing", std::nullopt}, {"k", "int", std::nullopt}})}},
        },
    };
    // An R name cannot start with an underscore, so _x and _Other get backticks, while r#y loses
    // its prefix. A self argument leaves the signature but is still passed to .Call, as in size,
    // where function(k) passes self and k. Only invisible set to true adds the invisible()
    // wrapper; false and unset both give a plain call.
    const std::string expected =
        "#'First line\n#' second line\n"
        "shown <- function(`_x` = 1L, y) invisible(.Call(\"wrap__shown\", `_x`, y, PACKAGE = \"d\"q\"))\n\n"
        "#'A class\n#'@export\n"
        "#'More docs\n"
        "Thing <- new.env(parent = emptyenv())\n\n"
        "Thing$make <- function(n) .Call(\"wrap__make\", n, PACKAGE = \"d\"q\")\n\n"
        "Thing$size <- function(k) .Call(\"wrap__size\", self, k, PACKAGE = \"d\"q\")\n\n"
        "#' @rdname Thing\n#' @usage NULL\n"
        "#' @export\n`$.Thing` <- function (self, name) { func <- Thing[[name]]; environment(func) <- environment(); func }\n\n"
        "#' @export\n`[[.Thing` <- `$.Thing`\n\n"
        "`_Other` <- new.env(parent = emptyenv())\n\n"
        "`_Other`$get <- function() .Call(\"wrap__get\", self, PACKAGE = \"d\"q\")\n\n"
        "#' @export\n`$._Other` <- function (self, name) { func <- `_Other`[[name]]; environment(func) <- environment(); func }\n\n"
        "#' @export\n`[[._Other` <- `$._Other`\n\n";
    // The PACKAGE text comes from the third argument, not from the module's name, "demo".
    CHECK_EQ(make_wrapper_source(metadata, false, "d\"q"), expected);
}

TEST_CASE("declared types with paths or parameters are stored escaped") {
    CHECK_EQ(stored_type_text("bool"), std::string("bool"));
    CHECK_EQ(stored_type_text("SEXP"), std::string("SEXP"));
    // Each colon becomes an underscore and its two hex digits, 3a, while letters stay as they are.
    CHECK_EQ(stored_type_text("std::string"), std::string("std_3a_3astring"));
    // The underscore of int32_t is escaped as well, to _5f, so an underscore in the stored text
    // marks the start of an escape.
    CHECK_EQ(stored_type_text("std::vector<int32_t>"), std::string("std_3a_3avector_3cint32_5ft_3e"));
}
