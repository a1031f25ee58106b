// The work of run() done straight through the runtime's C interface, as a careful C++ user would:
// the baseline that bench.R holds run() against. Same session settings as from_path; doubles in,
// doubles out, so that both sides convert the same data both ways. The typed cases hold their
// inputs as the tensors' own types in row-major order (what a C++ program has), read in place,
// and copy each output out as doubles: the runtime's own cost, which bench.R holds predict()
// against.
//
//   direct <runtime library> <model> identity|mlp|relu|float64|int64|string|decoder serve|memory
//
// "decoder" (stateful.R) runs the key/value-cache decoder of stateful-models.py for 256 steps per
// call, each step given the output values of the one before as they are: x <- y, past <- present.
//
// "serve" times batches of calls on request (see serve_batches); "memory" makes one call and
// prints how far the peak resident size rose above the size just before it, in kB.
#include <dlfcn.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ort_api.h"

namespace ort = mivela::runtime::ort;
namespace member = ort::member;

namespace {

const ort::Api* table = nullptr;

void fail(const std::string& message) {
    std::fprintf(stderr, "direct: %s\n", message.c_str());
    std::exit(1);
}

void check(ort::OrtStatus* status) {
    if (status == nullptr) return;
    std::string message = table->call<member::GetErrorMessage>(status);
    table->call<member::ReleaseStatus>(status);
    fail(message);
}

void open_runtime(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) fail(dlerror());
    auto get_base = reinterpret_cast<ort::GetApiBaseFunction>(dlsym(library, ort::entry_point_name));
    if (get_base == nullptr) fail("no OrtGetApiBase");
    table = new ort::Api(get_base()->GetApi(ort::api_version));
}

ort::OrtSession* load(const char* model) {
    ort::OrtEnv* env = nullptr;
    // Without telemetry, as the package makes its environment.
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    check(table->call<member::CreateEnv>(3, "direct", &env));
    ort::OrtSessionOptions* options = nullptr;
    check(table->call<member::CreateSessionOptions>(&options));
    if (ort::OrtStatus* ignored = table->call<member::SessionOptionsSetEpSelectionPolicy>(options, ort::max_efficiency_policy)) {
        table->call<member::ReleaseStatus>(ignored);
    }
    check(table->call<member::SetSessionGraphOptimizationLevel>(options, ort::basic_graph_optimization));
    check(table->call<member::SetIntraOpNumThreads>(options, 1));
    check(table->call<member::DisableCpuMemArena>(options));
    ort::OrtSession* session = nullptr;
    check(table->call<member::CreateSession>(env, model, options, &session));
    table->call<member::ReleaseSessionOptions>(options);
    return session;  // lives, with its environment, until the process ends
}

struct Case {
    const char* input;
    const char* output;
    std::vector<int64_t> shape;
};

bool is_float_case(const std::string& name) { return name == "identity" || name == "mlp" || name == "relu"; }

Case case_named(const std::string& name) {
    if (name == "identity") return {"x", "y", {1}};
    if (name == "mlp") return {"x", "logits", {256, 64}};
    if (name == "relu") return {"x", "y", {int64_t{1} << 24}};
    fail("unknown case " + name);
    return {};
}

// ---- Typed cases: inputs of their own element types, outputs copied out as doubles ----

struct TypedInput {
    const char* name;
    int element;
    std::vector<int64_t> shape;
    std::vector<unsigned char> bytes;     // numbers, row-major
    std::vector<std::string> texts;       // strings
};

struct TypedCase {
    std::vector<TypedInput> inputs;
    std::vector<const char*> outputs;
};

template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values) {
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The values bench.R makes for each case, in the same row-major order.
TypedCase typed_case_named(const std::string& name) {
    if (name == "float64") {
        std::vector<double> x(4096 * 64);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = (static_cast<double>(i % 1000) - 500) / 250;
        return {{{"x", ort::element::float64, {4096, 64}, bytes_of(x), {}}}, {"y"}};
    }
    if (name == "int64") {
        std::vector<int64_t> ids(1024 * 128), mask(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ids[i] = static_cast<int64_t>(i % 16);
            mask[i] = i % 128 < 100 ? 1 : 0;
        }
        return {{{"input_ids", ort::element::int64, {1024, 128}, bytes_of(ids), {}},
                 {"attention_mask", ort::element::int64, {1024, 128}, bytes_of(mask), {}}},
                {"embedding", "tokens"}};
    }
    if (name == "string") {
        const char* words[] = {"a", "b", "NA", "", "zz"};
        std::vector<std::string> texts(65536);
        for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = words[i % 5];
        return {{{"words", ort::element::string, {65536}, {}, texts}}, {"codes"}};
    }
    fail("unknown case " + name);
    return {};
}

std::vector<double> doubles_of(ort::OrtValue* output) {
    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    check(table->call<member::GetTensorTypeAndShape>(output, &info));
    int element = 0;
    std::size_t count = 0;
    check(table->call<member::GetTensorElementType>(info, &element));
    check(table->call<member::GetTensorShapeElementCount>(info, &count));
    table->call<member::ReleaseTensorTypeAndShapeInfo>(info);
    void* data = nullptr;
    check(table->call<member::GetTensorMutableData>(output, &data));
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        switch (element) {
            case ort::element::float32: values[i] = static_cast<const float*>(data)[i]; break;
            case ort::element::float64: values[i] = static_cast<const double*>(data)[i]; break;
            case ort::element::int64: values[i] = static_cast<double>(static_cast<const int64_t*>(data)[i]); break;
            default: fail("unexpected output type");
        }
    }
    return values;
}

// One call: tensors over the inputs (strings copied in, as the runtime requires), Run, every
// output copied out.
std::size_t call_typed(ort::OrtSession* session, const ort::OrtMemoryInfo* memory, const TypedCase& c) {
    std::vector<ort::OrtValue*> inputs;
    std::vector<const char*> names;
    for (const TypedInput& input : c.inputs) {
        ort::OrtValue* value = nullptr;
        if (input.element == ort::element::string) {
            ort::OrtAllocator* allocator = nullptr;
            check(table->call<member::GetAllocatorWithDefaultOptions>(&allocator));
            check(table->call<member::CreateTensorAsOrtValue>(allocator, input.shape.data(), input.shape.size(),
                                                              input.element, &value));
            std::vector<const char*> texts;
            for (const std::string& text : input.texts) texts.push_back(text.c_str());
            check(table->call<member::FillStringTensor>(value, texts.data(), texts.size()));
        } else {
            check(table->call<member::CreateTensorWithDataAsOrtValue>(
                memory, const_cast<unsigned char*>(input.bytes.data()), input.bytes.size(), input.shape.data(),
                input.shape.size(), input.element, &value));
        }
        inputs.push_back(value);
        names.push_back(input.name);
    }
    std::vector<ort::OrtValue*> outputs(c.outputs.size(), nullptr);
    check(table->call<member::Run>(session, nullptr, names.data(), inputs.data(), inputs.size(), c.outputs.data(),
                                   outputs.size(), outputs.data()));
    for (ort::OrtValue* input : inputs) table->call<member::ReleaseValue>(input);
    std::size_t total = 0;
    for (ort::OrtValue* output : outputs) {
        total += doubles_of(output).size();
        table->call<member::ReleaseValue>(output);
    }
    return total;
}

// The values bench.R makes too: ((i %% 1000) - 500) / 250 for i = 0, 1, ...
std::vector<double> case_data(const Case& c) {
    std::size_t count = 1;
    for (int64_t d : c.shape) count *= static_cast<std::size_t>(d);
    std::vector<double> data(count);
    for (std::size_t i = 0; i < count; ++i) data[i] = (static_cast<double>(i % 1000) - 500) / 250;
    return data;
}

struct Result {
    std::unique_ptr<double[]> values;
    std::size_t count;
};

// One call: doubles to a fresh float buffer, a tensor over it, Run, and the output widened into a
// freshly allocated result. The input is released as soon as Run returns.
Result call(ort::OrtSession* session, const ort::OrtMemoryInfo* memory, const Case& c, const std::vector<double>& data) {
    std::unique_ptr<float[]> buffer(new float[data.size()]);
    for (std::size_t i = 0; i < data.size(); ++i) buffer[i] = static_cast<float>(data[i]);
    ort::OrtValue* input = nullptr;
    check(table->call<member::CreateTensorWithDataAsOrtValue>(memory, buffer.get(), data.size() * sizeof(float),
                                                              c.shape.data(), c.shape.size(), ort::element::float32,
                                                              &input));
    ort::OrtValue* output = nullptr;
    const ort::OrtValue* inputs[] = {input};
    check(table->call<member::Run>(session, nullptr, &c.input, inputs, std::size_t{1}, &c.output, std::size_t{1}, &output));
    table->call<member::ReleaseValue>(input);
    buffer.reset();

    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    check(table->call<member::GetTensorTypeAndShape>(output, &info));
    std::size_t rank = 0;
    check(table->call<member::GetDimensionsCount>(info, &rank));
    std::vector<int64_t> dims(rank);
    check(table->call<member::GetDimensions>(info, dims.data(), rank));
    table->call<member::ReleaseTensorTypeAndShapeInfo>(info);
    std::size_t count = 1;
    for (int64_t d : dims) count *= static_cast<std::size_t>(d);

    void* data_out = nullptr;
    check(table->call<member::GetTensorMutableData>(output, &data_out));
    Result result{std::unique_ptr<double[]>(new double[count]), count};
    const float* floats = static_cast<const float*>(data_out);
    for (std::size_t i = 0; i < count; ++i) result.values[i] = floats[i];
    table->call<member::ReleaseValue>(output);
    return result;
}

long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

// Peak resident size is reset to the current size, so earlier peaks (loading, making the data)
// do not count.
long peak_rise_kb(ort::OrtSession* session, const ort::OrtMemoryInfo* memory, const Case& c, const std::vector<double>& data) {
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = status_kb("VmRSS:");
    Result result = call(session, memory, c, data);
    long peak = status_kb("VmHWM:");
    if (result.count == 0) fail("empty result");
    return peak - before;
}

// One decoder loop from an empty cache; the checksum of the last step's y.
double decoder_loop(ort::OrtSession* session, const ort::OrtMemoryInfo* memory) {
    const int steps = 256;
    std::vector<float> first(256, 0.1f);
    std::vector<int64_t> x_shape{1, 1, 256}, past_shape{8, 1, 4, 0, 64};
    float nothing = 0;
    ort::OrtValue* x = nullptr;
    ort::OrtValue* past = nullptr;
    check(table->call<member::CreateTensorWithDataAsOrtValue>(memory, first.data(), first.size() * sizeof(float),
                                                              x_shape.data(), x_shape.size(), ort::element::float32, &x));
    check(table->call<member::CreateTensorWithDataAsOrtValue>(memory, &nothing, std::size_t{0}, past_shape.data(),
                                                              past_shape.size(), ort::element::float32, &past));
    const char* input_names[] = {"x", "past"};
    const char* output_names[] = {"y", "present"};
    for (int step = 0; step < steps; ++step) {
        const ort::OrtValue* inputs[] = {x, past};
        ort::OrtValue* outputs[] = {nullptr, nullptr};
        check(table->call<member::Run>(session, nullptr, input_names, inputs, std::size_t{2}, output_names, std::size_t{2},
                                       outputs));
        table->call<member::ReleaseValue>(x);
        table->call<member::ReleaseValue>(past);
        x = outputs[0];
        past = outputs[1];
    }
    void* data = nullptr;
    check(table->call<member::GetTensorMutableData>(x, &data));
    double checksum = static_cast<const float*>(data)[0];
    table->call<member::ReleaseValue>(x);
    table->call<member::ReleaseValue>(past);
    return checksum;
}

double cpu_ns() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e9 + now.tv_nsec;
}

// Answers each line of standard input, a number of calls, with the wall-clock and CPU nanoseconds
// per call of a batch of that many calls, so that the caller can interleave its own batches.
template <typename Call>
void serve_batches(Call&& one_call) {
    double checksum = one_call();  // warm-up
    long calls = 0;
    while (std::scanf("%ld", &calls) == 1 && calls > 0) {
        auto wall_start = std::chrono::steady_clock::now();
        double cpu_start = cpu_ns();
        for (long i = 0; i < calls; ++i) checksum += one_call();
        double cpu = cpu_ns() - cpu_start;
        std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - wall_start;
        std::printf("%.0f %.0f\n", wall.count() / calls, cpu / calls);
        std::fflush(stdout);
    }
    if (checksum != checksum) fail("NaN result");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: direct <runtime library> <model> identity|mlp|relu|float64|int64|string|decoder serve|memory");
    open_runtime(argv[1]);
    ort::OrtSession* session = load(argv[2]);
    ort::OrtMemoryInfo* memory = nullptr;
    check(table->call<member::CreateMemoryInfo>("Cpu", ort::device_allocator, 0, ort::default_memory, &memory));
    if (std::strcmp(argv[3], "decoder") == 0) {
        serve_batches([&] { return decoder_loop(session, memory); });
        return 0;
    }
    if (!is_float_case(argv[3])) {
        TypedCase c = typed_case_named(argv[3]);
        serve_batches([&] { return static_cast<double>(call_typed(session, memory, c)); });
        return 0;
    }
    Case c = case_named(argv[3]);
    std::vector<double> data = case_data(c);
    if (std::strcmp(argv[4], "memory") == 0) {
        std::printf("%ld\n", peak_rise_kb(session, memory, c, data));
    } else {
        serve_batches([&] { return call(session, memory, c, data).values[0]; });
    }
    table->call<member::ReleaseMemoryInfo>(memory);
    return 0;
}
