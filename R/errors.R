# The errors of the module's routines (wrap__*) as classed R conditions. Their texts are fixed
# and they raise them as plain R errors, so their stage is read from the text here, and only
# here; the package's own routines hand R their class as data (see call_native()). A failed
# run() reads
#   Evaluation error in ["Inference failed: Inference execution failed: <message>"].
# where the bracketed text is quoted with escapes; the stage is named by its first words.

stage_classes <- c(
  "Model load failed: " = "mivela_model_load_error",
  "Input validation failed: " = "mivela_input_validation_error",
  "Data conversion failed: " = "mivela_data_conversion_error",
  "Inference failed: " = "mivela_inference_error",
  "Execution provider error: " = "mivela_execution_provider_error",
  "ONNX Runtime library not found. " = "mivela_runtime_missing_error"
)

# A module routine's error text for a failed evaluation: "Evaluation error in " and the rendered
# value, as the tests compare the module's texts exactly.
evaluation_error_text <- function(rendered) paste0("Evaluation error in ", rendered, ".")

# The text inside 'Evaluation error in ["..."].', unescaped; other texts as they are.
native_error_text <- function(message) {
  quoted <- regmatches(message, regexec('^Evaluation error in \\["(.*)"\\]\\.$', message))[[1L]]
  if (length(quoted) == 2L) unescape_text(quoted[[2L]]) else message
}

# Errors about the handle itself, as the binding layer words them.
handle_error_kind <- function(text) {
  if (startsWith(text, "expected non-null pointer in externalptr")) return("dead")
  if (startsWith(text, "Incorrect external pointer type ")) return("foreign")
  if (startsWith(text, "Expected ExternalPtr got ")) return("not_a_handle")
  "other"
}

dead_handle_text <- paste(
  "This session is not loaded in this R process: a session that was saved and restored, or",
  "sent to another process (such as a parallel worker), arrives empty. Load the model again",
  "with RSession$from_path(path); to score in parallel, use predict(session, newdata,",
  "chunk_size = ) on a future plan, which loads the model on each worker."
)

# The message and class of the classed error that replaces a module routine's error.
classify_native_error <- function(error) {
  text <- native_error_text(conditionMessage(error))
  stage <- names(stage_classes)[startsWith(text, names(stage_classes))]
  if (length(stage) == 1L) return(list(message = text, class = native_condition_class(stage_classes[[stage]])))
  switch(handle_error_kind(text),
    dead = list(message = dead_handle_text, class = "mivela_invalid_handle_error"),
    foreign = , not_a_handle = list(message = paste("Not a usable mivela handle:", text),
                                    class = "mivela_invalid_handle_error"),
    list(message = text, class = "mivela_native_error")
  )
}

# Calling handler for the package's own calls of module routines (call_module()): raises the
# classed form, the original as its parent.
rethrow_native <- function(error) {
  classified <- classify_native_error(error)
  stop_if_damaged_runtime(classified$class, error)
  mivela_stop(classified$message, classified$class, parent = error)
}

call_module <- function(call) withCallingHandlers(call, error = rethrow_native)

# Calling handler for the module's methods: the routine's text unchanged, as a condition of the
# class its stage names, the original as its parent.
reclass_native <- function(error) {
  class <- classify_native_error(error)$class
  stop_if_damaged_runtime(class, error)
  mivela_stop(conditionMessage(error), class, parent = error)
}

with_classed_errors <- function(call) withCallingHandlers(call, error = reclass_native)

# R/wrappers.R is generated, and its methods raise their routines' errors as plain ones. When the
# package loads, the body of each method (RSession$from_path(), a session's $run(), ...) is
# wrapped so that users get them classed; the routines, called by name, raise them as before.
classify_module_errors <- function(classes = list(RSession, TensorInfo)) {
  for (methods in classes) {
    for (name in names(methods)) {
      method <- methods[[name]]
      body(method) <- call("with_classed_errors", body(method))
      assign(name, method, envir = methods)
    }
  }
  # $run() is called per row by some: a calling handler per call would cost a small model's run
  # a fifth of its time. Inputs that R hands over without evaluating anything go to the routine's
  # work, which hands its failure back, and the failure's text is raised as the routine raises
  # it, under the handler, only then; other inputs (a call to evaluate, whose errors are classed
  # too) and sessions that are not live take the method as it was.
  assign("run", session_run, envir = RSession)
}

# `self`: the session, bound where `$` puts the method, as for the generated methods.
utils::globalVariables("self")

session_run <- function(inputs) {
  result <- call_native(.Call(mivela_session_run, self, environment()), raise_module_failure)
  if (!is.null(result)) return(result)
  # What `$` does first for the other methods of onnx_session()'s sessions.
  if (inherits(self, "onnx_session")) ready_session(self)
  with_classed_errors(.Call(wrap__RSession__run, self, inputs))
}

raise_module_failure <- function(failure) {
  with_classed_errors(call_native(.Call(mivela_raise_module_text, failure$message)))
}
