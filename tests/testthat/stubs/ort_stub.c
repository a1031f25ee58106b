/* A stand-in for the ONNX Runtime library, for the runtime bootstrap tests.
 *
 * Built twice, by test-runtime-bootstrap.R and as DLLs by tests/windows: as is, and with
 * -DSTUB_NO_ENTRY_POINT (a library that does not export OrtGetApiBase). Its behaviour is chosen when it is called, through
 * environment variables, so that one build serves every case:
 *
 *   MIVELA_STUB_VERSION      the text GetVersionString returns (default "1.30.0")
 *   MIVELA_STUB_BASE=null    OrtGetApiBase returns NULL
 *   MIVELA_STUB_API=env      GetApi returns a small function table (below); otherwise NULL
 *   MIVELA_STUB_CREATE_ENV   "fail": CreateEnv reports a failure; "null": success without env
 *   MIVELA_STUB_TELEMETRY    "fail": EnableTelemetryEvents and DisableTelemetryEvents report a failure
 *
 * The table serves the statuses (members 0, 1, 2, 93), CreateEnv (3), EnableTelemetryEvents (5),
 * DisableTelemetryEvents (6) and ReleaseEnv (92), and refuses CreateSessionOptions (10) so that session creation ends
 * there. Every other member refuses with a status too. Each call made to the environment
 * members is printed on stdout, so the tests can see what the library asked for; CreateEnv also
 * prints ORT_DISABLE_TELEMETRY as it finds it, which the real runtime reads there. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct StubStatus {
    int code;
    char *message;
} StubStatus;

static int setting_is(const char *name, const char *value) {
    const char *setting = getenv(name);
    return setting != NULL && strcmp(setting, value) == 0;
}

static void report(const char *line) {
    printf("%s\n", line);
    fflush(stdout);
}

static StubStatus *create_status(int code, const char *message) {
    StubStatus *status = malloc(sizeof *status);
    status->code = code;
    status->message = strdup(message);
    return status;
}

static int get_error_code(const StubStatus *status) { return status->code; }
static const char *get_error_message(const StubStatus *status) { return status->message; }
static void release_status(StubStatus *status) {
    free(status->message);
    free(status);
}

static int stub_env;  /* what CreateEnv hands out */

static StubStatus *create_env(int severity, const char *log_id, void **out) {
    char line[200];
    const char *telemetry = getenv("ORT_DISABLE_TELEMETRY");
    snprintf(line, sizeof line, "stub: CreateEnv severity=%d log_id=%s ORT_DISABLE_TELEMETRY=%s", severity, log_id,
             telemetry != NULL ? telemetry : "(unset)");
    report(line);
    if (setting_is("MIVELA_STUB_CREATE_ENV", "fail")) return create_status(1, "stub refuses CreateEnv");
    *out = setting_is("MIVELA_STUB_CREATE_ENV", "null") ? NULL : &stub_env;
    return NULL;
}

static StubStatus *telemetry_events(const void *env, const char *member) {
    char line[200];
    snprintf(line, sizeof line, env == &stub_env ? "stub: %s" : "stub: %s on a foreign env", member);
    report(line);
    if (setting_is("MIVELA_STUB_TELEMETRY", "fail")) return create_status(1, "stub refuses telemetry");
    return NULL;
}

static StubStatus *enable_telemetry_events(const void *env) { return telemetry_events(env, "EnableTelemetryEvents"); }
static StubStatus *disable_telemetry_events(const void *env) { return telemetry_events(env, "DisableTelemetryEvents"); }

static void release_env(void *env) {
    report(env == &stub_env ? "stub: ReleaseEnv" : "stub: ReleaseEnv on a foreign env");
}

static StubStatus *create_session_options(void **out) {
    (void)out;
    return create_status(1, "stub has no sessions");
}

static StubStatus *not_served(void) { return create_status(9, "stub does not serve this member"); }

#define TABLE_SIZE 400
static void (*table[TABLE_SIZE])(void);

static const void *get_api(uint32_t version) {
    if (version != 27 || !setting_is("MIVELA_STUB_API", "env")) return NULL;
    for (int i = 0; i < TABLE_SIZE; ++i) table[i] = (void (*)(void))not_served;
    table[0] = (void (*)(void))create_status;
    table[1] = (void (*)(void))get_error_code;
    table[2] = (void (*)(void))get_error_message;
    table[3] = (void (*)(void))create_env;
    table[5] = (void (*)(void))enable_telemetry_events;
    table[6] = (void (*)(void))disable_telemetry_events;
    table[10] = (void (*)(void))create_session_options;
    table[92] = (void (*)(void))release_env;
    table[93] = (void (*)(void))release_status;
    return table;
}

static const char *get_version_string(void) {
    const char *version = getenv("MIVELA_STUB_VERSION");
    return version != NULL ? version : "1.30.0";
}

typedef struct StubApiBase {
    const void *(*GetApi)(uint32_t version);
    const char *(*GetVersionString)(void);
} StubApiBase;

static const StubApiBase base = {get_api, get_version_string};

#ifdef _WIN32
#include <windows.h>

/* The thread's error mode while the loader ran this library's initialization, so the Windows
 * tests can see that critical-error dialogs were off during the load. Exported, like every
 * other function here, by the linker's default of exporting all. */
static DWORD error_mode_at_load;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) error_mode_at_load = GetThreadErrorMode();
    return TRUE;
}

DWORD StubErrorModeAtLoad(void) { return error_mode_at_load; }
#endif

#ifndef STUB_NO_ENTRY_POINT
const StubApiBase *OrtGetApiBase(void) {
    return setting_is("MIVELA_STUB_BASE", "null") ? NULL : &base;
}
#else
/* Something else to export, so the library is otherwise a normal one. */
const StubApiBase *NotOrtGetApiBase(void) { return &base; }
#endif
