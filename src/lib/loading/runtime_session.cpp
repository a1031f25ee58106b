#include "lib/loading/runtime_session.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/errors/runtime_failure.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::query;

namespace {

// What a file that is neither a regular file nor a folder is called in the refusal.
const char* special_file_kind(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::fifo: return "a FIFO";
        case std::filesystem::file_type::socket: return "a socket";
        case std::filesystem::file_type::block: return "a block device";
        case std::filesystem::file_type::character: return "a character device";
        default: return "a special file";
    }
}

// Checked before the runtime sees the path, so that a missing file names the path as given. A
// FIFO, socket or device is refused: the runtime's open of it can block for good, beyond the
// reach of R's interrupts. Regular files and folders go to the runtime.
void require_model_file(const std::filesystem::path& file, const std::string& path) {
    std::error_code metadata_failure;  // any failure to read the metadata counts as missing
    std::filesystem::file_status status = std::filesystem::status(file, metadata_failure);
    if (!std::filesystem::exists(status)) {
        throw runtime::RuntimeStatus(ort::error_code::no_such_file, "File at `" + path + "` does not exist");
    }
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) {
        throw runtime::RuntimeStatus(ort::error_code::fail, "File at `" + path + "` is " +
                                                                special_file_kind(status.type()) + ", not a regular file");
    }
}

runtime::Session create_session(const SessionBuilder& builder, const std::string& path, const std::string& file_name) {
    // The runtime takes paths in the platform's own form: native bytes here, UTF-16 on Windows
    // (where the binding gives the file name in UTF-8).
    std::filesystem::path file = std::filesystem::u8path(file_name);
    require_model_file(file, path);
    return runtime::create<runtime::Session, member::CreateSession>("session_ptr", builder.environment->get(),
                                                                     file.c_str(), builder.options.get());
}

// The process-wide default allocator: it frees the names the runtime hands out, and is never
// released.
ort::OrtAllocator* default_allocator() {
    ort::OrtAllocator* allocator = rewording_runtime_failures(as_internal_fault("Failed to get default allocator: "), [] {
        return runtime::require_object(query<member::GetAllocatorWithDefaultOptions, ort::OrtAllocator*>(), "allocator");
    });
    rewording_runtime_failures(as_internal_fault("Failed to get memory info: "), [&] {
        runtime::require_object(query<member::AllocatorGetInfo, const ort::OrtMemoryInfo*>(allocator), "memory_info");
    });
    return allocator;
}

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

// Reads what the runtime reports about a session it has just made; failures read as a failure
// to load the model from `origin`.
std::shared_ptr<RuntimeSession> describe_session(runtime::Session session, const std::string& origin) {
    auto load_failure = as_session_error(SessionErrorKind::ModelLoad, "Failed to load model from " + origin + ": ");
    ort::OrtAllocator* allocator = default_allocator();
    return rewording_runtime_failures(load_failure, [&] {
        auto input_count = query<member::SessionGetInputCount, std::size_t>(session.get());
        auto output_count = query<member::SessionGetOutputCount, std::size_t>(session.get());
        auto inputs = read_entries<member::SessionGetInputName, member::SessionGetInputTypeInfo>(session.get(), allocator,
                                                                                                 input_count);
        auto outputs = read_entries<member::SessionGetOutputName, member::SessionGetOutputTypeInfo>(
            session.get(), allocator, output_count);
        auto initializer_count = query<member::SessionGetOverridableInitializerCount, std::size_t>(session.get());
        auto initializers = read_entries<member::SessionGetOverridableInitializerName,
                                         member::SessionGetOverridableInitializerTypeInfo>(session.get(), allocator,
                                                                                           initializer_count);
        return std::make_shared<RuntimeSession>(RuntimeSession{std::move(session), allocator, std::move(inputs),
                                                               std::move(outputs), std::move(initializers)});
    });
}

}  // namespace

std::shared_ptr<RuntimeSession> load_runtime_session(const SessionBuilder& builder, const std::string& path,
                                                     const std::string& file_name) {
    auto load_failure = as_session_error(SessionErrorKind::ModelLoad, "Failed to load model from " + path + ": ");
    runtime::Session session =
        rewording_runtime_failures(load_failure, [&] { return create_session(builder, path, file_name); });
    return describe_session(std::move(session), path);
}

std::shared_ptr<RuntimeSession> load_runtime_session(const SessionBuilder& builder, const void* bytes,
                                                     std::size_t size, const std::string& origin) {
    auto load_failure = as_session_error(SessionErrorKind::ModelLoad, "Failed to load model from " + origin + ": ");
    runtime::Session session = rewording_runtime_failures(load_failure, [&] {
        return runtime::create<runtime::Session, member::CreateSessionFromArray>(
            "session_ptr", builder.environment->get(), bytes, size, builder.options.get());
    });
    return describe_session(std::move(session), origin);
}

void note_declared_shapes(RuntimeSession& session, const Model& model) {
    for (SessionEntry& entry : session.input_entries) {
        for (const ValueInfo& declared : model.graph.inputs) {
            if (declared.name != entry.name) continue;
            entry.shape_declared = declared.type.kind != ValueType::Kind::Tensor || declared.type.has_shape;
            break;
        }
    }
}

}  // namespace mivela
