library(testthat)
library(mivela)

test_check("mivela")
