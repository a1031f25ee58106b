// Our own declaration of the part of ONNX Runtime's C interface that this library calls.
//
// The runtime hands out one base record from its exported `OrtGetApiBase`; the base's GetApi
// returns the function table for an API version: a plain array of function pointers at fixed
// positions. Each member below names its position and its C signature. Objects are opaque.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivela::runtime::ort {

// The structs from here on stay incomplete: the code only passes pointers to them, which the
// runtime creates and releases. A null OrtStatus pointer means success. A non-null one belongs to
// the caller, who reads it with GetErrorCode and GetErrorMessage and then gives it to
// ReleaseStatus; the message text lives only as long as the status.
struct OrtStatus;
struct OrtEnv;
// Released with ReleaseSession, which has to come before ReleaseEnv of the environment it was
// created in.
struct OrtSession;
struct OrtSessionOptions;
// RunOptionsSetTerminate may be called on it from another thread while Run is using it, which
// makes that run end early with an error status. It must therefore stay alive until Run has
// returned.
struct OrtRunOptions;
// Owns its memory when made by CreateTensorAsOrtValue. CreateTensorWithDataAsOrtValue only wraps
// the caller's buffer, so that buffer must outlive the value.
struct OrtValue;
struct OrtTypeInfo;
// Ownership depends on the source: CastTypeInfoToTensorInfo lends a const view into an
// OrtTypeInfo, which must not be released and ends with it, while GetTensorTypeAndShape hands out
// an object that needs ReleaseTensorTypeAndShapeInfo.
struct OrtTensorTypeAndShapeInfo;
// Like the sequence and optional records below, this is a borrowed view into the OrtTypeInfo it
// was cast from, so no release function goes with it. The OrtTypeInfo objects obtained through
// these views, such as by GetMapValueType, are new ones and do need ReleaseTypeInfo.
struct OrtMapTypeInfo;
struct OrtSequenceTypeInfo;
struct OrtOptionalTypeInfo;
// Owned when it comes from CreateMemoryInfo; the const pointers from AllocatorGetInfo and
// GetTensorMemoryInfo are borrowed and must not go to ReleaseMemoryInfo.
struct OrtMemoryInfo;
// The one from GetAllocatorWithDefaultOptions belongs to the runtime and is not released. Names
// and metadata texts that were allocated through an allocator go back to the same one with
// AllocatorFree, not to free() or delete.
struct OrtAllocator;
struct OrtModelMetadata;

// The two ways the interface differs between platforms: on Windows, paths are UTF-16 and every
// function uses the __stdcall convention (the same as the default one on 64-bit Windows).
#ifdef _WIN32
using PathChar = wchar_t;
// Goes inside the parentheses of each function pointer type. On 32-bit Windows a pointer type
// without it would disagree with the runtime about who cleans up the stack.
#define MIVELA_ORT_CALL __stdcall
#else
using PathChar = char;
#define MIVELA_ORT_CALL
#endif

// The layout must match the runtime's own record: two function pointers in this order. Swapping
// them would still compile, but the loader's version query would then call GetApi.
struct ApiBase {
    // Returns null when the runtime does not know the requested version, so the result needs a
    // check before an Api is built on it.
    const void*(MIVELA_ORT_CALL* GetApi)(uint32_t version);
    // The loader calls this before any table is requested. With "1.27.0" the second component is
    // 27 and passes; "1.9.2" gives 9 and is refused.
    const char*(MIVELA_ORT_CALL* GetVersionString)();
};
using GetApiBaseFunction = const ApiBase*(MIVELA_ORT_CALL*)();
// Used for the export lookup and also in the MissingEntryPoint text, so the error names exactly
// the symbol that was searched for.
inline constexpr const char* entry_point_name = "OrtGetApiBase";
// Runtime 1.N offers API versions up to N, so this number and minimum_minor_version in
// library_loader.cpp belong together. Raising only this one would let the loader accept a runtime
// whose GetApi then returns null.
inline constexpr uint32_t api_version = 27;

// A pointer to a function of `Signature` with the interface's calling convention.
template <typename Signature>
struct FunctionPointer;
// Splits a plain signature into result and parameters so that the calling convention can be put
// between them: int(const OrtStatus*) becomes int(MIVELA_ORT_CALL*)(const OrtStatus*). The primary
// template has no definition, so a Member whose signature is not a plain function type fails to
// compile as soon as its Function is needed.
template <typename Result, typename... Parameters>
struct FunctionPointer<Result(Parameters...)> {
    using Type = Result(MIVELA_ORT_CALL*)(Parameters...);
};

// One member of the function table: its position and its signature.
template <std::size_t Position, typename Signature>
struct Member {
    // Counts slots from zero, not bytes: Run at 9 is the tenth pointer, 72 bytes into the table
    // where pointers have 8 bytes. The order of the aliases below has no effect (279 stands before
    // 250), and gaps are merely functions not declared here. The compiler cannot check a position
    // or signature against the runtime; a wrong one calls another function or passes wrong
    // arguments.
    static constexpr std::size_t position = Position;
    using Function = typename FunctionPointer<Signature>::Type;
};

namespace member {
// clang-format off
using CreateStatus                  = Member<0, OrtStatus*(int code, const char* message)>;
using GetErrorCode                  = Member<1, int(const OrtStatus*)>;
using GetErrorMessage               = Member<2, const char*(const OrtStatus*)>;
using CreateEnv                     = Member<3, OrtStatus*(int severity, const char* log_id, OrtEnv** out)>;
using EnableTelemetryEvents         = Member<5, OrtStatus*(const OrtEnv*)>;
using DisableTelemetryEvents        = Member<6, OrtStatus*(const OrtEnv*)>;
using CreateSession                 = Member<7, OrtStatus*(const OrtEnv*, const PathChar* model_path, const OrtSessionOptions*, OrtSession** out)>;
using CreateSessionFromArray        = Member<8, OrtStatus*(const OrtEnv*, const void* model_data, std::size_t model_data_length, const OrtSessionOptions*, OrtSession** out)>;
using Run                           = Member<9, OrtStatus*(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names, std::size_t output_count, OrtValue** outputs)>;
using CreateSessionOptions          = Member<10, OrtStatus*(OrtSessionOptions** out)>;
using SetOptimizedModelFilePath     = Member<11, OrtStatus*(OrtSessionOptions*, const PathChar* file)>;
using SetSessionExecutionMode       = Member<13, OrtStatus*(OrtSessionOptions*, int mode)>;
using EnableProfiling               = Member<14, OrtStatus*(OrtSessionOptions*, const PathChar* prefix)>;
using EnableMemPattern              = Member<16, OrtStatus*(OrtSessionOptions*)>;
using DisableMemPattern             = Member<17, OrtStatus*(OrtSessionOptions*)>;
using EnableCpuMemArena             = Member<18, OrtStatus*(OrtSessionOptions*)>;
using DisableCpuMemArena            = Member<19, OrtStatus*(OrtSessionOptions*)>;
using SetSessionLogId               = Member<20, OrtStatus*(OrtSessionOptions*, const char* log_id)>;
using SetSessionLogSeverityLevel    = Member<22, OrtStatus*(OrtSessionOptions*, int severity)>;
using SetSessionGraphOptimizationLevel = Member<23, OrtStatus*(OrtSessionOptions*, int level)>;
using SetIntraOpNumThreads          = Member<24, OrtStatus*(OrtSessionOptions*, int threads)>;
using SetInterOpNumThreads          = Member<25, OrtStatus*(OrtSessionOptions*, int threads)>;
using SessionGetInputCount          = Member<30, OrtStatus*(const OrtSession*, std::size_t* out)>;
using SessionGetOutputCount         = Member<31, OrtStatus*(const OrtSession*, std::size_t* out)>;
using SessionGetOverridableInitializerCount = Member<32, OrtStatus*(const OrtSession*, std::size_t* out)>;
using SessionGetInputTypeInfo       = Member<33, OrtStatus*(const OrtSession*, std::size_t index, OrtTypeInfo** out)>;
using SessionGetOutputTypeInfo      = Member<34, OrtStatus*(const OrtSession*, std::size_t index, OrtTypeInfo** out)>;
using SessionGetOverridableInitializerTypeInfo = Member<35, OrtStatus*(const OrtSession*, std::size_t index, OrtTypeInfo** out)>;
using SessionGetInputName           = Member<36, OrtStatus*(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using SessionGetOutputName          = Member<37, OrtStatus*(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using SessionGetOverridableInitializerName = Member<38, OrtStatus*(const OrtSession*, std::size_t index, OrtAllocator*, char** out)>;
using CreateRunOptions              = Member<39, OrtStatus*(OrtRunOptions** out)>;
using RunOptionsSetRunLogSeverityLevel = Member<41, OrtStatus*(OrtRunOptions*, int severity)>;
using RunOptionsSetRunTag           = Member<42, OrtStatus*(OrtRunOptions*, const char* tag)>;
using RunOptionsSetTerminate        = Member<46, OrtStatus*(OrtRunOptions*)>;
using CreateTensorAsOrtValue        = Member<48, OrtStatus*(OrtAllocator*, const int64_t* shape, std::size_t rank, int element_type, OrtValue** out)>;
using CreateTensorWithDataAsOrtValue = Member<49, OrtStatus*(const OrtMemoryInfo*, void* data, std::size_t byte_length, const int64_t* shape, std::size_t rank, int element_type, OrtValue** out)>;
using IsTensor                      = Member<50, OrtStatus*(const OrtValue*, int* out)>;
using GetTensorMutableData          = Member<51, OrtStatus*(OrtValue*, void** out)>;
using FillStringTensor              = Member<52, OrtStatus*(OrtValue*, const char* const* strings, std::size_t count)>;
using GetStringTensorDataLength     = Member<53, OrtStatus*(const OrtValue*, std::size_t* out)>;
using GetStringTensorContent        = Member<54, OrtStatus*(const OrtValue*, void* buffer, std::size_t buffer_length, std::size_t* offsets, std::size_t offset_count)>;
using CastTypeInfoToTensorInfo      = Member<55, OrtStatus*(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out)>;
using GetOnnxTypeFromTypeInfo       = Member<56, OrtStatus*(const OrtTypeInfo*, int* out)>;
using GetTensorElementType          = Member<60, OrtStatus*(const OrtTensorTypeAndShapeInfo*, int* out)>;
using GetDimensionsCount            = Member<61, OrtStatus*(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetDimensions                 = Member<62, OrtStatus*(const OrtTensorTypeAndShapeInfo*, int64_t* values, std::size_t count)>;
using GetSymbolicDimensions         = Member<63, OrtStatus*(const OrtTensorTypeAndShapeInfo*, const char** names, std::size_t count)>;
using GetTensorShapeElementCount    = Member<64, OrtStatus*(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetTensorTypeAndShape         = Member<65, OrtStatus*(const OrtValue*, OrtTensorTypeAndShapeInfo** out)>;
using GetTypeInfo                   = Member<66, OrtStatus*(const OrtValue*, OrtTypeInfo** out)>;
using GetValueType                  = Member<67, OrtStatus*(const OrtValue*, int* out)>;
using CreateMemoryInfo              = Member<68, OrtStatus*(const char* name, int allocator_type, int device_id, int memory_type, OrtMemoryInfo** out)>;
using AllocatorFree                 = Member<76, OrtStatus*(OrtAllocator*, void*)>;
using AllocatorGetInfo              = Member<77, OrtStatus*(const OrtAllocator*, const OrtMemoryInfo** out)>;
using GetAllocatorWithDefaultOptions = Member<78, OrtStatus*(OrtAllocator** out)>;
using GetValue                      = Member<80, OrtStatus*(const OrtValue*, int index, OrtAllocator*, OrtValue** out)>;
using GetValueCount                 = Member<81, OrtStatus*(const OrtValue*, std::size_t* out)>;
using CreateValue                   = Member<82, OrtStatus*(const OrtValue* const* parts, std::size_t part_count, int value_kind, OrtValue** out)>;
using ReleaseEnv                    = Member<92, void(OrtEnv*)>;
using ReleaseStatus                 = Member<93, void(OrtStatus*)>;
using ReleaseMemoryInfo             = Member<94, void(OrtMemoryInfo*)>;
using ReleaseSession                = Member<95, void(OrtSession*)>;
using ReleaseValue                  = Member<96, void(OrtValue*)>;
using ReleaseRunOptions             = Member<97, void(OrtRunOptions*)>;
using ReleaseTypeInfo               = Member<98, void(OrtTypeInfo*)>;
using ReleaseTensorTypeAndShapeInfo = Member<99, void(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions         = Member<100, void(OrtSessionOptions*)>;
using CastTypeInfoToMapTypeInfo     = Member<103, OrtStatus*(const OrtTypeInfo*, const OrtMapTypeInfo** out)>;
using CastTypeInfoToSequenceTypeInfo = Member<104, OrtStatus*(const OrtTypeInfo*, const OrtSequenceTypeInfo** out)>;
using GetMapKeyType                 = Member<105, OrtStatus*(const OrtMapTypeInfo*, int* out)>;
using GetMapValueType               = Member<106, OrtStatus*(const OrtMapTypeInfo*, OrtTypeInfo** out)>;
using GetSequenceElementType        = Member<107, OrtStatus*(const OrtSequenceTypeInfo*, OrtTypeInfo** out)>;
using SessionEndProfiling           = Member<110, OrtStatus*(OrtSession*, OrtAllocator*, char** file)>;
using SessionGetModelMetadata       = Member<111, OrtStatus*(const OrtSession*, OrtModelMetadata** out)>;
using ModelMetadataGetProducerName  = Member<112, OrtStatus*(const OrtModelMetadata*, OrtAllocator*, char** out)>;
using ModelMetadataGetGraphName     = Member<113, OrtStatus*(const OrtModelMetadata*, OrtAllocator*, char** out)>;
using ModelMetadataGetDomain        = Member<114, OrtStatus*(const OrtModelMetadata*, OrtAllocator*, char** out)>;
using ModelMetadataGetDescription   = Member<115, OrtStatus*(const OrtModelMetadata*, OrtAllocator*, char** out)>;
using ModelMetadataLookupCustomMetadataMap = Member<116, OrtStatus*(const OrtModelMetadata*, OrtAllocator*, const char* key, char** out)>;
using ModelMetadataGetVersion       = Member<117, OrtStatus*(const OrtModelMetadata*, int64_t* out)>;
using ReleaseModelMetadata          = Member<118, void(OrtModelMetadata*)>;
using ModelMetadataGetCustomMetadataMapKeys = Member<123, OrtStatus*(const OrtModelMetadata*, OrtAllocator*, char*** keys, int64_t* count)>;
using AddFreeDimensionOverrideByName = Member<124, OrtStatus*(OrtSessionOptions*, const char* dimension_name, int64_t size)>;
using GetAvailableProviders         = Member<125, OrtStatus*(char*** names, int* count)>;
using ReleaseAvailableProviders     = Member<126, OrtStatus*(char** names, int count)>;
using GetStringTensorElementLength  = Member<127, OrtStatus*(const OrtValue*, std::size_t index, std::size_t* out)>;
using GetStringTensorElement        = Member<128, OrtStatus*(const OrtValue*, std::size_t buffer_length, std::size_t index, void* buffer)>;
using FillStringTensorElement       = Member<129, OrtStatus*(OrtValue*, const char* text, std::size_t index)>;
using AddSessionConfigEntry         = Member<130, OrtStatus*(OrtSessionOptions*, const char* key, const char* value)>;
using ModelMetadataGetGraphDescription = Member<158, OrtStatus*(const OrtModelMetadata*, OrtAllocator*, char** out)>;
using HasValue                      = Member<192, OrtStatus*(const OrtValue*, int* out)>;
using GetTensorMemoryInfo           = Member<194, OrtStatus*(const OrtValue*, const OrtMemoryInfo** out)>;
using SessionOptionsAppendExecutionProvider = Member<216, OrtStatus*(OrtSessionOptions*, const char* provider, const char* const* keys, const char* const* values, std::size_t count)>;
using MemoryInfoGetDeviceType       = Member<225, void(const OrtMemoryInfo*, int* out)>;
using AddExternalInitializersFromFilesInMemory = Member<279, OrtStatus*(OrtSessionOptions*, const PathChar* const* file_names, char* const* file_buffers, const std::size_t* file_lengths, std::size_t file_count)>;
using CastTypeInfoToOptionalTypeInfo = Member<250, OrtStatus*(const OrtTypeInfo*, const OrtOptionalTypeInfo** out)>;
using GetOptionalContainedTypeInfo  = Member<251, OrtStatus*(const OrtOptionalTypeInfo*, OrtTypeInfo** out)>;
using SessionOptionsSetEpSelectionPolicy = Member<305, OrtStatus*(OrtSessionOptions*, int policy)>;
using MemoryInfoGetDeviceMemType    = Member<321, int(const OrtMemoryInfo*)>;
// clang-format on
}  // namespace member

// Numbers the interface uses.
namespace value_kind {
// Reported by GetValueType and GetOnnxTypeFromTypeInfo, and passed to CreateValue. The kind
// decides which cast fits an OrtTypeInfo: 1 goes with CastTypeInfoToTensorInfo, 2 with the
// sequence cast, 3 with the map cast and 6 with the optional one.
inline constexpr int unknown = 0, tensor = 1, sequence = 2, map = 3, opaque = 4, sparse_tensor = 5, optional = 6;
}
namespace error_code {
// Values that GetErrorCode can give for a non-null status, and that CreateStatus takes as its
// code. This is a selection, so code that tests them must also cope with other numbers.
inline constexpr int fail = 1, no_such_file = 3;
}
namespace element {
// Used for the element_type arguments and the result of GetTensorElementType. The numbers do not
// follow width or family (float32 is 1, float64 is 11), so ranges of them mean nothing. Elements
// of kind string have no flat data buffer to copy; they go through the string tensor functions,
// such as FillStringTensor.
inline constexpr int undefined = 0, float32 = 1, uint8 = 2, int8 = 3, uint16 = 4, int16 = 5, int32 = 6, int64 = 7,
                     string = 8, boolean = 9, float16 = 10, float64 = 11, uint32 = 12, uint64 = 13, complex64 = 14,
                     complex128 = 15, bfloat16 = 16;
}
namespace log_severity {
// A threshold: messages below the chosen severity are dropped, so warning (2) also lets error and
// fatal through.
inline constexpr int verbose = 0, info = 1, warning = 2, error = 3, fatal = 4;
}
namespace execution_mode {
inline constexpr int sequential = 0, parallel = 1;
}
namespace graph_optimization {
// The levels are cumulative, but the numbers are not consecutive: all is 99, so a level cannot be
// found by counting up from extended.
inline constexpr int none = 0, basic = 1, extended = 2, all = 99;
}
namespace device {
inline constexpr int cpu = 0;
// To be compared with the result of MemoryInfoGetDeviceMemType, whereas cpu above belongs to
// MemoryInfoGetDeviceType. These are two separate numberings.
inline constexpr int host_accessible_memory = 5;
}
inline constexpr int basic_graph_optimization = graph_optimization::basic;
// A policy argument for SessionOptionsSetEpSelectionPolicy.
inline constexpr int max_efficiency_policy = 5;
// The allocator_type argument of CreateMemoryInfo.
inline constexpr int device_allocator = 0;
// The memory_type argument of CreateMemoryInfo, which is numbered differently from the device
// memory types that host_accessible_memory belongs to.
inline constexpr int default_memory = 0;

// The function table of one opened runtime.
class Api {
public:
    // Takes the pointer that GetApi returned for api_version and keeps it without copying the
    // table, so the runtime must stay loaded while an Api is in use. Null is not checked here; it
    // would only show at the first get(). A table for an older version may end before the highest
    // positions used above.
    explicit Api(const void* table) : table_(static_cast<void (*const*)()>(table)) {}

    // M is one of the aliases in namespace member, which supplies both the slot and the type, so
    // the two cannot be mixed up at the call.
    template <typename M>
    typename M::Function get() const {
        // The slot is read as void (*)() and must be cast to its real signature before it is
        // called; a call through the stored type would be undefined behaviour.
        return reinterpret_cast<typename M::Function>(table_[M::position]);
    }

    // Arguments are taken by value, which suits the pointers and numbers of a C interface. Their
    // types are deduced before the signature is seen, so a null pointer has to be written as
    // nullptr: a literal 0 arrives as an int and does not convert to a pointer.
    template <typename M, typename... Args>
    auto call(Args... args) const {
        // Hands back whatever the member returns, and nothing for the void Release functions. A
        // returned OrtStatus is neither checked nor released here; that is left to the caller.
        return get<M>()(args...);
    }

private:
    // Pointer to the first of the runtime's const slots. All are viewed as void (*)() because an
    // array needs one element type; get() restores the real one.
    void (*const* table_)();
};

}  // namespace mivela::runtime::ort
