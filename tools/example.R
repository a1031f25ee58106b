# Placeholder for `make run` until a real example model lands under
# inst/extdata: shows that the installed package loads and what it exports.
library(mivela)

cat("mivela", format(packageVersion("mivela")), "from", find.package("mivela"), "\n")
cat("exports:", paste(sort(getNamespaceExports("mivela")), collapse = ", "), "\n")
tryCatch(str(mivela:::RSession),
         error = function(e) cat("RSession is not available yet:", conditionMessage(e), "\n"))
