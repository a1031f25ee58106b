# predict_query(): the rows of a query scored in batches and appended to a table, on SQLite and
# on a PostgreSQL server the test starts on loopback (as the postgres user, in a temporary data
# folder, on a free port), and on workers with connections of their own.

iris_rows <- function() cbind(id = 1:150, iris[1:4])
iris_columns <- c("Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width")

expect_table_matches <- function(session, con, table) {
  scored <- DBI::dbGetQuery(con, sprintf("SELECT * FROM %s ORDER BY id", table))
  expected <- predict(session, iris[1:4])
  expect_identical(as.integer(scored$id), 1:150)
  expect_equal(unname(as.matrix(scored[grep("^probabilities", names(scored))])), unname(expected), tolerance = 1e-6)
}

sqlite_iris <- function() {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "flowers", iris_rows())
  con
}

test_that("a query's rows are scored in batches and appended, whole or by partition, on SQLite", {
  skip_without_runtime()
  skip_if_not_installed("RSQLite")
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  for (partitions in list(NULL, c("id <= 40", "id > 40 AND id <= 100", "id > 100"))) {
    con <- sqlite_iris()
    done <- predict_query(session, con, "SELECT * FROM flowers", "scores", batch_rows = 16, keep = "id",
                          partitions = partitions)
    expect_identical(sum(done$rows), 150)
    expect_identical(nrow(done), max(1L, length(partitions)))
    expect_table_matches(session, con, "scores")
    DBI::dbDisconnect(con)
  }
})

# A SQLite database in a file, which workers open with `connect`, holding `rows` as `table`;
# closed and removed when the calling test ends.
sqlite_file_with <- function(table, rows, envir = parent.frame()) {
  path <- tempfile("mivela-query", fileext = ".sqlite")
  connect <- function() DBI::dbConnect(RSQLite::SQLite(), path)
  environment(connect) <- list2env(list(path = path), parent = globalenv())
  con <- connect()
  withr::defer({
    DBI::dbDisconnect(con)
    unlink(path)
  }, envir = envir)
  DBI::dbWriteTable(con, table, rows)
  list(con = con, connect = connect)
}

test_that("on mirai daemons, SQLite's partitions are appended by the caller or by the workers, none locked out", {
  skip_without_runtime()
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("mirai")
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  db <- sqlite_file_with("flowers", iris_rows())
  con <- db$con
  connect <- db$connect
  mirai::daemons(2)
  on.exit(mirai::daemons(0), add = TRUE)
  partitions <- sprintf("id > %d AND id <= %d", seq(0, 135, 15), seq(15, 150, 15))
  for (writer in list(NULL, "caller", "workers")) {
    table <- paste0("scores_", if (is.null(writer)) "default" else writer)
    done <- predict_query(session, con, "SELECT * FROM flowers", table, batch_rows = 4, keep = "id",
                          partitions = partitions, connect = connect, timeout = 30, writer = writer)
    expect_identical(done$rows, rep(15, 10))
    expect_table_matches(session, con, table)
  }
  expect_s3_class(error_of(predict_query(session, con, "SELECT * FROM flowers", "t", connect = connect, writer = "nobody")),
                  "mivela_option_error")
})

# What each daemon was sent: tasks and the model's bytes, as it counted them.
daemons_received <- function() {
  counts <- do.call(rbind, lapply(mirai::everywhere(as.list(mivela:::worker_received))[], as.data.frame))
  counts[order(counts$tasks), ]
}

test_that("without a shared folder, each partition goes once and the model once per daemon, also one restarted", {
  skip_without_runtime()
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("mirai")
  skip_on_os("windows")
  session <- onnx_session(fixture("long_loop_rows.onnx"), threads = 1)
  db <- sqlite_file_with("loops", data.frame(id = 1:12, steps = 400))
  con <- db$con
  connect <- db$connect
  expected <- predict(session, data.frame(steps = 400))
  mirai::daemons(2)
  on.exit(mirai::daemons(0), add = TRUE)
  partitions <- sprintf("id > %d AND id <= %d", seq(0, 10, 2), seq(2, 12, 2))
  score <- function(table) {
    done <- predict_query(session, con, "SELECT * FROM loops", table, batch_rows = 1, keep = "id",
                          partitions = partitions, connect = connect, timeout = 30)
    expect_identical(done$rows, rep(2, 6))
    scored <- DBI::dbGetQuery(con, sprintf("SELECT * FROM %s ORDER BY id", table))
    expect_identical(scored$id, 1:12)
    expect_identical(scored$y, rep(as.double(expected), 12))
  }
  score("first")
  received <- daemons_received()
  expect_identical(sum(received$tasks), 6)
  expect_identical(received$model_bytes, c(1, 1))
  # One daemon dies and another takes its place: only the new one is sent the model, and only
  # the partition it missed goes twice.
  pid <- unlist(mirai::everywhere(Sys.getpid())[])[[1]]
  tools::pskill(pid, tools::SIGKILL)
  for (i in 1:500) if (mirai::status()$connections == 1L) break else Sys.sleep(0.01)
  mirai::launch_local(1)
  for (i in 1:1000) if (mirai::status()$connections == 2L) break else Sys.sleep(0.01)
  expect_identical(mirai::status()$connections, 2L)
  old <- daemons_received()
  score("second")
  received <- daemons_received()
  expect_identical(received$model_bytes, c(1, 1))
  expect_identical(sum(received$tasks) - max(old$tasks), 7)
})

test_that("a query whose rows do not fit the model is refused by name and appends none of them", {
  skip_without_runtime()
  skip_if_not_installed("RSQLite")
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  cases <- list(
    list("SELECT id, \"Sepal.Length\" FROM flowers", "mivela_column_error", "has no column 'Sepal.Width'"),
    list("SELECT id, \"Sepal.Length\", \"Sepal.Width\", \"Petal.Length\", 'x' AS \"Petal.Width\" FROM flowers",
         "mivela_column_error", "has the column 'Petal.Width' as text"),
    list("SELECT * FROM no_such_table", "mivela_query_error", "could not be run")
  )
  for (case in cases) {
    con <- sqlite_iris()
    error <- error_of(predict_query(session, con, case[[1]], "scores", batch_rows = 16, keep = "id",
                                    columns = iris_columns))
    expect_s3_class(error, c(case[[2]], "mivela_error"))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
    expect_false(DBI::dbExistsTable(con, "scores"))
    DBI::dbDisconnect(con)
  }
  # A partition that fails leaves the others' rows, and none of its own.
  con <- sqlite_iris()
  error <- error_of(predict_query(session, con, "SELECT * FROM flowers", "scores", batch_rows = 16, keep = "id",
                                  partitions = c("id <= 100", "id > 100 AND no_such_column > 0")))
  expect_s3_class(error, "mivela_query_error")
  expect_identical(DBI::dbGetQuery(con, "SELECT count(*) AS n, max(id) AS top FROM scores"), data.frame(n = 100L, top = 100L))
  DBI::dbDisconnect(con)
})

# A PostgreSQL server of its own for the test: Debian's binaries, run as postgres, on loopback.
start_postgres <- function() {
  bin <- Sys.glob("/usr/lib/postgresql/*/bin")
  if (!length(bin) || !file.exists(file.path(bin[[1]], "pg_ctl"))) skip("PostgreSQL's server is not installed")
  if (Sys.info()[["effective_user"]] != "root" || !nzchar(Sys.which("runuser"))) skip("starting PostgreSQL needs root")
  skip_if_not_installed("RPostgres")
  bin <- bin[[length(bin)]]
  # Outside R's own temporary folder, which the postgres user may not enter.
  dir <- tempfile("mivela-pg", tmpdir = "/tmp")
  dir.create(dir)
  system2("chown", c("postgres", dir))
  port <- parallelly::freePort()
  # Without the sanitizer runtime that a sanitized test run preloads into R's children.
  as_postgres <- function(tool, args) {
    system2("runuser", c("-u", "postgres", "--", file.path(bin, tool), args), stdout = FALSE, stderr = FALSE,
            env = "LD_PRELOAD=")
  }
  if (as_postgres("initdb", c("-D", file.path(dir, "data"), "-U", "postgres", "--auth=trust")) != 0) stop("initdb failed")
  options <- sprintf("-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off", port, dir)
  if (as_postgres("pg_ctl", c("-D", file.path(dir, "data"), "-o", shQuote(options), "-w", "-t", "30", "start")) != 0) {
    stop("PostgreSQL did not start")
  }
  list(port = port, stop = function() {
    as_postgres("pg_ctl", c("-D", file.path(dir, "data"), "-m", "immediate", "stop"))
    unlink(dir, recursive = TRUE)
  })
}

test_that("on PostgreSQL, outputs go through a connection of their own, here and on workers", {
  skip_without_runtime()
  server <- start_postgres()
  # RPostgres asks for the time zone, which without TZ runs timedatectl (no systemd here).
  withr::local_envvar(TZ = "UTC")
  on.exit(server$stop(), add = TRUE)
  connect <- function() DBI::dbConnect(RPostgres::Postgres(), host = "127.0.0.1", port = port, user = "postgres", dbname = "postgres")
  environment(connect) <- list2env(list(port = server$port), parent = globalenv())
  con <- connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE, after = FALSE)
  DBI::dbWriteTable(con, "flowers", iris_rows())
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  done <- predict_query(session, con, "SELECT * FROM flowers", "scores", batch_rows = 16, keep = "id", connect = connect)
  expect_identical(done$rows, 150)
  expect_table_matches(session, con, "scores")
  # Without a connection to write through, the outputs wait in a spool until the query is read.
  predict_query(session, con, "SELECT * FROM flowers", "spooled", batch_rows = 16, keep = "id")
  expect_table_matches(session, con, "spooled")
  skip_if_not_installed("mirai")
  mirai::daemons(2)
  on.exit(mirai::daemons(0), add = TRUE, after = FALSE)
  error <- error_of(predict_query(session, con, "SELECT * FROM flowers", "on_workers", keep = "id"))
  expect_s3_class(error, "mivela_option_error")
  done <- predict_query(session, con, "SELECT * FROM flowers", "on_workers", batch_rows = 16, keep = "id",
                        partitions = c("id <= 50", "id > 50 AND id <= 100", "id > 100"), connect = connect, timeout = 30)
  expect_identical(done$rows, c(50, 50, 50))
  expect_table_matches(session, con, "on_workers")
})

# DuckDB lets one process at a time open a database file for writing: here the caller, whose
# outputs wait in a spool until each partition's rows are read. A worker that opens the file
# itself meets the caller's lock, and the call fails classed with none of its rows appended.
# No extension is fetched: the queries need none beyond what the package has built in.
duckdb_connect <- function(path) {
  connect <- function() {
    DBI::dbConnect(duckdb::duckdb(shared_home = FALSE, config = list(autoinstall_known_extensions = "false")), dbdir = path)
  }
  environment(connect) <- list2env(list(path = path), parent = globalenv())
  connect
}

test_that("on DuckDB, rows are scored whole and by partition to predict()'s outputs; a worker meets the writer's lock", {
  skip_without_runtime()
  if (!requireNamespace("duckdb", quietly = TRUE)) skip("duckdb is not installed (bash tools/deps.sh installs it)")
  path <- file.path(empty_dir(), "flowers.duckdb")
  connect <- duckdb_connect(path)
  con <- connect()
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE), add = TRUE)
  DBI::dbWriteTable(con, "flowers", iris_rows())
  session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
  expected <- unname(predict(session, iris[1:4]))
  cases <- list(whole = NULL, parts = c("id <= 40", "id > 40 AND id <= 100", "id > 100"))
  for (name in names(cases)) {
    done <- predict_query(session, con, "SELECT * FROM flowers", name, batch_rows = 16, keep = "id", partitions = cases[[name]])
    expect_identical(sum(done$rows), 150, label = name)
    scored <- DBI::dbGetQuery(con, sprintf("SELECT * FROM %s ORDER BY id", name))
    expect_identical(scored$id, 1:150, label = name)
    expect_identical(unname(as.matrix(scored[grep("^probabilities", names(scored))])), expected, label = name)
  }
  skip_if_not_installed("mirai")
  mirai::daemons(2)
  on.exit(mirai::daemons(0), add = TRUE, after = FALSE)
  error <- error_of(predict_query(session, con, "SELECT * FROM flowers", "on_workers", batch_rows = 16, keep = "id",
                                  partitions = c("id <= 75", "id > 75"), connect = connect, timeout = 30, retries = 0))
  expect_s3_class(error, "mivela_worker_error")
  expect_match(conditionMessage(error), "lock", fixed = TRUE)
  expect_false(DBI::dbExistsTable(con, "on_workers"))
})
