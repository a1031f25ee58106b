# run(): the model run once, with every output requested, and what the runtime refuses.

refused_by_runtime <- function(text) startsWith(text, session_error_start("Inference failed: Inference execution failed: "))

test_that("inputs the model does not accept are refused by the runtime with its own message", {
  skip_without_runtime()
  cases <- list(
    list("int64_input.onnx", list(x = c(1, 2, 3)), "expected: (tensor(int64))"),
    list("fixed_1x3.onnx", list(x = c(1, 2, 3)), "Invalid rank for input: x Got: 1 Expected: 2"),
    list("identity.onnx", list(x = "a"), "expected: (tensor(float))")
  )
  for (case in cases) {
    text <- error_text(RSession$from_path(fixture(case[[1]]))$run(case[[2]]))
    expect_true(refused_by_runtime(text), info = text)
    expect_match(text, case[[3]], fixed = TRUE)
  }
  expect_identical(RSession$from_path(fixture("fixed_1x3.onnx"))$run(list(x = matrix(c(-1, 0, 2), 1))),
                   list(y = c(0, 0, 2)))
})

test_that("every output comes back in model order, whatever the order of the inputs", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("add_mul.onnx"))
  a <- matrix(c(1, 2, 3), 1)
  b <- matrix(c(4, 5, 6), 1)
  expected <- list(sum = c(5, 7, 9), product = c(4, 10, 18))
  expect_identical(session$run(list(a = a, b = b)), expected)
  expect_identical(session$run(list(b = b, a = a)), expected)
})

test_that("a failed run leaves the session as it was", {
  skip_without_runtime()
  session <- RSession$from_path(fixture("identity.onnx"))
  first <- session$run(list(x = c(1, 2)))
  expect_true(refused_by_runtime(error_text(session$run(list(x = "a")))))
  expect_match(error_text(session$run(list(x = TRUE))), "Input must be numeric", fixed = TRUE)
  expect_identical(session$run(list(x = c(1, 2))), first)
})

test_that("run() answers and fails the same however its inputs arrive: as values, variables or calls", {
  skip_without_runtime()
  # The method as the module's routine has it, its errors classed: what every form must match.
  routine <- function(session, inputs) mivela:::with_classed_errors(.Call(mivela:::wrap__RSession__run, session, inputs))
  outcome <- function(expr) tryCatch(expr, error = function(e) list(class = class(e), message = conditionMessage(e)))
  good <- list(x = c(1, 2, 3))
  bad <- list(x = matrix(c(1, 2, 3), 1))
  forms <- list(
    variable = function(session, inputs) session$run(inputs),
    passed_on = function(session, inputs) (function(given) (function(again) session$run(again))(given))(inputs),
    forced = function(session, inputs) { force(inputs); session$run(inputs) },
    value = function(session, inputs) do.call(session$run, list(inputs)),
    call = function(session, inputs) session$run(identity(inputs)),
    active = function(session, inputs) {
      env <- new.env()
      makeActiveBinding("held", function() inputs, env)
      evalq(session$run(held), list2env(list(session = session), envir = new.env(parent = env)))
    },
    # the variable is looked up where the call was written, not in an enclosing environment
    shadowed = function(session, inputs) { x <- list(); local({ x <- inputs; session$run(x) }) }
  )
  # Variables and values take the routine's work at once; a call is left for R to evaluate.
  frame_of <- function(inputs) environment()
  session <- RSession$from_path(fixture("identity.onnx"))
  expect_identical(.Call(mivela:::mivela_session_run, session, frame_of(good)), routine(session, good))
  expect_s3_class(.Call(mivela:::mivela_session_run, session, frame_of(bad)), "mivela_failure")
  expect_null(.Call(mivela:::mivela_session_run, session, frame_of(identity(good))))
  for (session in list(RSession$from_path(fixture("identity.onnx")), onnx_session(fixture("identity.onnx")))) {
    for (inputs in list(good, bad, list(), NULL)) {
      expected <- outcome(routine(session, inputs))
      for (form in names(forms)) {
        expect_identical(outcome(forms[[form]](session, inputs)), expected, info = paste(form, deparse(inputs)))
      }
    }
    # Errors of the inputs' own evaluation are classed as before, once, and nothing is run twice.
    evaluated <- 0L
    counted <- function() { evaluated <<- evaluated + 1L; stop("no inputs here") }
    failed <- outcome(session$run(counted()))
    expect_identical(failed, outcome(routine(session, stop("no inputs here"))))
    expect_identical(evaluated, 1L)
    expect_identical(outcome(session$run())$class, outcome(routine(session))$class)
  }
  # A variable that stands for a promise is forced as R forces it, at its first reading: what the
  # promise was of may change later without reaching it.
  kept_run <- function(session, value) {
    session$run(value)
    function() session$run(value)
  }
  given <- good
  later <- kept_run(session, given)
  given <- bad
  expect_identical(outcome(later()), outcome(routine(session, good)))
  # A copy that travelled is rebuilt by run() itself; a closed session is refused as `$` refuses it.
  session <- onnx_session(fixture("identity.onnx"))
  copy <- unserialize(serialize(session, NULL))
  expect_identical(copy$run(good), session$run(good))
  close(session)
  expect_identical(outcome(session$run(good)), outcome(session$get_providers()))
  expect_s3_class(tryCatch(session$run(good), error = identity), "mivela_closed_session_error")
})
