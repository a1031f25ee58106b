# Placeholder for `make run` until a real example model lands under
# inst/extdata: shows that the installed package loads and what it offers.
library(mivela)

cat("mivela", format(packageVersion("mivela")), "from", find.package("mivela"), "\n")
cat("exports:", paste(sort(getNamespaceExports("mivela")), collapse = ", "), "\n")
tryCatch(cat("RSession methods:", paste(sort(ls(mivela:::RSession)), collapse = ", "), "\n"),
         error = function(e) cat("RSession is not available yet:", conditionMessage(e), "\n"))
