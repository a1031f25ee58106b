// Sessions over a copy of the model without the ZipMaps that zipmap_rewrite() finds: what the
// runtime is asked for and what the session tells about its outputs (the model's own).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/model_file/model_file.h"
#include "lib/model_file/zipmap_drop.h"
#include "lib/settings/session_builder.h"

namespace mivela {

struct RuntimeSession;

// Loads the model's bytes without the ZipMaps that can go; the copy is freed before this
// returns. Nothing when there are none, or when the copy does not load, or when the runtime does
// not describe a tensor they read as the float matrix a ZipMap takes: the model is then loaded as
// it is, and the runtime has its own say about it.
std::shared_ptr<RuntimeSession> load_without_zipmaps(const SessionBuilder& builder, const void* bytes, std::size_t size,
                                                     const Model& model, const std::string& origin);

// The same for a model loaded from its file, which is read again for it (its bytes are freed
// before the copy loads). Nothing for a model with external data, which the runtime finds
// beside the file only when it reads the file itself.
std::shared_ptr<RuntimeSession> load_file_without_zipmaps(const SessionBuilder& builder, const std::string& file,
                                                          const Model& model);

// The dropped ZipMap whose output is `output`, or null.
const DroppedZipMap* dropped_zipmap(const RuntimeSession& session, const std::string& output);

// The name the runtime knows output `output` by.
const std::string& fetched_name(const RuntimeSession& session, const std::string& output);

}  // namespace mivela
