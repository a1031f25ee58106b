# How a session made by onnx_session() prints: what format.RSession() shows, headed by where the
# model came from and followed by the options it was made with.

#' @rdname mivela-printing
#' @export
format.onnx_session <- function(x, ...) {
  state <- call_native(.Call(mivela_session_state, x))
  if (state == "restorable") {
    failure <- tryCatch({ restore_session(x); NULL }, error = conditionMessage)
    if (!is.null(failure)) {
      return(c(paste("<onnx_session> not loaded in this R process, and it could not be rebuilt from",
                     session_origin(x)), paste(" ", failure)))
    }
  }
  if (state == "closed") return(closed_line(x, "onnx_session"))
  lines <- NextMethod()
  if (call_native(.Call(mivela_session_state, x)) != "live") return(lines)
  settings <- call_native(.Call(mivela_session_settings, x))
  kept <- if (is.null(call_native(.Call(mivela_session_record, x))$model)) "its path" else "its bytes"
  c(paste("<onnx_session>", session_origin(x)),
    paste("  options:", options_text(settings)),
    paste("  travels with:", kept),
    lines[-1L])
}

options_text <- function(settings) {
  threads <- paste0(settings$threads, chosen_text(settings, "threads"))
  parts <- c(paste("threads", threads),
             paste("optimization", settings$optimization),
             paste("arena", if (settings$arena) "on" else "off"),
             paste("memory pattern", if (settings$memory_pattern) "on" else "off"),
             paste("execution", settings$execution_mode),
             if (!is.na(settings$inter_op_threads)) paste("inter-op threads", settings$inter_op_threads),
             if (length(settings$dimensions)) {
               paste("dimensions", paste0(names(settings$dimensions), " = ", settings$dimensions, collapse = ", "))
             },
             paste("providers", paste(c(names(settings$providers), "CPU"), collapse = " > ")),
             if (!is.na(settings$log_level)) paste("log level", settings$log_level),
             if (!is.na(settings$log_id)) paste("log id", encodeString(settings$log_id, quote = '"')),
             if (!is.na(settings$spinning)) {
               paste0("spinning ", if (settings$spinning) "on" else "off", chosen_text(settings, "spinning"))
             },
             if (length(settings$config)) paste("config", paste0(names(settings$config), " = ", settings$config, collapse = ", ")),
             if (!is.na(settings$profile)) paste("profiling to", settings$profile),
             if (!is.na(settings$save_optimized)) paste("optimized model saved to", settings$save_optimized))
  paste(parts, collapse = ", ")
}

#' @rdname mivela-printing
#' @export
str.onnx_session <- function(object, ...) {
  try(ready_session(object), silent = TRUE)
  NextMethod()
}
