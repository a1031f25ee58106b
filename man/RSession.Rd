\name{RSession}
\alias{RSession}
\alias{$.RSession}
\alias{[[.RSession}
\title{A loaded ONNX model}
\description{
\code{RSession$from_path(path)} loads the ONNX model stored at \code{path} and returns a
session handle. The methods of a session are called with \code{$}:
\describe{
  \item{\code{get_input_info()}, \code{get_output_info()}}{a list with one
    \code{\link{TensorInfo}} per model input or output, in model order. Each description's
    \code{get_data_type()} gives the full type text, including the dimensions the model
    declares.}
  \item{\code{get_providers()}}{the execution providers of the session: \code{"CPU"}.}
  \item{\code{get_model_path()}}{the path given to \code{from_path}, unchanged.}
  \item{\code{run(inputs)}}{runs the model on a named list with one element per model input:
    numeric vectors, matrices or arrays (sent as 32-bit floats with the object's own
    dimensions) or character vectors. Returns a named list with one double vector per model
    output, flattened in row-major order.}
}
The ONNX Runtime library is opened the first time a session is created: from the path in the
environment variable \code{ORT_DYLIB_PATH} when it is set, otherwise from
\code{<library>/mivela/onnxruntime/lib/} under \code{R_PACKAGE_DIR} or \code{R_LIBS_USER}.
Set \code{ORT_LOG} to \code{"verbose"}, \code{"info"}, \code{"warning"} or \code{"fatal"} before
the first session to change the runtime's log level.
}
\usage{
RSession
}
\format{An environment holding the constructor \code{from_path} and the methods.}
\examples{
\dontrun{
session <- RSession$from_path(system.file("extdata", "linear.onnx", package = "mivela"))
session$get_input_info()[[1]]$get_data_type()
session$run(list(x = matrix(c(1, 2, 3), nrow = 1)))
}
}
\keyword{models}
