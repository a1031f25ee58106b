// serve(engine = "native"): the server started over a session, its state, and its stop
// (lib/serving/http_server.h). The handle owns the server, so that collecting it, or R's exit,
// stops the server; the model stays loaded for as long as the server runs, even if the session
// is closed (R/serve-native.R refuses that while it serves).
#include "binding/routines/package_routines.h"

#include <cmath>
#include <stdexcept>

#include "binding/frame/frame.h"
#include "binding/handles/handles.h"
#include "binding/r_values/convert.h"
#include "binding/r_values/r_strings.h"

#ifdef MIVELA_NATIVE_SERVER
#include <algorithm>
#include <memory>
#include <set>

#include "lib/loading/zipmap_session.h"
#include "lib/serving/http_server.h"
#include "lib/session/session.h"
#endif

using namespace mivela::binding;

#ifdef MIVELA_NATIVE_SERVER

namespace mivela {

// The runtime sessions the running servers hold, with a count each: close() of a session asks.
std::multiset<const RuntimeSession*>& serving_sessions() {
    static std::multiset<const RuntimeSession*> sessions;
    return sessions;
}

// What a handle of class NativeServer holds: the server, counted among those of its session
// while it lives.
struct NativeServer {
    explicit NativeServer(std::unique_ptr<HttpServer> started) : server(std::move(started)) {
        serving_sessions().insert(server->session());
    }
    NativeServer(NativeServer&& other) noexcept = default;
    NativeServer& operator=(NativeServer&&) = delete;
    ~NativeServer() {
        if (server) serving_sessions().erase(serving_sessions().find(server->session()));
    }
    std::unique_ptr<HttpServer> server;
};

}  // namespace mivela

template <>
struct mivela::binding::HandleClass<mivela::NativeServer> {
    static constexpr ClassId id = ClassId::NativeServer;
};

namespace {

using mivela::ElementType;

SEXP element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
        if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
    }
    throw std::invalid_argument(std::string("The server's settings have no '") + name + "'");
}

double number(SEXP list, const char* name) {
    SEXP value = element(list, name);
    if (TYPEOF(value) != REALSXP || Rf_xlength(value) != 1) throw std::invalid_argument(std::string("'") + name + "' must be one double");
    return REAL(value)[0];
}

ElementType element_named(const std::string& name) {
    for (int number = 0; number <= 22; ++number) {
        ElementType type = mivela::element_type_from_number(number);
        if (name == mivela::element_type_name(type)) return type;
    }
    return ElementType::Undefined;
}

// list(inputs = list(name, element_type, dims), width, outputs = list(name, kind), max_rows,
// max_bytes, timeout, timeout_text, inputs_json), as serve_native() makes it.
mivela::ServedModel served_model(SEXP plan, const mivela::RuntimeSession& session) {
    mivela::ServedModel model;
    SEXP inputs = element(plan, "inputs");
    std::vector<std::string> names = utf8_texts(element(inputs, "name"));
    std::vector<std::string> types = utf8_texts(element(inputs, "element_type"));
    SEXP dims = element(inputs, "dims");
    std::vector<std::string> shown = utf8_texts(element(inputs, "shown"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        SEXP declared = VECTOR_ELT(dims, static_cast<R_xlen_t>(i));
        std::vector<int64_t> sizes;
        for (R_xlen_t k = 0; k < Rf_xlength(declared); ++k) {
            double size = REAL(declared)[k];
            sizes.push_back(std::isnan(size) ? -1 : static_cast<int64_t>(size));
        }
        model.inputs.push_back(mivela::ServedInput{names[i], element_named(types[i]), sizes.size(), sizes, shown[i]});
    }
    double width = number(plan, "width");
    model.width = std::isnan(width) ? -1 : static_cast<int64_t>(width);
    SEXP outputs = element(plan, "outputs");
    std::vector<std::string> output_names = utf8_texts(element(outputs, "name"));
    SEXP kinds = element(outputs, "kind");
    SEXP maps = element(outputs, "maps");
    for (std::size_t i = 0; i < output_names.size(); ++i) {
        if (LOGICAL(maps)[i] && mivela::dropped_zipmap(session, output_names[i]) == nullptr) {
            throw std::invalid_argument("serve(engine = \"native\") cannot serve this model: output '" + output_names[i] +
                                        "' is a sequence of maps the session keeps as such (its ZipMap could not be dropped). "
                                        "Serve it with engine = \"httpuv\".");
        }
        model.outputs.push_back(mivela::ServedOutput{output_names[i], static_cast<mivela::NumberText>(INTEGER(kinds)[i])});
    }
    model.max_rows = static_cast<int64_t>(number(plan, "max_rows"));
    model.max_bytes = static_cast<std::size_t>(number(plan, "max_bytes"));
    model.timeout = number(plan, "timeout");
    model.timeout_text = as_text(element(plan, "timeout_text"));
    model.inputs_json = as_text(element(plan, "inputs_json"));
    return model;
}

mivela::ServerOptions server_options(SEXP options) {
    mivela::ServerOptions chosen;
    chosen.host = as_text(element(options, "host"));
    chosen.port = static_cast<int>(number(options, "port"));
    chosen.threads = static_cast<std::size_t>(number(options, "threads"));
    chosen.io_threads = static_cast<std::size_t>(number(options, "io_threads"));
    chosen.max_connections = static_cast<unsigned>(number(options, "max_connections"));
    chosen.io_timeout = static_cast<unsigned>(number(options, "io_timeout"));
    return chosen;
}

}  // namespace

SEXP mivela_server_available() {
    return run_package_routine("mivela_server_available", {}, [&] { return logical_result(1); });
}

SEXP mivela_server_start(SEXP self, SEXP plan, SEXP options) {
    return run_package_routine("mivela_server_start", {self, plan, options}, [&] {
        const mivela::RSession& session = shared_ref<mivela::RSession>(self);
        if (!session.session) throw std::invalid_argument("The session has no model loaded");
        return make_handle(mivela::NativeServer(
            std::make_unique<mivela::HttpServer>(session.session, served_model(plan, *session.session), server_options(options))));
    });
}

SEXP mivela_server_stop(SEXP server) {
    return run_package_routine("mivela_server_stop", {server}, [&] {
        release_handle(server, ClassId::NativeServer);
        return Protected(R_NilValue);
    });
}

SEXP mivela_server_state(SEXP server) {
    return run_package_routine("mivela_server_state", {server}, [&] {
        if (handle_state(server, ClassId::NativeServer) != HandleState::Live) return doubles_result({0, 0, 0, 0, 0, 0, 0, 0});
        const mivela::HttpServer& running = *shared_ref<mivela::NativeServer>(server).server;
        mivela::ServerCounters counters = running.counters();
        return doubles_result({running.running() ? 1.0 : 0.0, static_cast<double>(running.port()),
                               static_cast<double>(counters.requests), static_cast<double>(counters.scored),
                               static_cast<double>(counters.refused), static_cast<double>(counters.failed),
                               static_cast<double>(counters.connections), static_cast<double>(counters.waiting)});
    });
}

SEXP mivela_server_serving(SEXP self) {
    return run_package_routine("mivela_server_serving", {self}, [&] {
        if (handle_state(self, ClassId::RSession) != HandleState::Live) return integers_result({0});
        const mivela::RSession& session = shared_ref<mivela::RSession>(self);
        return integers_result({static_cast<int32_t>(mivela::serving_sessions().count(session.session.get()))});
    });
}

#else

// Built without libmicrohttpd and simdjson (R/serve-native.R names the packages to install).
SEXP mivela_server_available() {
    return run_package_routine("mivela_server_available", {}, [&] { return logical_result(0); });
}

SEXP mivela_server_start(SEXP self, SEXP plan, SEXP options) {
    return run_package_routine("mivela_server_start", {self, plan, options}, [&]() -> Protected {
        throw std::runtime_error("This build of mivela has no native server");
    });
}

SEXP mivela_server_stop(SEXP server) {
    return run_package_routine("mivela_server_stop", {server}, [&] { return Protected(R_NilValue); });
}

SEXP mivela_server_state(SEXP server) {
    return run_package_routine("mivela_server_state", {server}, [&] { return doubles_result({0, 0, 0, 0, 0, 0, 0, 0}); });
}

SEXP mivela_server_serving(SEXP self) {
    return run_package_routine("mivela_server_serving", {self}, [&] { return integers_result({0}); });
}

#endif
