// Loading a model into a runtime session and reading what the runtime reports about it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lib/elements/model_value_type.h"
#include "lib/model_file/model_file.h"
#include "lib/model_file/zipmap_drop.h"
#include "lib/settings/session_builder.h"
#include "runtime/owners.h"

namespace mivela {

struct SessionEntry {
    std::string name;
    ModelValueType type;
    // False for a tensor the model declares without a shape, which the runtime describes as if
    // it had rank 0; true when the model declares one, or when its file could not be read.
    bool shape_declared = true;
};

// Where a session's runs begin (interruptible_run.h); changed on R's thread only.
struct RunPace {
    // Set for a profiling session, whose profile would show a run cut to move it, and once a
    // run was cut: then every run is handed over.
    bool handed_over = false;
    // The largest inputs (in bytes) of a run handed over that ended well within the limit; runs
    // with no more than that begin on R's thread. None yet: the first run is handed over.
    bool short_seen = false;
    std::size_t short_bytes = 0;
    // How long that run took: a run with somewhat larger inputs (a cache that grows by a step)
    // begins on R's thread too when this time, scaled by its inputs' size, is well within the limit.
    std::chrono::steady_clock::duration short_took{};
};

// The runtime's session with what it reported about its inputs and outputs, in model order.
// Shared, so that it outlives every value a run produces.
struct RuntimeSession {
    runtime::Session session;
    runtime::ort::OrtAllocator* allocator;  // the runtime's default allocator; never released
    std::vector<SessionEntry> input_entries;
    std::vector<SessionEntry> output_entries;
    // Initializers that a run may override by name, as extra inputs (predict(initializers =)).
    std::vector<SessionEntry> initializer_entries;
    mutable RunPace pace{};  // where predict()'s runs begin; not the model's state
    // The ZipMaps the session's copy of the model goes without (zipmap_session.h); the output
    // entries describe their outputs as the model declares them.
    std::vector<DroppedZipMap> dropped_zipmaps{};
    // The intra-op threads it was made with (0: not told), which for threads left to the process
    // may be fewer than asked: see threads_for_model().
    int threads = 0;
};

// Opens `file_name` (relative paths against the working directory); errors show `path`, the
// path as the user gave it. Throws SessionError (ModelLoad) when the model cannot be loaded,
// InternalFault when the runtime's default allocator cannot be had.
std::shared_ptr<RuntimeSession> load_runtime_session(const SessionBuilder& builder, const std::string& path,
                                                     const std::string& file_name);

// The same from the model's bytes, which the runtime reads during the call; `origin` says in
// errors where they came from.
std::shared_ptr<RuntimeSession> load_runtime_session(const SessionBuilder& builder, const void* bytes,
                                                     std::size_t size, const std::string& origin);

// Marks the inputs of a session that the model declares without any shape: the runtime describes
// them as it describes inputs of rank 0.
void note_declared_shapes(RuntimeSession& session, const Model& model);

}  // namespace mivela
