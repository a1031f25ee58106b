# predict_files() on three hosts: network namespaces that the test makes (a caller and three
# hosts, each host on a veth pair of its own to the caller, addresses 10.77.<host>.1 and .2
# that exist only inside them), two mirai daemons per host dialling the caller. The outputs
# must be those of serial scoring, and the bytes the caller sends to the hosts (the counters
# of its ends of the pairs) at most the model once per host plus 64 KB per file; a host whose
# daemons restart between calls scores the same; with one host cut off for good (an nftables
# rule in its namespace that drops all its traffic), then a second too (its link down), a call
# completes on the others in time. Needs root, iproute2 and nftables; skipped elsewhere.
# Everything runs in a child inside the caller's namespace.

hosts_script <- function() {
  c('library(mivela)',
    'a <- commandArgs(TRUE); id <- a[[1]]; input <- a[[2]]; out <- a[[3]]; result <- a[[4]]; model <- a[[5]]; port <- as.integer(a[[6]])',
    'session <- onnx_session(model, threads = 1)',
    'mirai::daemons(url = sprintf("tcp://0.0.0.0:%d", port))',
    'pids <- character()',
    'start <- function(h) {',
    '  cmd <- sprintf("ip netns exec %sh%d %s -e \'mirai::daemon(\\"tcp://10.77.%d.1:%d\\")\' >/dev/null 2>&1 & echo $!",',
    '                 id, h, shQuote(file.path(R.home("bin"), "Rscript")), h, port)',
    '  system(cmd, intern = TRUE)',
    '}',
    'connected <- function(n) {',
    '  for (i in 1:300) { if (mirai::status()$connections == n) break; Sys.sleep(0.1) }',
    '  if (mirai::status()$connections != n) stop("the daemons are not ", n)',
    '}',
    'for (h in 1:3) for (k in 1:2) pids <- c(pids, start(h))',
    'stopifnot(length(pids) == 6)',
    'connected(6L)',
    'counters <- function() vapply(1:3, function(h) as.numeric(readLines(sprintf("/sys/class/net/%sh%d/statistics/tx_bytes", id, h))), 0)',
    'files <- sort(list.files(input, full.names = TRUE))',
    'before <- counters()',
    'done <- tryCatch(predict_files(session, files, out, batch_rows = 5000, keep = "id", timeout = 60), error = identity)',
    'sent <- counters() - before',
    'serial <- lapply(files, function(f) predict(session, nanoparquet::read_parquet(f)[2:5]))',
    '# The third host restarted between calls: its new daemons read the model again, once each.',
    'system(paste("kill", paste(pids[5:6], collapse = " ")))',
    'connected(4L)',
    'pids <- c(pids, start(3), start(3))',
    'connected(6L)',
    'restarted <- tryCatch(predict_files(session, files, paste0(out, "-restarted"), batch_rows = 5000, keep = "id", timeout = 60), error = identity)',
    '# The second host cut off for good, its traffic dropped: its files run out of time and go to the other hosts.',
    'rules <- tempfile(fileext = ".nft")',
    'writeLines(c("table inet cut {", "  chain input { type filter hook input priority 0; policy drop; }",',
    '             "  chain output { type filter hook output priority 0; policy drop; }", "}"), rules)',
    'dropped <- system(sprintf("ip netns exec %sh2 nft -f %s", id, rules))',
    'parted_call <- function(name) {',
    '  started <- proc.time()[[3]]',
    '  value <- tryCatch(predict_files(session, files, paste0(out, name), batch_rows = 5000, keep = "id", timeout = 5, retries = 2), error = identity)',
    '  list(value = value, seconds = proc.time()[[3]] - started)',
    '}',
    'dropping <- parted_call("-dropped")',
    '# The third host cut off too, its link down: the first host scores everything.',
    'system(sprintf("ip link set %sh3 down", id))',
    'parted_both <- parted_call("-parted")',
    'parted <- parted_both$value',
    'parted_seconds <- parted_both$seconds',
    'connections <- mirai::status()$connections',
    'mirai::daemons(0)',
    'system(paste("kill", paste(pids, collapse = " ")), ignore.stderr = TRUE)',
    'saveRDS(list(done = done, sent = sent, serial = serial, connections = connections, restarted = restarted, parted = parted, parted_seconds = parted_seconds,',
    '             dropped = dropped, dropping = dropping,',
    '             model = file.size(model)), result)')
}

test_that("files scored on mirai daemons on three hosts give the serial outputs and send the model at most once per host", {
  skip_without_runtime()
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("mirai")
  skip_on_os(c("windows", "mac"))
  if (Sys.info()[["effective_user"]] != "root" || !nzchar(Sys.which("ip"))) skip("network namespaces need root and iproute2")
  if (!nzchar(Sys.which("nft"))) skip("cutting a host off needs nftables")
  id <- sprintf("mv%d", Sys.getpid() %% 100000)
  ip <- function(...) system2("ip", c(...), stdout = FALSE, stderr = FALSE)
  if (ip("netns", "add", paste0(id, "c")) != 0) skip("network namespaces cannot be made here")
  on.exit(for (ns in paste0(id, c("c", "h1", "h2", "h3"))) ip("netns", "del", ns), add = TRUE)
  ip("-n", paste0(id, "c"), "link", "set", "lo", "up")
  for (h in 1:3) {
    host <- sprintf("%sh%d", id, h)
    ip("netns", "add", host)
    ip("-n", paste0(id, "c"), "link", "add", host, "type", "veth", "peer", "name", "eth0", "netns", host)
    ip("-n", paste0(id, "c"), "addr", "add", sprintf("10.77.%d.1/24", h), "dev", host)
    ip("-n", paste0(id, "c"), "link", "set", host, "up")
    ip("-n", host, "addr", "add", sprintf("10.77.%d.2/24", h), "dev", "eth0")
    ip("-n", host, "link", "set", "eth0", "up")
    ip("-n", host, "link", "set", "lo", "up")
  }
  # Folders every host sees at the same path (one filesystem here), the model outside them.
  shared <- tempfile("hosts", tmpdir = "/tmp")
  dir.create(file.path(shared, "in"), recursive = TRUE)
  on.exit(unlink(shared, recursive = TRUE), add = TRUE)
  # 20,000 rows a file (640 KB of inputs): data sent along would show beside 64 KB per file.
  rows <- 20000
  data <- data.frame(id = seq_len(6 * rows), matrix(runif(6 * rows * 4, 0, 8), ncol = 4, dimnames = list(NULL, names(iris)[1:4])))
  for (k in 1:6) {
    nanoparquet::write_parquet(data[seq(rows * (k - 1) + 1, rows * k), ], file.path(shared, "in", sprintf("part-%d.parquet", k)))
  }
  model <- file.path(tempdir(), "hosts-model.onnx")
  file.copy(system.file("extdata", "iris_logreg.onnx", package = "mivela"), model, overwrite = TRUE)
  script <- file.path(shared, "caller.R")
  writeLines(hosts_script(), script)
  result <- file.path(shared, "result.rds")
  status <- system2("timeout", c("120", "ip", "netns", "exec", paste0(id, "c"), file.path(R.home("bin"), "Rscript"), script,
                                 id, file.path(shared, "in"), file.path(shared, "out"), result, model, "5555"),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  seen <- readRDS(result)
  expect_identical(seen$connections, 6L)
  expect_false(inherits(seen$done, "error"), label = if (inherits(seen$done, "error")) conditionMessage(seen$done) else "")
  scored <- lapply(seen$done$output, function(f) as.matrix(nanoparquet::read_parquet(f)[-1]))
  expect_equal(lapply(scored, unname), lapply(seen$serial, unname), tolerance = 1e-6)
  message(sprintf("bytes sent to the three hosts: %s (model %d bytes, 6 files)", paste(seen$sent, collapse = ", "), seen$model))
  expect_lte(sum(seen$sent), 3 * seen$model + 6 * 64 * 1024)
  expect_true(all(seen$sent > 0))
  expect_false(inherits(seen$restarted, "error"), label = if (inherits(seen$restarted, "error")) conditionMessage(seen$restarted) else "")
  restarted <- lapply(seen$restarted$output, function(f) as.matrix(nanoparquet::read_parquet(f)[-1]))
  expect_equal(lapply(restarted, unname), lapply(seen$serial, unname), tolerance = 1e-6)
  # With a host cut off, then two, each call completes on the others within timeout x (retries + 1) + 5 s.
  expect_identical(seen$dropped, 0L)
  for (run in list(list(name = "one host dropped by nftables", value = seen$dropping$value, seconds = seen$dropping$seconds),
                   list(name = "and one more with its link down", value = seen$parted, seconds = seen$parted_seconds))) {
    expect_false(inherits(run$value, "error"), label = paste(run$name, if (inherits(run$value, "error")) conditionMessage(run$value)))
    expect_lt(run$seconds, 5 * 3 + 5, label = run$name)
    parted <- lapply(run$value$output, function(f) as.matrix(nanoparquet::read_parquet(f)[-1]))
    expect_equal(lapply(parted, unname), lapply(seen$serial, unname), tolerance = 1e-6, label = run$name)
    message(sprintf("%s: %.1f s", run$name, run$seconds))
  }
})
