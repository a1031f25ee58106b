\name{TensorInfo}
\alias{TensorInfo}
\alias{$.TensorInfo}
\alias{[[.TensorInfo}
\title{The description of a tensor}
\description{
A tensor description holds a name, a shape (an integer vector) and a data type text.
Sessions hand them out for their inputs and outputs (see \code{\link{RSession}}), and
\code{TensorInfo$new(name, shape, data_type)} makes one from R; \code{shape} must be an
integer vector (write \code{c(1L, 3L)}, not \code{c(1, 3)}).
Read it with \code{get_name()}, \code{get_shape()} and \code{get_data_type()}.
}
\usage{
TensorInfo
}
\format{An environment holding the constructor \code{new} and the methods.}
\examples{
info <- TensorInfo$new("x", c(1L, 3L), "Float32")
info$get_name()
info$get_shape()
}
\keyword{models}
