# The HTTP API under load (make serve-bench; not run by CI), on the loopback interface, driven by
# wrk (Debian's), which keeps its connections alive, or opens one per request when asked
# (Connection: close), and reports p50 and p99 latency. The servers, each scoring the iris model
# with one thread:
#   - serve(): mivela's API, scoring in its own process (workers = 0) and on a worker
#     (workers = 1, the default, which keeps /health answering during a long request);
#   - a bare httpuv app with the same JSON library (yyjsonr): the body parsed into a matrix,
#     predict(), the answer written, nothing else; also with the same hop to a mirai worker
#     holding the session;
#   - Node's http server with the Node binding of the same runtime (serve-peer.js);
#   - serve(engine = "native"), against Node's peer in rows of its own (serve-native.R).
# Rows: bodies of 1 and 1,000 rows (JSON records), 1 / 8 / 64 connections, keep-alive on and off.
# httpuv leaves Nagle's algorithm on and writes an answer's headers and body apart, so on a kept
# connection each answer waits some 40 ms for the client's delayed acknowledgement; no option
# of httpuv (nor of plumber) changes that. The keep-alive rows are therefore taken through the
# nginx of inst/deploy/nginx.conf, for every server alike (one nginx per server, keep-alive with
# wrk, a new connection to the server per request); one row shows serve() kept alive without it.
# Ends with the goals, each "ok" or "MISSED", and "N passed, M failed" over them.
#
#   Rscript serve.R <node peer folder> [seconds per run]

args <- commandArgs(trailingOnly = TRUE)
node_dir <- normalizePath(args[[1L]])
seconds <- if (length(args) > 1L) as.integer(args[[2L]]) else 3L
here <- if (file.exists("serve-peer.js")) "." else "bench"
model <- system.file("extdata", "iris_logreg.onnx", package = "mivela")
nginx <- if (nzchar(Sys.which("nginx"))) Sys.which("nginx") else "/usr/sbin/nginx"
stopifnot(nzchar(Sys.which("wrk")), file.exists(nginx), nzchar(model))

free_port <- function() httpuv::randomPort(host = "127.0.0.1")
processes <- list()
# Every server, nginx and wrk stop with this script, also when it is interrupted.
stop_all <- function(...) for (p in rev(processes)) p$kill_tree()
invisible(reg.finalizer(environment(), stop_all, onexit = TRUE))

wait_for <- function(url, process) {
  deadline <- Sys.time() + 60
  while (Sys.time() < deadline) {
    if (!process$is_alive()) stop("server stopped: ", paste(process$read_all_error_lines(), collapse = "\n"))
    ok <- tryCatch(curl::curl_fetch_memory(url)$status_code == 200, error = function(e) FALSE)
    if (ok) return(invisible())
    Sys.sleep(0.2)
  }
  stop("server did not answer at ", url)
}

r_server <- function(fun, args) {
  port <- free_port()
  process <- callr::r_bg(fun, args = c(list(port = port), args), libpath = .libPaths(), supervise = TRUE, cleanup_tree = TRUE)
  processes[[length(processes) + 1L]] <<- process
  wait_for(sprintf("http://127.0.0.1:%d/health", port), process)
  port
}

serve_api <- function(port, model, workers) {
  mivela::serve(mivela::onnx_session(model, threads = 1), port = port, workers = workers, docs = FALSE, quiet = TRUE)
}

# What a bare app does for POST /predict: records of four numbers into a matrix, predict(), the
# probabilities as an array of rows; /health answers {"status":"ok"}.
bare_app <- function(port, model, hop) {
  session <- mivela::onnx_session(model, threads = 1)
  score <- function(body, session) {
    X <- as.matrix(yyjsonr::read_json_raw(body))
    yyjsonr::write_json_str(list(probabilities = unname(stats::predict(session, X))))
  }
  if (hop) {
    mirai::daemons(1)
    mirai::collect_mirai(mirai::everywhere({
      loadNamespace("mivela")
      mivela:::ready_session(session)
    }, session = session, score = score))
  }
  answer <- function(text) list(status = 200L, headers = list("Content-Type" = "application/json"), body = text)
  app <- list(call = function(req) {
    if (req$PATH_INFO == "/health") return(answer('{"status":"ok"}'))
    body <- req$rook.input$read()
    if (!hop) return(answer(score(body, session)))
    promises::then(mirai::mirai(score(body, session), body = body), answer)
  })
  httpuv::runServer("127.0.0.1", port, app)
}

node_server <- function() {
  port <- free_port()
  process <- processx::process$new("node", c(file.path(here, "serve-peer.js"), model, port),
                                   env = c("current", NODE_PATH = file.path(node_dir, "node_modules")),
                                   stdout = "|", stderr = "|", supervise = TRUE, cleanup_tree = TRUE)
  processes[[length(processes) + 1L]] <<- process
  wait_for(sprintf("http://127.0.0.1:%d/health", port), process)
  port
}

# An nginx with the package's configuration (as the tests write it) in front of the server at
# `upstream`, in a temporary prefix; its port.
source(file.path(if (here == ".") ".." else ".", "tests", "testthat", "helper-serve.R"), local = TRUE)
nginx_front <- function(upstream) {
  prefix <- tempfile("nginx-")
  dir.create(prefix)
  port <- free_port()
  conf <- sub("^worker_processes .*", "worker_processes 2;", nginx_conf(upstream, port, prefix))
  process <- run_nginx(nginx, prefix, conf)
  processes[[length(processes) + 1L]] <<- process
  wait_for(sprintf("http://127.0.0.1:%d/health", port), process)
  port
}

cat("starting the servers\n")
direct <- c(
  `serve(), in its process` = r_server(serve_api, list(model = model, workers = 0)),
  `bare httpuv + yyjsonr` = r_server(bare_app, list(model = model, hop = FALSE)),
  `serve(), on a worker` = r_server(serve_api, list(model = model, workers = 1)),
  `bare httpuv + yyjsonr, on a worker` = r_server(bare_app, list(model = model, hop = TRUE)),
  `Node http + onnxruntime-node` = node_server()
)
proxied <- vapply(direct, nginx_front, 0L)

# Without row names, which toJSON() would send as a fifth field.
bodies <- lapply(list(`1 row` = 1, `1,000 rows` = rep_len(seq_len(150), 1000)), function(i) {
  rows <- iris[i, 1:4]
  rownames(rows) <- NULL
  jsonlite::toJSON(rows, digits = NA)
})
scripts <- vapply(bodies, function(body) {
  file <- tempfile(fileext = ".lua")
  writeLines(c('wrk.method = "POST"', 'wrk.headers["Content-Type"] = "application/json"',
               paste0("wrk.body = [==[", body, "]==]")), file)
  file
}, "")

# wrk's figures for one run: requests per second, p50 and p99 (ms), and the requests that failed
# or got another status than 2xx.
wrk <- function(port, script, connections, keep_alive, duration = seconds) {
  close <- if (keep_alive) character() else c("-H", shQuote("Connection: close"))
  # A request is counted as failed only after 10 s (wrk's default is 2 s), so that the queue of
  # 64 connections on one worker shows in the latency.
  out <- system2("wrk", c("-t", min(connections, 4L), "-c", connections, "-d", paste0(duration, "s"), "--latency", "--timeout", "10s",
                          "-s", script, close, sprintf("http://127.0.0.1:%d/predict", port)), stdout = TRUE, stderr = TRUE)
  ms <- function(label) {
    line <- grep(sprintf("^\\s+%s\\s", label), out, value = TRUE)[[1L]]
    value <- as.numeric(sub("^\\s+\\S+\\s+([0-9.]+)([a-z]+).*", "\\1", line))
    unit <- sub("^\\s+\\S+\\s+([0-9.]+)([a-z]+).*", "\\2", line)
    value * c(us = 1e-3, ms = 1, s = 1e3, m = 6e4)[[unit]]
  }
  count <- function(pattern) {
    line <- grep(pattern, out, value = TRUE)
    if (!length(line)) 0 else sum(as.numeric(regmatches(line, gregexpr("[0-9]+", line))[[1L]]))
  }
  c(rps = as.numeric(sub(".*:\\s+([0-9.]+).*", "\\1", grep("^Requests/sec:", out, value = TRUE))),
    p50 = ms("50%"), p99 = ms("99%"), errors = count("^\\s+Socket errors:") + count("^\\s+Non-2xx"))
}

cat(sprintf("each figure: %g s of wrk, after a warm-up; keep-alive rows through nginx\n\n", seconds))
rows <- list()
for (body in names(bodies)) {
  for (keep_alive in c(FALSE, TRUE)) {
    for (connections in c(1L, 8L, 64L)) {
      ports <- if (keep_alive) proxied else direct
      for (server in names(ports)) {
        wrk(ports[[server]], scripts[[body]], connections, keep_alive, duration = 1)
        figures <- wrk(ports[[server]], scripts[[body]], connections, keep_alive)
        rows[[length(rows) + 1L]] <- data.frame(server = server, body = body, keep_alive = keep_alive,
                                                connections = connections, as.list(figures), check.names = FALSE)
      }
    }
  }
}
results <- do.call(rbind, rows)
unproxied <- wrk(direct[["serve(), in its process"]], scripts[["1 row"]], 1L, TRUE)

rps <- function(server, body, keep_alive, connections) {
  results$rps[results$server == server & results$body == body & results$keep_alive == keep_alive & results$connections == connections]
}
p50 <- function(server, keep_alive) {
  results$p50[results$server == server & results$body == "1 row" & results$keep_alive == keep_alive & results$connections == 1L]
}
table <- unique(results[c("body", "keep_alive", "connections")])
row.names(table) <- NULL
ratios <- data.frame(table, t(apply(table, 1, function(row) {
  body <- row[["body"]]
  keep <- as.logical(row[["keep_alive"]])
  n <- as.integer(row[["connections"]])
  own <- rps("serve(), in its process", body, keep, n)
  worker <- rps("serve(), on a worker", body, keep, n)
  c(`serve()` = own, `bare` = rps("bare httpuv + yyjsonr", body, keep, n), `Node` = rps("Node http + onnxruntime-node", body, keep, n),
    `serve() / bare` = own / rps("bare httpuv + yyjsonr", body, keep, n),
    `serve() / Node` = own / rps("Node http + onnxruntime-node", body, keep, n),
    `worker / bare worker` = worker / rps("bare httpuv + yyjsonr, on a worker", body, keep, n))
})), check.names = FALSE)

options(width = 200)
cat("every run (req/s; p50 and p99 in ms; errors: failed or non-2xx requests)\n")
print(transform(results, rps = round(rps), p50 = round(p50, 2), p99 = round(p99, 2)), row.names = FALSE)
cat("\nreq/s of serve() in its own process against the bare app and Node, and serve() on a worker against the bare app on one\n")
print(transform(ratios, `serve()` = round(`serve()`), bare = round(bare), Node = round(Node),
                `serve() / bare` = round(`serve() / bare`, 2), `serve() / Node` = round(`serve() / Node`, 2),
                `worker / bare worker` = round(`worker / bare worker`, 2), check.names = FALSE), row.names = FALSE)

hop <- p50("serve(), on a worker", FALSE) - p50("serve(), in its process", FALSE)
bare_hop <- p50("bare httpuv + yyjsonr, on a worker", FALSE) - p50("bare httpuv + yyjsonr", FALSE)
cat(sprintf("\nthe hop to a worker, single row, 1 connection, p50: serve() %+.2f ms (%.2f against %.2f), the bare app %+.2f ms\n",
            hop, p50("serve(), on a worker", FALSE), p50("serve(), in its process", FALSE), bare_hop))
cat(sprintf("serve() kept alive without nginx, single row, 1 connection: %.0f req/s, p50 %.2f ms (httpuv's Nagle wait)\n",
            unproxied[["rps"]], unproxied[["p50"]]))
keep_p50 <- p50("serve(), in its process", TRUE)
close_p50 <- p50("serve(), in its process", FALSE)
cat(sprintf("serve() at 1 connection, single row, p50: %.2f ms kept alive (through nginx), %.2f ms a connection per request\n\n",
            keep_p50, close_p50))

source(file.path(here, "serve-native.R"), local = TRUE)

goals <- c(
  "serve() at least 0.8x the bare httpuv app's req/s in every row" = all(ratios$`serve() / bare` >= 0.8),
  "serve() at least Node's req/s on 1,000-row bodies" = all(ratios$`serve() / Node`[ratios$body == "1,000 rows"] >= 1),
  "keep-alive p50 at most the non-keep-alive p50 + 2 ms (1 connection)" = keep_p50 <= close_p50 + 2,
  "serve() on a worker at least 0.8x the bare app on a worker in every row" = all(ratios$`worker / bare worker` >= 0.8),
  "no failed or non-2xx requests to serve()" = all(results$errors[startsWith(results$server, "serve()")] == 0),
  native_goals
)
# httpuv holds each body in one of R's 128 connections until its answer is sent: an app that
# keeps requests waiting (the bare app on a worker, 64 clients and those the warm-up left) runs
# out of them, and httpuv answers 500. serve() closes it as soon as the body is read.
others <- aggregate(errors ~ server, results[!startsWith(results$server, "serve()"), ], sum)
cat(sprintf("failed or non-2xx requests of the other servers: %s\n", paste(sprintf("%s %d", others$server, others$errors), collapse = ", ")))
cat(sprintf("%s: %s\n", names(goals), ifelse(goals, "ok", "MISSED")), sep = "")
cat(sprintf("%d passed, %d failed\n", sum(goals), sum(!goals)))
stop_all()
