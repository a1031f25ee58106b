# predict()'s R files run one way: each calls only the files after it in the order that
# CONTRIBUTING.md draws.

path_order <- function(contributing) {
  lines <- readLines(contributing)
  sub("^(R/predict-[a-z-]+[.]R) .*$", "\\1", grep("^R/predict-[a-z-]+[.]R ", lines, value = TRUE))
}

# Every name a top-level definition of `file` uses as a function or passes as a value.
used_names <- function(expr) {
  value <- if (is.call(expr) && identical(expr[[1L]], as.name("<-"))) expr[[3L]] else expr
  found <- codetools::findGlobals(eval(call("function", NULL, value), baseenv()), merge = FALSE)
  unique(c(found$functions, found$variables))
}

# The uses of a function defined in an earlier file of `files` (paths in path order).
backward_calls <- function(files) {
  defined <- list()
  uses <- list()
  for (k in seq_along(files)) {
    for (expr in as.list(parse(files[[k]], keep.source = FALSE))) {
      if (!is.call(expr) || !identical(expr[[1L]], as.name("<-"))) next
      name <- as.character(expr[[2L]])
      if (is.call(expr[[3L]]) && identical(expr[[3L]][[1L]], as.name("function"))) defined[[name]] <- k
      uses[[length(uses) + 1L]] <- list(file = k, name = name, used = used_names(expr))
    }
  }
  found <- do.call(rbind, lapply(uses, function(use) {
    callee <- intersect(use$used, names(defined))
    earlier <- callee[unlist(defined[callee]) < use$file]
    if (!length(earlier)) return(NULL)
    data.frame(file = basename(files[[use$file]]), caller = use$name, callee = earlier,
               callee_file = basename(files[unlist(defined[earlier])]))
  }))
  if (is.null(found)) data.frame(file = character(), caller = character(), callee = character(), callee_file = character()) else found
}

test_that("CONTRIBUTING.md orders every predict-*.R file, and none calls a file before it", {
  root <- testthat::test_path("..", "..")
  if (!dir.exists(file.path(root, "R")) || !file.exists(file.path(root, "CONTRIBUTING.md"))) skip("the source tree is not available")
  order <- path_order(file.path(root, "CONTRIBUTING.md"))
  expect_gte(length(order), 10L)
  expect_identical(anyDuplicated(order), 0L)
  expect_setequal(order, file.path("R", list.files(file.path(root, "R"), pattern = "^predict-.*[.]R$")))
  found <- backward_calls(file.path(root, order))
  expect_identical(found, found[0L, ], info = paste(capture.output(print(found)), collapse = "\n"))
})

test_that("the walk finds a call to an earlier file, as a call or as a function passed on", {
  root <- testthat::test_path("..", "..")
  if (!dir.exists(file.path(root, "R")) || !file.exists(file.path(root, "CONTRIBUTING.md"))) skip("the source tree is not available")
  order <- path_order(file.path(root, "CONTRIBUTING.md"))
  planted <- file.path(withr::local_tempdir(), basename(order))
  file.copy(file.path(root, order), planted)
  cases <- list(
    list(file = "predict-shapes.R", code = "planted <- function(session, inputs) score_newdata(session, inputs, NULL, NULL)",
         callee = "score_newdata", callee_file = "predict-batches.R"),
    list(file = "predict-rows.R", code = "planted <- function(parts) lapply(parts, returned_outputs, TRUE)",
         callee = NULL, callee_file = NULL),
    list(file = "predict-signature.R", code = "planted <- function(values) vapply(values, first_extent, 0)",
         callee = "first_extent", callee_file = "predict-outputs.R")
  )
  for (case in cases) {
    target <- planted[basename(planted) == case$file]
    original <- readLines(target)
    writeLines(c(original, case$code), target)
    found <- backward_calls(planted)
    writeLines(original, target)
    if (is.null(case$callee)) {
      # predict-outputs.R comes after predict-rows.R: a call down the path is allowed.
      expect_identical(nrow(found), 0L, info = case$code)
    } else {
      expect_identical(found[c("file", "caller", "callee", "callee_file")],
                       data.frame(file = case$file, caller = "planted", callee = case$callee, callee_file = case$callee_file),
                       info = case$code)
    }
  }
})
