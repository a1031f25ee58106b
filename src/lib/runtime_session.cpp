/*
 * Opens a model file as a runtime session and reads the name and type of each input and output the
 * runtime reports. load_runtime_session() creates the session first, then gets the default
 * allocator, and reads the entries last, because asking for a name takes both. Failures of the
 * first and last steps are worded as model load errors that show the user's path, those of the
 * allocator as internal faults.
 */
#include "lib/runtime_session.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/runtime_failure.h"
#include "lib/session.h"
#include "runtime/query.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::query;

namespace {

// Checked before the runtime sees the path, so that a missing file names the path as given.
void require_model_file(const std::filesystem::path& file, const std::string& path) {
    std::error_code metadata_failure;  // any failure to read the metadata counts as missing
    // Thrown as a RuntimeStatus, inside the caller's wrapper, so it is handled together with the
    // failures the runtime itself raises.
    if (!std::filesystem::exists(file, metadata_failure)) throw runtime::RuntimeStatus(ort::error_code::no_such_file, "File at `" + path + "` does not exist");
}

runtime::Session create_session(const SessionBuilder& builder, const std::string& path, const std::string& file_name) {
    // The runtime takes paths in the platform's own form: native bytes here, UTF-16 on Windows
    // (where the binding gives the file name in UTF-8).
    std::filesystem::path file = std::filesystem::u8path(file_name);
    require_model_file(file, path);
    // `file` has to stay alive through this call, since c_str() only points into it.
    return runtime::create<runtime::Session, member::CreateSession>("session_ptr", builder.environment->get(),
                                                                     file.c_str(), builder.options.get());
}

// The process-wide default allocator: it frees the names the runtime hands out, and is never
// released.
ort::OrtAllocator* default_allocator() {
    ort::OrtAllocator* allocator = rewording_runtime_failures(as_internal_fault("Failed to get default allocator: "), [] {
        return runtime::require_object(query<member::GetAllocatorWithDefaultOptions, ort::OrtAllocator*>(), "allocator");
    });
    // The memory info is not kept. Asking for it here makes an allocator that cannot give one fail
    // at load, under its own prefix.
    rewording_runtime_failures(as_internal_fault("Failed to get memory info: "), [&] {
        runtime::require_object(query<member::AllocatorGetInfo, const ort::OrtMemoryInfo*>(allocator), "memory_info");
    });
    return allocator;
}

// One loop for inputs and outputs: the template arguments choose the pair of runtime calls.
// Entries keep the runtime's index order, so entry i describes input or output i.
template <typename NameMember, typename TypeMember>
std::vector<SessionEntry> read_entries(const ort::OrtSession* session, ort::OrtAllocator* allocator, std::size_t count) {
    std::vector<SessionEntry> entries;
    entries.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        std::string name = runtime::take_allocated_text(allocator, query<NameMember, char*>(session, index, allocator));
        auto type_info = runtime::create<runtime::TypeInfo, TypeMember>("type_info", session, index);
        entries.push_back(SessionEntry{std::move(name), model_value_type(std::move(type_info))});
    }
    return entries;
}

}  // namespace

std::shared_ptr<RuntimeSession> load_runtime_session(const SessionBuilder& builder, const std::string& path,
                                                     const std::string& file_name) {
    auto load_failure = as_session_error(SessionErrorKind::ModelLoad, "Failed to load model from " + path + ": ");
    runtime::Session session =
        rewording_runtime_failures(load_failure, [&] { return create_session(builder, path, file_name); });
    // Called between the two wrappers, not inside one, so that its failure stays an internal fault
    // and does not read as a bad model.
    ort::OrtAllocator* allocator = default_allocator();
    return rewording_runtime_failures(load_failure, [&] {
        auto input_count = query<member::SessionGetInputCount, std::size_t>(session.get());
        auto output_count = query<member::SessionGetOutputCount, std::size_t>(session.get());
        auto inputs = read_entries<member::SessionGetInputName, member::SessionGetInputTypeInfo>(session.get(), allocator,
                                                                                                 input_count);
        auto outputs = read_entries<member::SessionGetOutputName, member::SessionGetOutputTypeInfo>(
            session.get(), allocator, output_count);
        // The session is moved only now: both read_entries() calls above still reach it through
        // get().
        return std::make_shared<RuntimeSession>(
            RuntimeSession{std::move(session), allocator, std::move(inputs), std::move(outputs)});
    });
}

}  // namespace mivela
