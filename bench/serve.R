# The HTTP API under load (make serve-bench; not run by CI). Three servers on the loopback
# interface, each driven by ab (apache2-utils), which stops after a set number of requests:
#   - mivela's API: serve() of the iris model (onnx_session(), one thread), POST /predict;
#   - plumber's own empty endpoint in the same process: a POST whose handler returns an empty
#     object, without parsing the body, as /predict does not have plumber parse it either: what
#     plumber costs without us;
#   - the same model behind Node's http server with the Node binding of the same runtime
#     (serve-peer.js), as the reference.
# With 1, 8 and 32 concurrent clients, and bodies of 1 and 1,000 rows (JSON records), the
# servers taking turns (see `rounds` below). Then the
# resident memory of the R server before and after 20,000 single-row requests. Prints requests
# per second, p50 and p99 latency (ms, as ab measures them), failed and non-2xx requests, and
# ends with the goals, each "ok" or "MISSED", and "N passed, M failed" over them.
#
#   Rscript serve.R <node peer folder> [requests for single-row bodies]

args <- commandArgs(trailingOnly = TRUE)
node_dir <- normalizePath(args[[1L]])
single_requests <- if (length(args) > 1L) as.integer(args[[2L]]) else 4000L
bulk_requests <- max(100L, single_requests %/% 20L)
memory_requests <- 20000L
here <- if (file.exists("serve-peer.js")) "." else "bench"
model <- system.file("extdata", "iris_logreg.onnx", package = "mivela")
stopifnot(nzchar(Sys.which("ab")), nzchar(model))

free_port <- function() httpuv::randomPort(host = "127.0.0.1")

wait_for <- function(url, process) {
  deadline <- Sys.time() + 60
  while (Sys.time() < deadline) {
    if (!process$is_alive()) stop("server stopped: ", process$read_all_error())
    ok <- tryCatch(curl::curl_fetch_memory(url)$status_code == 200, error = function(e) FALSE)
    if (ok) return(invisible())
    Sys.sleep(0.2)
  }
  stop("server did not answer at ", url)
}

# One R process with /predict and plumber's empty endpoint beside it.
r_port <- free_port()
r_server <- callr::r_bg(function(model, port) {
  session <- mivela::onnx_session(model, threads = 1)
  pr <- plumber::pr_post(plumber::pr(), "/empty", function() structure(list(), names = character()),
                         parsers = mivela:::no_parsers, serializer = plumber::serializer_unboxed_json())
  plumber::pr_run(mivela::onnx_api(pr, session), host = "127.0.0.1", port = port, docs = FALSE, quiet = TRUE)
}, args = list(model = model, port = r_port), libpath = .libPaths(), supervise = TRUE)
on.exit(r_server$kill(), add = TRUE)

node_port <- free_port()
node_server <- processx::process$new("node", c(file.path(here, "serve-peer.js"), model, node_port),
                                     env = c("current", NODE_PATH = file.path(node_dir, "node_modules")),
                                     stdout = "|", stderr = "|", supervise = TRUE)
on.exit(node_server$kill(), add = TRUE)
wait_for(sprintf("http://127.0.0.1:%d/health", r_port), r_server)
wait_for(sprintf("http://127.0.0.1:%d/health", node_port), node_server)

# Without row names, which toJSON() would send as a fifth field.
bodies <- lapply(list(`1 row` = 1, `1,000 rows` = rep_len(seq_len(150), 1000)), function(i) {
  rows <- iris[i, 1:4]
  rownames(rows) <- NULL
  rows
})
body_files <- vapply(bodies, function(rows) {
  file <- tempfile(fileext = ".json")
  writeLines(jsonlite::toJSON(rows, digits = NA), file)
  file
}, "")

# ab's figures for one run: requests per second, p50 and p99 (ms), failed and non-2xx requests.
ab <- function(url, body_file, requests, clients) {
  out <- system2("ab", c("-q", "-n", requests, "-c", clients, "-p", body_file, "-T", "application/json", url),
                 stdout = TRUE, stderr = TRUE)
  field <- function(pattern) {
    line <- grep(pattern, out, value = TRUE)
    if (!length(line)) return(NA_real_)
    as.numeric(sub(pattern, "\\1", line[[1L]]))
  }
  c(rps = field("^Requests per second:\\s+([0-9.]+).*"), p50 = field("^\\s+50%\\s+([0-9]+).*"),
    p99 = field("^\\s+99%\\s+([0-9]+).*"), failed = field("^Failed requests:\\s+([0-9]+).*"),
    non2xx = if (length(grep("^Non-2xx responses:", out))) field("^Non-2xx responses:\\s+([0-9]+).*") else 0)
}

servers <- c(`mivela /predict` = sprintf("http://127.0.0.1:%d/predict", r_port),
             `plumber empty` = sprintf("http://127.0.0.1:%d/empty", r_port),
             `Node http + onnxruntime-node` = sprintf("http://127.0.0.1:%d/predict", node_port))

# The servers take turns: each run of ab is split into `rounds`, the servers alternating within
# a round, and each figure is the median over the rounds, so that a machine whose load changes
# during the run weighs on every server alike.
rounds <- 3L
rows <- list()
for (body in names(bodies)) {
  requests <- if (body == "1 row") single_requests else bulk_requests
  here_servers <- if (body == "1 row") names(servers) else setdiff(names(servers), "plumber empty")
  for (clients in c(1L, 8L, 32L)) {
    for (server in here_servers) ab(servers[[server]], body_files[[body]], min(100L, requests), clients)  # warm-up
    per_round <- lapply(seq_len(rounds), function(round) {
      order <- if (round %% 2L) here_servers else rev(here_servers)
      sapply(order, function(server) ab(servers[[server]], body_files[[body]], requests %/% rounds, clients))[, here_servers]
    })
    for (server in here_servers) {
      figures <- apply(sapply(per_round, function(round) round[, server]), 1, stats::median)
      figures[c("failed", "non2xx")] <- rowSums(sapply(per_round, function(round) round[c("failed", "non2xx"), server]))
      rows[[length(rows) + 1L]] <- data.frame(server = server, body = body, clients = clients,
                                              requests = rounds * (requests %/% rounds), as.list(figures),
                                              check.names = FALSE)
    }
  }
}
results <- do.call(rbind, rows)
print(results, row.names = FALSE)

rss_kb <- function(pid) {
  status <- readLines(sprintf("/proc/%d/status", pid))
  as.numeric(sub("^VmRSS:\\s+([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE)))
}
before <- rss_kb(r_server$get_pid())
memory_run <- ab(servers[["mivela /predict"]], body_files[["1 row"]], memory_requests, 8L)
after <- rss_kb(r_server$get_pid())
growth_mb <- (after - before) / 1024
cat(sprintf("\nresident memory of the R server: %.1f MB before, %.1f MB after %d single-row requests (%+.2f MB); %d failed, %d non-2xx\n",
            before / 1024, after / 1024, memory_requests, growth_mb, memory_run[["failed"]], memory_run[["non2xx"]]))

single <- results[results$body == "1 row", ]
ratio <- function(clients) {
  rps <- function(server) single$rps[single$server == server & single$clients == clients]
  rps("plumber empty") / rps("mivela /predict")
}
goals <- c(
  sapply(c(1L, 8L, 32L), function(clients) {
    r <- ratio(clients)
    cat(sprintf("single row, %2d clients: plumber's empty endpoint / mivela /predict = %.2fx (goal <= 1.2x)\n", clients, r))
    r <= 1.2
  }),
  no_errors = all(results$failed == 0 & results$non2xx == 0) && memory_run[["failed"]] == 0 && memory_run[["non2xx"]] == 0,
  memory = growth_mb < 5
)
cat(sprintf("%s: %s\n", c("1 client", "8 clients", "32 clients", "no failed or non-2xx requests", "memory growth under 5 MB"),
            ifelse(goals, "ok", "MISSED")), sep = "")
cat(sprintf("%d passed, %d failed\n", sum(goals), sum(!goals)))
