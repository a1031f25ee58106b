# Regenerates R/wrappers.R from the native library's own description of its routines.
# Run from the repository root after the library is built (R CMD INSTALL leaves src/mivela.so).
library_file <- file.path("src", paste0("mivela", .Platform$dynlib.ext))
if (!file.exists(library_file)) stop("build the package first: ", library_file, " is missing")
dyn.load(library_file)
source_text <- .Call("wrap__make_mivela_wrappers", TRUE, "mivela", PACKAGE = "mivela")
writeLines(source_text, file.path("R", "wrappers.R"), sep = "")
cat("wrote R/wrappers.R\n")
