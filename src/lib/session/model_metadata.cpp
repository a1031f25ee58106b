/*
 * Reads a loaded model's metadata through the runtime's C API into plain C++ values. One metadata
 * object is opened per call and queried field by field, and the custom map is read last: first its
 * keys, then a lookup for each. Texts come back allocated by the runtime and are copied into
 * strings, so the result depends on neither the metadata object nor the allocator.
 */
#include "lib/session/model_metadata.h"

#include <algorithm>
#include <limits>

#include "lib/errors/runtime_failure.h"
#include "runtime/owners.h"
#include "runtime/status.h"

namespace mivela {

namespace ort = runtime::ort;
namespace member = runtime::ort::member;
using runtime::query;

namespace {

// Member picks the getter. The text must be handed back to the allocator that the getter was
// given, so both calls take the same one.
template <typename Member>
std::string metadata_text(const ort::OrtModelMetadata* metadata, ort::OrtAllocator* allocator) {
    return runtime::take_allocated_text(allocator, query<Member, char*>(metadata, allocator));
}

// The runtime hands out an array of keys that it allocated, each key allocated too. Every one
// is freed, also when reading a value fails half-way.
class AllocatedKeys {
public:
    AllocatedKeys(const ort::OrtModelMetadata* metadata, ort::OrtAllocator* allocator) : allocator_(allocator) {
        runtime::check(api().call<member::ModelMetadataGetCustomMetadataMapKeys>(metadata, allocator, &keys_, &count_));
        // Without an array the count is not relied on, so texts() gives an empty vector instead of
        // indexing null.
        if (keys_ == nullptr) count_ = 0;
    }
    // A copy would free the same keys twice.
    AllocatedKeys(const AllocatedKeys&) = delete;
    AllocatedKeys& operator=(const AllocatedKeys&) = delete;
    ~AllocatedKeys() {
        if (keys_ == nullptr) return;
        // The keys go first, since their pointers are read from the array.
        for (int64_t i = 0; i < count_; ++i) free(keys_[i]);
        free(keys_);
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> texts;
        // Copies each key, so the strings outlive the array. If a null key is refused here, the
        // destructor still frees the rest.
        for (int64_t i = 0; i < count_; ++i) texts.emplace_back(runtime::require_object(keys_[i], "key"));
        return texts;
    }

private:
    static const ort::Api& api() { return runtime::api(); }
    // A failure to free is not worth more than the answer already read.
    void free(void* pointer) const {
        if (pointer == nullptr) return;
        // Called from the destructor, where a throw would end the process: the status is released
        // here instead of going through runtime::check.
        if (ort::OrtStatus* status = api().call<member::AllocatorFree>(allocator_, pointer)) {
            api().call<member::ReleaseStatus>(status);
        }
    }

    ort::OrtAllocator* allocator_;
    char** keys_ = nullptr;
    int64_t count_ = 0;
};

std::vector<std::pair<std::string, std::string>> custom_map(const ort::OrtModelMetadata* metadata,
                                                            ort::OrtAllocator* allocator) {
    // The temporary ends with this statement, so the runtime's keys are already freed when the
    // first value is looked up.
    std::vector<std::string> keys = AllocatedKeys(metadata, allocator).texts();
    // Byte order does not depend on the locale: "B" comes before "a".
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& key : keys) {
        char* value = query<member::ModelMetadataLookupCustomMetadataMap, char*>(metadata, allocator, key.c_str());
        // A key for which the lookup gives null is kept, with an empty value.
        entries.emplace_back(key, value == nullptr ? std::string() : runtime::take_allocated_text(allocator, value));
    }
    return entries;
}

}  // namespace

ModelMetadata read_model_metadata(const RuntimeSession& session) {
    auto failure = as_session_error(SessionErrorKind::ModelLoad, "Failed to read model metadata: ");
    return rewording_runtime_failures(failure, [&] {
        auto metadata = runtime::create<runtime::ModelMetadata, member::SessionGetModelMetadata>(
            "model_metadata", static_cast<const ort::OrtSession*>(session.session.get()));
        ort::OrtAllocator* allocator = session.allocator;
        ModelMetadata read;
        read.producer_name = metadata_text<member::ModelMetadataGetProducerName>(metadata.get(), allocator);
        read.graph_name = metadata_text<member::ModelMetadataGetGraphName>(metadata.get(), allocator);
        read.graph_description = metadata_text<member::ModelMetadataGetGraphDescription>(metadata.get(), allocator);
        read.domain = metadata_text<member::ModelMetadataGetDomain>(metadata.get(), allocator);
        read.description = metadata_text<member::ModelMetadataGetDescription>(metadata.get(), allocator);
        auto version = query<member::ModelMetadataGetVersion, int64_t>(metadata.get());
        // The runtime reports a model without a version as the largest 64-bit number.
        if (version != std::numeric_limits<int64_t>::max()) read.version = version;
        read.custom = custom_map(metadata.get(), allocator);
        return read;
    });
}

}  // namespace mivela
