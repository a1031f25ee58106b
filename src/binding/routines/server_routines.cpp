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
    // A function's static is made at the first call and shared by every handle. It is a multiset
    // because one runtime session may have several servers: two servers over one model give two
    // equal entries and a count of 2.
    static std::multiset<const RuntimeSession*> sessions;
    return sessions;
}

// What a handle of class NativeServer holds: the server, counted among those of its session
// while it lives.
struct NativeServer {
    // The count is added only once a started server is in hand, so a start that throws leaves no
    // entry. The key is the runtime session's address, which mivela_server_serving looks up again.
    explicit NativeServer(std::unique_ptr<HttpServer> started) : server(std::move(started)) {
        serving_sessions().insert(server->session());
    }
    // make_handle takes the value by move. The moved-from object is left with a null server, which
    // its destructor tests, so one server stays counted once however often it moves. Move
    // assignment is deleted, as it would replace a held server without taking its entry out.
    NativeServer(NativeServer&& other) noexcept = default;
    NativeServer& operator=(NativeServer&&) = delete;
    ~NativeServer() {
        // Erasing through an iterator takes out one entry; erasing by key would drop those of
        // every other server on the same model. This runs before the member `server` is destroyed,
        // so server->session() can still be asked for the key.
        if (server) serving_sessions().erase(serving_sessions().find(server->session()));
    }
    std::unique_ptr<HttpServer> server;
};

}  // namespace mivela

// The specialization ties the C++ type to its class id. It has to stand before the first
// make_handle or shared_ref of a NativeServer below, since a template may not be specialized after
// it has been used.
template <>
struct mivela::binding::HandleClass<mivela::NativeServer> {
    static constexpr ClassId id = ClassId::NativeServer;
};

namespace {

using mivela::ElementType;

// The settings come from serve_native(); anything else handed to the routine is refused here,
// before R's accessors could raise an error across this frame.
SEXP element(SEXP list, const char* name) {
    // Rf_getAttrib is asked only of a real list; anything else gives R_NilValue, which then fails
    // the STRSXP test, so one message covers both a wrong type and missing names.
    SEXP names = TYPEOF(list) == VECSXP ? Rf_getAttrib(list, R_NamesSymbol) : R_NilValue;
    if (TYPEOF(names) != STRSXP || Rf_xlength(names) != Rf_xlength(list)) {
        throw std::invalid_argument(std::string("The server's settings holding '") + name + "' must be a named list");
    }
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
        // The first element of that name wins when a list has two.
        if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
    }
    throw std::invalid_argument(std::string("The server's settings have no '") + name + "'");
}

// An element of R type `type` and, unless `length` is negative, of that many values.
SEXP typed(SEXP list, const char* name, SEXPTYPE type, R_xlen_t length = -1) {
    SEXP value = element(list, name);
    // A negative `length` skips the length test. served_model passes the number of names here, so
    // that the parallel vectors it indexes together are known to be equally long.
    if (TYPEOF(value) != type || (length >= 0 && Rf_xlength(value) != length)) {
        throw std::invalid_argument(std::string("The server's setting '") + name + "' is not of the type and length it needs");
    }
    return value;
}

std::vector<std::string> texts(SEXP list, const char* name, R_xlen_t length = -1) {
    return utf8_texts(typed(list, name, STRSXP, length));
}

// The length of 1 is enforced by texts(), so front() always has an element to return.
std::string text(SEXP list, const char* name) { return texts(list, name, 1).front(); }

double number(SEXP list, const char* name) {
    SEXP value = element(list, name);
    // An integer vector is refused as well, since REAL() may only be used on doubles: R code has
    // to send 8080, not 8080L. NA passes, and the callers that accept it test for it.
    if (TYPEOF(value) != REALSXP || Rf_xlength(value) != 1) throw std::invalid_argument(std::string("'") + name + "' must be one double");
    return REAL(value)[0];
}

// A whole number from `low` to `high`: sizes, counts and the port, cast only once they fit.
double whole(SEXP list, const char* name, double low, double high) {
    double value = number(list, name);
    // The range is written as a negated "inside" test because comparisons with NaN are false: NA
    // is refused here, where `value < low || value > high` would let it through. For the port,
    // 8080 passes, 80.5 fails the floor test and 70000 the range.
    if (!(value >= low && value <= high) || value != std::floor(value)) {
        throw std::invalid_argument(std::string("The server's setting '") + name + "' is not a whole number it can use");
    }
    return value;
}

ElementType element_named(const std::string& name) {
    // Looks the name up by walking the element type numbers and comparing each type's own name, so
    // no second table of names has to be kept in step. A name that matches none gives Undefined,
    // not an error.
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
    std::vector<std::string> names = texts(inputs, "name");
    const auto count = static_cast<R_xlen_t>(names.size());
    // Types, dims and shown texts must each have as many entries as there are names; the loop
    // below indexes all four with one `i` and checks no bounds itself.
    std::vector<std::string> types = texts(inputs, "element_type", count);
    SEXP dims = typed(inputs, "dims", VECSXP, count);
    std::vector<std::string> shown = texts(inputs, "shown", count);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SEXP declared = VECTOR_ELT(dims, static_cast<R_xlen_t>(i));
        if (TYPEOF(declared) != REALSXP) throw std::invalid_argument("The server's setting 'dims' must hold doubles");
        std::vector<int64_t> sizes;
        for (R_xlen_t k = 0; k < Rf_xlength(declared); ++k) {
            double size = REAL(declared)[k];
            // NA stands for a dimension the model leaves open and becomes -1: dims of c(NA, 4)
            // give sizes {-1, 4}. Any other size must lie between 0 and 2^53, the range in which a
            // double holds every whole number, so that the cast to int64_t is defined and exact.
            if (!std::isnan(size) && !(size >= 0 && size <= 9007199254740992.0)) {
                throw std::invalid_argument("The server's setting 'dims' holds a size it cannot use");
            }
            sizes.push_back(std::isnan(size) ? -1 : static_cast<int64_t>(size));
        }
        model.inputs.push_back(mivela::ServedInput{names[i], element_named(types[i]), sizes.size(), sizes, shown[i]});
    }
    double width = number(plan, "width");
    if (!std::isnan(width) && !(width >= 0 && width <= 9007199254740992.0)) {
        throw std::invalid_argument("The server's setting 'width' is not a size it can use");
    }
    // The width follows the same rule as a dimension: NA becomes -1.
    model.width = std::isnan(width) ? -1 : static_cast<int64_t>(width);
    SEXP outputs = element(plan, "outputs");
    std::vector<std::string> output_names = texts(outputs, "name");
    const auto output_count = static_cast<R_xlen_t>(output_names.size());
    SEXP kinds = typed(outputs, "kind", INTSXP, output_count);
    SEXP maps = typed(outputs, "maps", LGLSXP, output_count);
    for (std::size_t i = 0; i < output_names.size(); ++i) {
        // An output marked as maps can be served only when dropped_zipmap finds an entry for it.
        // Otherwise the start is refused here, before a server exists, with the engine that can
        // serve the model named in the message.
        if (LOGICAL(maps)[i] && mivela::dropped_zipmap(session, output_names[i]) == nullptr) {
            throw std::invalid_argument("serve(engine = \"native\") cannot serve this model: output '" + output_names[i] +
                                        "' is a sequence of maps the session keeps as such (its ZipMap could not be dropped). "
                                        "Serve it with engine = \"httpuv\".");
        }
        const int kind = INTEGER(kinds)[i];
        // Checked before the cast, since the number becomes a NumberText. An NA integer is
        // negative in C and is refused by the same test.
        if (kind < 0 || kind > 2) throw std::invalid_argument("The server's setting 'kind' must be 0, 1 or 2");
        model.outputs.push_back(mivela::ServedOutput{output_names[i], static_cast<mivela::NumberText>(kind)});
    }
    // The cast to an integer type is defined because whole() has bounded the value; each limit is
    // at least 1, so neither can be switched off by sending 0.
    model.max_rows = static_cast<int64_t>(whole(plan, "max_rows", 1, 9007199254740992.0));
    model.max_bytes = static_cast<std::size_t>(whole(plan, "max_bytes", 1, 9007199254740992.0));
    model.timeout = number(plan, "timeout");
    model.timeout_text = text(plan, "timeout_text");
    model.inputs_json = text(plan, "inputs_json");
    return model;
}

mivela::ServerOptions server_options(SEXP options) {
    mivela::ServerOptions chosen;
    chosen.host = text(options, "host");
    // Each upper bound keeps the value within the type it is cast to. The port and the I/O timeout
    // may be 0; threads and connections must be at least 1.
    chosen.port = static_cast<int>(whole(options, "port", 0, 65535));
    chosen.threads = static_cast<std::size_t>(whole(options, "threads", 1, 1024));
    chosen.io_threads = static_cast<std::size_t>(whole(options, "io_threads", 1, 1024));
    chosen.max_connections = static_cast<unsigned>(whole(options, "max_connections", 1, 1e6));
    chosen.io_timeout = static_cast<unsigned>(whole(options, "io_timeout", 0, 1e6));
    return chosen;
}

}  // namespace

SEXP mivela_server_available() {
    return run_package_routine("mivela_server_available", {}, [&] { return logical_result(1); });
}

SEXP mivela_server_start(SEXP self, SEXP plan, SEXP options) {
    return run_package_routine("mivela_server_start", {self, plan, options}, [&] {
        const mivela::RSession& session = shared_ref<mivela::RSession>(self);
        // A live handle may still hold an empty session pointer, and the next statement
        // dereferences it.
        if (!session.session) throw std::invalid_argument("The session has no model loaded");
        // Both the model and the options are read in full before HttpServer is constructed, in
        // whichever order the compiler picks, so a bad setting throws while there is no server to
        // take down. The temporary NativeServer is then moved into the handle.
        return make_handle(mivela::NativeServer(
            std::make_unique<mivela::HttpServer>(session.session, served_model(plan, *session.session), server_options(options))));
    });
}

SEXP mivela_server_stop(SEXP server) {
    return run_package_routine("mivela_server_stop", {server}, [&] {
        // The server is stopped by giving up what the handle owns; the destructor of NativeServer
        // then takes it out of serving_sessions().
        release_handle(server, ClassId::NativeServer);
        return Protected(R_NilValue);
    });
}

SEXP mivela_server_state(SEXP server) {
    return run_package_routine("mivela_server_state", {server}, [&] {
        // A handle that is no longer live answers with eight zeros rather than an error, so R can
        // ask for the state after a stop and read "not running" from the first value.
        if (handle_state(server, ClassId::NativeServer) != HandleState::Live) return doubles_result({0, 0, 0, 0, 0, 0, 0, 0});
        const mivela::HttpServer& running = *shared_ref<mivela::NativeServer>(server).server;
        mivela::ServerCounters counters = running.counters();
        // R reads the values by position, so this order is fixed, and the two rows of zeros in
        // this file must keep the same length. Doubles hold counts beyond the 2^31 - 1 at which
        // R's integers end.
        return doubles_result({running.running() ? 1.0 : 0.0, static_cast<double>(running.port()),
                               static_cast<double>(counters.requests), static_cast<double>(counters.scored),
                               static_cast<double>(counters.refused), static_cast<double>(counters.failed),
                               static_cast<double>(counters.connections), static_cast<double>(counters.waiting)});
    });
}

SEXP mivela_server_serving(SEXP self) {
    return run_package_routine("mivela_server_serving", {self}, [&] {
        // A closed or empty session answers 0 instead of failing.
        if (handle_state(self, ClassId::RSession) != HandleState::Live) return integers_result({0});
        const mivela::RSession& session = shared_ref<mivela::RSession>(self);
        // Counted by the runtime session, not by the handle: RSession objects that share one
        // runtime session all see the same number.
        return integers_result({static_cast<int32_t>(mivela::serving_sessions().count(session.session.get()))});
    });
}

#else

// Built without libmicrohttpd and simdjson (R/serve-native.R names the packages to install).
SEXP mivela_server_available() {
    return run_package_routine("mivela_server_available", {}, [&] { return logical_result(0); });
}

SEXP mivela_server_start(SEXP self, SEXP plan, SEXP options) {
    // The return type is written out because the body only throws; it would otherwise be deduced
    // as void, which is not the type the other routines' lambdas return.
    return run_package_routine("mivela_server_start", {self, plan, options}, [&]() -> Protected {
        throw std::runtime_error("This build of mivela has no native server");
    });
}

SEXP mivela_server_stop(SEXP server) {
    return run_package_routine("mivela_server_stop", {server}, [&] { return Protected(R_NilValue); });
}

SEXP mivela_server_state(SEXP server) {
    // Has the same eight places as the answer of a build with the server, so R code can index it
    // alike.
    return run_package_routine("mivela_server_state", {server}, [&] { return doubles_result({0, 0, 0, 0, 0, 0, 0, 0}); });
}

SEXP mivela_server_serving(SEXP self) {
    return run_package_routine("mivela_server_serving", {self}, [&] { return integers_result({0}); });
}

#endif
