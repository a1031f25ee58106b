# make serve-bench's rows of serve(engine = "native"), sourced by serve.R after its own rows:
# the native server and Node's peer, both kept alive without a proxy (each sends at once), row by
# row in turn within the same run: single-row and 1,000-row bodies at 1, 8 and 64 connections.
# Its goals join serve.R's; on fewer than 4 cores they are printed but marked skipped.

native_api <- function(port, model, threads) {
  mivela::serve(mivela::onnx_session(model, threads = 1), engine = "native", port = port, threads = threads,
                block = TRUE, quiet = TRUE)
}
cores <- parallel::detectCores(logical = FALSE)
native_threads <- max(1L, min(8L, cores, na.rm = TRUE))
native_port <- r_server(native_api, list(model = model, threads = native_threads))
node_port <- direct[["Node http + onnxruntime-node"]]

native_rows <- list()
for (body in names(bodies)) {
  for (connections in c(1L, 8L, 64L)) {
    for (server in c("native", "Node")) {
      port <- if (server == "native") native_port else node_port
      wrk(port, scripts[[body]], connections, TRUE, duration = 1)
      figures <- wrk(port, scripts[[body]], connections, TRUE)
      native_rows[[length(native_rows) + 1L]] <- data.frame(server = server, body = body, connections = connections,
                                                            as.list(figures), check.names = FALSE)
    }
  }
}
native_results <- do.call(rbind, native_rows)
native_figure <- function(what, server, body, connections) {
  native_results[[what]][native_results$server == server & native_results$body == body & native_results$connections == connections]
}
native_table <- unique(native_results[c("body", "connections")])
row.names(native_table) <- NULL
native_ratios <- data.frame(native_table, t(apply(native_table, 1, function(row) {
  body <- row[["body"]]
  n <- as.integer(row[["connections"]])
  c(native = native_figure("rps", "native", body, n), Node = native_figure("rps", "Node", body, n),
    `native / Node` = native_figure("rps", "native", body, n) / native_figure("rps", "Node", body, n),
    `p99 native` = native_figure("p99", "native", body, n), `p99 Node` = native_figure("p99", "Node", body, n))
})), check.names = FALSE)
cat(sprintf("serve(engine = \"native\") (%d scoring threads, %d physical cores) against Node's peer, both kept alive, no proxy\n",
            native_threads, cores))
print(transform(native_ratios, native = round(native), Node = round(Node), `native / Node` = round(`native / Node`, 2),
                `p99 native` = round(`p99 native`, 2), `p99 Node` = round(`p99 Node`, 2), check.names = FALSE), row.names = FALSE)
cat("\n")

single <- native_ratios$body == "1 row" & native_ratios$connections %in% c(8L, 64L)
native_goals <- c(
  "native at least 1.0x Node's req/s, single row, 8 and 64 connections" = all(native_ratios$`native / Node`[single] >= 1),
  "native at least 1.5x Node's req/s on 1,000-row bodies" = all(native_ratios$`native / Node`[native_ratios$body == "1,000 rows"] >= 1.5),
  "native p99 at most Node's at 8 connections" = all(with(native_ratios[native_ratios$connections == 8L, ], `p99 native` <= `p99 Node`)),
  "native: no failed or non-2xx requests" = all(native_results$errors == 0)
)
if (is.na(cores) || cores < 4L) {
  cat(sprintf("%s: %s (skipped: %s physical cores, the goals apply on 4 or more)\n", names(native_goals),
              ifelse(native_goals, "ok", "missed"), format(cores)), sep = "")
  native_goals <- logical()
}
