// The real onnxruntime.dll of the npm package, from an R library folder with a non-ASCII name:
// located, initialized (load and version check), the shared environment, a session from a
// model in a non-ASCII folder, and one inference through the runtime layer's own calls.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "runtime/bootstrap.h"
#include "runtime/owners.h"
#include "runtime/runtime_library.h"
#include "runtime/status.h"
#include "support.h"

namespace mivela_test {

namespace {

namespace runtime = mivela::runtime;
namespace ort = mivela::runtime::ort;
namespace member = mivela::runtime::ort::member;

// Lines handed to record_line collect here, at namespace scope, because a plain function has no
// other place to keep them; the first test then reads them back.
std::vector<std::string> printed;
void record_line(const char* text) { printed.emplace_back(text); }

// An R library as install_onnx_runtime() lays it out, holding the npm package's DLLs.
fs::path library_with_runtime() {
    fs::path base = fresh_folder(L"R-Bibliothek \u00fcn\u00ef \u6a21\u578b");
    fs::path lib = base / "mivela" / "onnxruntime" / "lib";
    for (const fs::directory_entry& entry : fs::directory_iterator(folders().runtime)) {
        // The extension comparison is case-sensitive, so a file ending in ".DLL" would be left
        // out.
        if (entry.path().extension() == ".dll") copy_into_place(entry.path(), lib / entry.path().filename());
    }
    return base;
}

// The tensor is a view over the caller's buffer, not a copy: `values` must outlive the returned
// Value and must not be resized meanwhile. The runtime takes the buffer's size in bytes, so six
// floats are passed as 24, and the dimensions in `shape` must multiply to no more than the element
// count.
runtime::Value float_tensor(const runtime::MemoryInfo& memory, std::vector<float>& values,
                            const std::vector<int64_t>& shape) {
    return runtime::create<runtime::Value, member::CreateTensorWithDataAsOrtValue>(
        "value", memory.get(), static_cast<void*>(values.data()), values.size() * sizeof(float), shape.data(),
        shape.size(), ort::element::float32);
}

// The data pointer belongs to `value`, so the floats are copied out. Nothing here checks `count`
// against the tensor's real size; a larger one would read past its end.
std::vector<float> float_contents(const runtime::Value& value, std::size_t count) {
    auto* data = static_cast<const float*>(mivela::runtime::query<member::GetTensorMutableData, void*>(value.get()));
    return std::vector<float>(data, data + count);
}

}  // namespace

TEST_CASE("the real runtime loads from a non-ASCII R_LIBS_USER and serves one shared environment") {
    fs::path base = library_with_runtime();
    BootstrapVariables variables({{L"R_LIBS_USER", base.wstring()}});
    std::string located = runtime::locate_runtime_library();
    CHECK_EQ(located, text(base) + "/mivela/onnxruntime/lib/onnxruntime.dll");

    runtime::initialize_runtime(located, record_line);
    // Initialization is expected to print nothing, so each line it did print becomes a failure of
    // its own that shows the text.
    for (const std::string& line : printed) record_failure(__FILE__, __LINE__, "printed: " + line);
    const runtime::OpenedLibrary* library = runtime::runtime_library();
    CHECK(library != nullptr);
    if (library == nullptr) return;
    CHECK_EQ(std::string(library->base->GetVersionString()), "1.30.0");

    auto first = runtime::acquire_environment();
    auto second = runtime::acquire_environment();
    // Both handles are still held here, so equal addresses mean one shared object and not memory
    // reused after a release.
    CHECK(first.get() == second.get());
}

TEST_CASE("a model in a non-ASCII folder opens and runs through the runtime layer") {
    // This test does not call initialize_runtime; it relies on the runtime already being loaded in
    // this process, as the test above does.
    if (runtime::runtime_library() == nullptr) {
        record_failure(__FILE__, __LINE__, "the runtime did not load");
        return;
    }
    fs::path model = fresh_folder(L"mod\u00e8les \u00fcn\u00ef \u6a21\u578b \U0001D11E") / L"\u00e4dd mul.onnx";
    copy_into_place(folders().fixtures / "add_mul.onnx", model);

    auto environment = runtime::acquire_environment();
    auto options = runtime::create<runtime::SessionOptions, member::CreateSessionOptions>("options");
    runtime::check(runtime::api().call<member::SetIntraOpNumThreads>(options.get(), 1));
    // As the session layer passes it: the UTF-8 path made into the runtime's UTF-16 form.
    auto session = runtime::create<runtime::Session, member::CreateSession>(
        "session", environment->get(), fs::u8path(text(model)).c_str(), options.get());

    // The runtime allocates each name with this allocator, so the same one goes along to
    // take_allocated_text. The default allocator itself belongs to the runtime and is not released
    // here.
    auto* allocator = runtime::query<member::GetAllocatorWithDefaultOptions, ort::OrtAllocator*>();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 2; ++i) {
        names.push_back(runtime::take_allocated_text(
            allocator, runtime::query<member::SessionGetInputName, char*>(session.get(), i, allocator)));
    }
    for (std::size_t i = 0; i < 2; ++i) {
        names.push_back(runtime::take_allocated_text(
            allocator, runtime::query<member::SessionGetOutputName, char*>(session.get(), i, allocator)));
    }
    CHECK(names == (std::vector<std::string>{"a", "b", "sum", "product"}));

    auto memory = runtime::create<runtime::MemoryInfo, member::CreateMemoryInfo>(
        "memory", "Cpu", ort::device_allocator, 0, ort::default_memory);
    std::vector<float> a{1, 2, 3, 4, 5, 6}, b{0.5f, -1, 2, 10, 0, -3};
    std::vector<int64_t> shape{2, 3};
    runtime::Value a_value = float_tensor(memory, a, shape), b_value = float_tensor(memory, b, shape);
    const char* input_names[] = {"a", "b"};
    const ort::OrtValue* inputs[] = {a_value.get(), b_value.get()};
    const char* output_names[] = {"sum", "product"};
    runtime::ValueSlots outputs(2);
    // The null argument selects default run options. Results land in the slots in the order of
    // output_names, so slot 0 is "sum" and slot 1 "product".
    runtime::check(runtime::api().call<member::Run>(session.get(), nullptr, input_names, inputs, 2, output_names, 2,
                                                    outputs.data()));
    runtime::Value sum(outputs.take(0)), product(outputs.take(1));
    // Element by element, 1 + 0.5 = 1.5 and 6 + -3 = 3, while the product ends in 6 * -3 = -18.
    // All these values are exact in binary floating point, so comparing with == needs no
    // tolerance.
    CHECK(float_contents(sum, 6) == (std::vector<float>{1.5f, 1, 5, 14, 5, 3}));
    CHECK(float_contents(product, 6) == (std::vector<float>{0.5f, -2, 6, 40, 0, -18}));
}

}  // namespace mivela_test
