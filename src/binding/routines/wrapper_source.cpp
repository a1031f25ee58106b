/*
 * Turns the module description into R source text by appending to one string held by a writer.
 * Visible functions come first, then the classes, whose records are grouped by name before their
 * methods are written. A method's R function leaves `self` out of its formals yet still passes it
 * to .Call, so it works only when fetched through the accessors written after the methods, which
 * supply `self`.
 */
#include "binding/routines/wrapper_source.h"

#include <string_view>

namespace mivela::binding {

namespace {

std::string sanitize_r_name(const std::string& name) {
    // A leading underscore is not valid in a plain R name, hence the backticks. An `r#` prefix is
    // dropped: `r#type` becomes `type`.
    if (!name.empty() && name[0] == '_') return "`" + name + "`";
    if (name.rfind("r#", 0) == 0) return name.substr(2);
    return name;
}

std::string doc_comment(const std::string& doc) {
    if (doc.empty()) return {};
    std::string out = "#'";
    // A newline must restart the comment mark, or the rest of the text would be read as R code. No
    // space is added after the mark, so a line keeps the one it brings.
    for (char c : doc) out += c == '\n' ? std::string("\n#'") : std::string(1, c);
    return out + "\n";
}

class WrapperWriter {
public:
    WrapperWriter(bool use_symbols, const std::string& package_name)
        : use_symbols_(use_symbols), package_name_(package_name) {}

    // "<target> <- function(<formals>) .Call(<routine>, <args><package>)" and the closing.
    void write_definition(const std::string& target, const RoutineRecord& record, std::size_t skipped_formals) {
        // A record that doesn't set the flag gives a visible result. The flag also decides the
        // closing below, which needs a second parenthesis for invisible().
        bool invisible = record.invisible.value_or(false);
        text_ += target + " <- function(" + formals(record.args, skipped_formals) + ")" +
                 (invisible ? " invisible(.Call(" : " .Call(");
        text_ += routine_reference(record.c_name) + call_arguments(record.args) + package_part();
        text_ += invisible ? "))\n\n" : ")\n\n";
    }

    void write(std::string_view piece) { text_ += piece; }
    std::string take() { return std::move(text_); }

private:
    static std::string formals(const std::vector<ArgRecord>& args, std::size_t skipped) {
        std::string out;
        for (std::size_t i = skipped; i < args.size(); ++i) {
            if (i > skipped) out += ", ";
            out += sanitize_r_name(args[i].name);
            if (args[i].default_value) out += " = " + *args[i].default_value;
        }
        return out;
    }

    static std::string call_arguments(const std::vector<ArgRecord>& args) {
        std::string out;
        // Takes all arguments, also those skipped as formals: for (self, x) the method becomes
        // function(x) .Call(routine, self, x). The leading comma lets the list follow the
        // routine's name directly, even when empty.
        for (const ArgRecord& arg : args) out += ", " + sanitize_r_name(arg.name);
        return out;
    }

    std::string routine_reference(const std::string& c_name) const {
        return use_symbols_ ? c_name : "\"" + c_name + "\"";
    }

    std::string package_part() const { return use_symbols_ ? "" : ", PACKAGE = \"" + package_name_ + "\""; }

    bool use_symbols_;
    // A reference, so the caller's string must outlive the writer.
    const std::string& package_name_;
    std::string text_;
};

// Methods bind `self` through the accessor, so the leading `self` arguments are not formals.
std::size_t leading_self_count(const std::vector<ArgRecord>& args) {
    // Counting stops at the first other name, so (self, x, self) gives 1.
    std::size_t count = 0;
    while (count < args.size() && args[count].name == "self") ++count;
    return count;
}

void write_class(WrapperWriter& writer, const std::string& name, const std::vector<const ClassRecord*>& records) {
    const std::string sanitized = sanitize_r_name(name);
    bool exported_documented = false;
    for (const ClassRecord* record : records) {
        writer.write(doc_comment(record->doc));
        // One record with an export tag is enough for the whole class.
        exported_documented = exported_documented || record->doc.find("@export") != std::string::npos;
    }
    writer.write(sanitized + " <- new.env(parent = emptyenv())\n\n");
    for (const ClassRecord* record : records) {
        for (const RoutineRecord& method : record->methods) {
            if (method.hidden) continue;
            writer.write_definition(sanitized + "$" + sanitize_r_name(method.r_name), method,
                                    leading_self_count(method.args));
        }
    }
    if (exported_documented) writer.write("#' @rdname " + name + "\n#' @usage NULL\n");
    // The method's environment becomes the accessor's own call frame, where `self` is the object
    // being accessed; that is how the method's body finds it.
    writer.write("#' @export\n`$." + name + "` <- function (self, name) { func <- " + sanitized +
                 "[[name]]; environment(func) <- environment(); func }\n\n");
    writer.write("#' @export\n`[[." + name + "` <- `$." + name + "`\n\n");
}

}  // namespace

std::string make_wrapper_source(const ModuleMetadata& metadata, bool use_symbols, const std::string& package_name) {
    WrapperWriter writer(use_symbols, package_name);
    for (const RoutineRecord& function : metadata.functions) {
        if (function.hidden) continue;
        writer.write(doc_comment(function.doc));
        writer.write_definition(sanitize_r_name(function.r_name), function, 0);
    }
    // Records that share a class name are written together, at the name's first appearance.
    std::vector<std::string> names;
    // A linear search keeps the names in order of first appearance: A, B, A gives A, B.
    for (const ClassRecord& record : metadata.classes) {
        bool seen = false;
        for (const std::string& name : names) seen = seen || name == record.name;
        if (!seen) names.push_back(record.name);
    }
    for (const std::string& name : names) {
        std::vector<const ClassRecord*> records;
        for (const ClassRecord& record : metadata.classes) {
            if (record.name == name) records.push_back(&record);
        }
        write_class(writer, name, records);
    }
    return writer.take();
}

}  // namespace mivela::binding
