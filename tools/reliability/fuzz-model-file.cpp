// make fuzz-model-file: the model file reader and splice-writer (src/lib/model_file/:
// protobuf_wire, model_file, model_file_queries, model_file_edit, and what reads a classifier
// from them: zipmap_drop, classifier_outputs) built alone with AddressSanitizer and UBSan,
// fed every committed model after seeded random damage: bit flips, bytes set to edge values,
// truncations, varints and lengths written over the bytes, regions deleted or duplicated, and
// splices of two models. Proves that no bytes make the reader read out of bounds, overflow,
// recurse without end or throw anything but its own ModelFileError, and that whatever it reads
// the writer can edit (nodes removed, outputs replaced) into bytes it reads back as edited,
// the droppable ZipMaps among them.
//
// Usage: fuzz-model-file MODEL...   READER_FUZZ_RUNS (200000), READER_FUZZ_SEED (20261217);
// READER_FUZZ_ONLY=N replays iteration N alone and says what it did.
// Ends with "N passed, M failed": M counts iterations with a finding; a sanitizer report ends
// the run at once, naming the iteration to replay.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/model_file/classifier_outputs.h"
#include "lib/model_file/model_file.h"
#include "lib/model_file/model_file_edit.h"
#include "lib/model_file/model_file_queries.h"
#include "lib/model_file/zipmap_drop.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

using namespace mivela;
using Bytes = std::vector<uint8_t>;

namespace {

// splitmix64: the same sequence on every platform, so that an iteration replays anywhere.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    uint64_t state_;
};

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

Bytes file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Varints that sit at the edges: 0, one byte's end, int32's, past int64 as unsigned, overlong.
Bytes edge_varint(Random& random) {
    static const uint64_t values[] = {0, 1, 0x7F, 0x80, 0x3FFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFFull, ~0ull};
    Bytes out;
    if (random.chance(10)) {
        out.assign(10 + random.below(3), 0xFF);  // longer than any varint may be
        return out;
    }
    append_varint(out, values[random.below(sizeof values / sizeof values[0])] + (random.chance(50) ? 0 : random.below(5)));
    return out;
}

std::string mutate(Bytes& bytes, const std::vector<Bytes>& models, Random& random) {
    static const uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x0A, 0x12, 0x3A, 0x0B, 0x0C, 0x0F};
    const std::size_t at = random.below(bytes.size() + 1);
    switch (random.below(8)) {
    case 0:
        if (at < bytes.size()) bytes[at] ^= static_cast<uint8_t>(1u << random.below(8));
        return "flip a bit at " + std::to_string(at);
    case 1:
        if (at < bytes.size()) bytes[at] = edges[random.below(sizeof edges)];
        return "set an edge byte at " + std::to_string(at);
    case 2:
        bytes.resize(at);
        return "truncate to " + std::to_string(at);
    case 3: {
        // A varint over the bytes there: a length or a tag made wrong.
        Bytes varint = edge_varint(random);
        for (std::size_t i = 0; i < varint.size() && at + i < bytes.size(); ++i) bytes[at + i] = varint[i];
        return "write a varint at " + std::to_string(at);
    }
    case 4: {
        Bytes varint = edge_varint(random);
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), varint.begin(), varint.end());
        return "insert a varint at " + std::to_string(at);
    }
    case 5: {
        const std::size_t length = random.below(std::min<std::size_t>(64, bytes.size() - at) + 1);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        return "delete " + std::to_string(length) + " bytes at " + std::to_string(at);
    }
    case 6: {
        const std::size_t from = random.below(bytes.size() + 1);
        const std::size_t length = random.below(std::min<std::size_t>(256, bytes.size() - from) + 1);
        const Bytes region(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), region.begin(), region.end());
        return "copy " + std::to_string(length) + " bytes from " + std::to_string(from) + " to " + std::to_string(at);
    }
    default: {
        const std::size_t which = random.below(models.size());
        const Bytes& other = models[which];
        const std::size_t from = random.below(other.size() + 1);
        bytes.resize(at);
        bytes.insert(bytes.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        return "splice model " + std::to_string(which) + " from " + std::to_string(from) + " at " + std::to_string(at);
    }
    }
}

// The copy without the ZipMaps that can go reads back without them, their tensors in their place.
void drop_zipmaps(const Bytes& bytes, const Model& model) {
    const ZipMapRewrite rewrite = zipmap_rewrite(model);
    if (rewrite.dropped.empty()) return;
    Model read_back;
    try {
        read_back = read_model(edited_model_bytes(bytes, model, rewrite.edit));
    } catch (const ModelFileError& error) {
        throw std::logic_error(std::string("the model without its ZipMaps does not read: ") + error.what());
    }
    if (read_back.graph.nodes.size() != model.graph.nodes.size() - rewrite.dropped.size()) {
        throw std::logic_error("the model without its ZipMaps has the wrong number of nodes");
    }
    for (const DroppedZipMap& dropped : rewrite.dropped) {
        if (dropped.output >= read_back.graph.outputs.size() || read_back.graph.outputs[dropped.output].name != dropped.tensor ||
            dropped.columns.names.size() != dropped.columns.sources.size()) {
            throw std::logic_error("a dropped ZipMap's tensor is not the output in its place");
        }
    }
}

// What a model that reads must allow: every query, and an edit of its graph that reads back.
void use(const Bytes& bytes, const Model& model, Random& random) {
    dimension_symbols(model.graph.inputs);
    dimension_symbols(model.graph.outputs);
    class_labels(model.graph);
    classifier_outputs(model.graph);
    try {
        external_data_locations(model);
    } catch (const ModelFileError&) {
        // An offset or length that is no number: refused, as it should be.
    }
    if (model.graph_field_count != 1) return;
    drop_zipmaps(bytes, model);

    GraphEdit edit;
    for (std::size_t i = 0; i < model.graph.nodes.size(); ++i) {
        if (random.chance(30)) edit.removed_nodes.push_back(i);
    }
    for (std::size_t i = 0; i < model.graph.outputs.size(); ++i) {
        if (!random.chance(40)) continue;
        Dimension batch;
        batch.kind = Dimension::Kind::Symbol;
        batch.symbol = "batch";
        Dimension three;
        three.kind = Dimension::Kind::Value;
        three.value = 3;
        edit.replaced_outputs.push_back({i, TensorOutput{"edited_" + std::to_string(i), 1, true, {batch, three, Dimension{}}}});
    }
    const Bytes edited = edited_model_bytes(bytes, model, edit);
    Model read_back;
    try {
        read_back = read_model(edited);
    } catch (const ModelFileError& error) {
        throw std::logic_error(std::string("the edited model does not read: ") + error.what());
    }
    if (read_back.graph.nodes.size() != model.graph.nodes.size() - edit.removed_nodes.size() ||
        read_back.graph.outputs.size() != model.graph.outputs.size()) {
        throw std::logic_error("the edited model has the wrong number of nodes or outputs");
    }
    for (const auto& replaced : edit.replaced_outputs) {
        const ValueInfo& output = read_back.graph.outputs[replaced.output];
        if (output.name != replaced.value.name || output.type.dims.size() != 3) throw std::logic_error("an edited output reads wrong");
    }
}

uint64_t seed = 0;
uint64_t current = 0;
uint64_t passed = 0;
uint64_t failed = 0;

#if defined(__SANITIZE_ADDRESS__)
void on_sanitizer_report() {
    std::fprintf(stderr, "sanitizer report in iteration %llu: replay with READER_FUZZ_SEED=%llu READER_FUZZ_ONLY=%llu\n",
                 static_cast<unsigned long long>(current), static_cast<unsigned long long>(seed),
                 static_cast<unsigned long long>(current));
    std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(passed), static_cast<unsigned long long>(failed + 1));
    std::fflush(stdout);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::vector<Bytes> models;
    for (int i = 1; i < argc; ++i) models.push_back(file_bytes(argv[i]));
    if (models.empty()) {
        std::fprintf(stderr, "usage: fuzz-model-file MODEL...\n");
        return 2;
    }
    seed = env_number("READER_FUZZ_SEED", 20261217);
    const uint64_t runs = env_number("READER_FUZZ_RUNS", 200000);
    const bool replay = std::getenv("READER_FUZZ_ONLY") != nullptr;
    const uint64_t first = replay ? env_number("READER_FUZZ_ONLY", 0) : 0;
    const uint64_t last = replay ? first + 1 : runs;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(on_sanitizer_report);
#endif

    uint64_t refused = 0;
    for (current = first; current < last; ++current) {
        Random random(seed * 0x100000001B3ull + current);
        Bytes bytes = models[random.below(models.size())];
        std::string done;
        const std::size_t mutations = 1 + random.below(4);
        for (std::size_t m = 0; m < mutations; ++m) done += (m ? "; " : "") + mutate(bytes, models, random);
        if (replay) std::printf("iteration %llu: %s\n", static_cast<unsigned long long>(current), done.c_str());
        try {
            Model model = read_model(bytes);
            use(bytes, model, random);
            ++passed;
        } catch (const ModelFileError& error) {
            ++passed;
            ++refused;
            if (replay) std::printf("refused: %s\n", error.what());
        } catch (const std::exception& error) {
            ++failed;
            if (failed <= 20) {
                std::printf("FAILED iteration %llu (%s): %s; replay with READER_FUZZ_SEED=%llu READER_FUZZ_ONLY=%llu\n",
                            static_cast<unsigned long long>(current), done.c_str(), error.what(),
                            static_cast<unsigned long long>(seed), static_cast<unsigned long long>(current));
            }
        } catch (...) {
            ++failed;
            std::printf("FAILED iteration %llu (%s): not an exception of the library\n", static_cast<unsigned long long>(current), done.c_str());
        }
    }
    std::printf("fuzz-model-file: %llu models, %llu refused with ModelFileError, seed %llu\n",
                static_cast<unsigned long long>(models.size()), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(seed));
    std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(passed), static_cast<unsigned long long>(failed));
    return failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
