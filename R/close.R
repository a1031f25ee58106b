#' Release a session's model now
#'
#' `close()` releases the model of a session at once, instead of when R collects the session.
#' Afterwards the session (and every copy of it in this process: copies of a session are the
#' same object) is closed: using it is an error of class `mivela_closed_session_error`, and a
#' copy saved or sent elsewhere after closing is not rebuilt there. Closing a closed session
#' does nothing. It works for sessions of [onnx_session()] and of `RSession$from_path()`. A
#' session that a native server ([serve()] with `engine = "native"`) holds is not closed: the
#' error says to close the server first.
#'
#' @param con A session.
#' @param ... Not used.
#' @return `NULL`, invisibly.
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- onnx_session(system.file("extdata", "linear.onnx", package = "mivela"))
#' close(session)
#' tryCatch(predict(session, matrix(1, 1, 3)), mivela_closed_session_error = conditionMessage)
#' @export
close.RSession <- function(con, ...) {
  native_serving_check(con)
  forget_signature(con)
  call_native(.Call(mivela_session_close, con))
  invisible(NULL)
}

# What predict() read from a session is cached by the handle's address; once the model is
# released, another session may be given that address.
forget_signature <- function(session) {
  key <- as.character(list(session))
  if (exists(key, envir = signature_cache, inherits = FALSE)) rm(list = key, envir = signature_cache)
}

# How a closed session prints; NULL for any other.
closed_line <- function(session, class = "RSession") {
  if (typeof(session) != "externalptr" || call_native(.Call(mivela_session_state, session)) != "closed") return(NULL)
  sprintf("<%s> closed: its model%s was released.", class, session_origin(session, " (%s)"))
}
