# Reads the memcheck logs that check-memory.sh leaves (one per process) and counts findings:
# every invalid access, use of uninitialised memory or other memcheck error that the
# suppressions do not explain, and every definite leak whose stack passes through the library.
# Definite leaks outside it (R's, the runtime's own threads) are only counted for the record.
#
# Usage: Rscript tools/reliability/valgrind-summary.R LOG_DIR   prints "valgrind: ..." figures

ours <- "mivela::|wrap__|R_init_mivela|/mivela\\.so"
headline <- "^==[0-9]+== (Invalid|Conditional jump|Use of uninitialised|Syscall param|Source and destination|Mismatched|Argument|[0-9,]+ (bytes|\\(.*\\) bytes) in [0-9,]+ blocks are definitely lost)"

summarise_log <- function(file) {
  lines <- readLines(file, warn = FALSE)
  summary <- grep("ERROR SUMMARY:", lines, value = TRUE)
  starts <- grep(headline, lines)
  blank <- grep("^==[0-9]+== $", lines)
  blocks <- lapply(starts, function(s) {
    end <- blank[blank > s][1]
    lines[s:(if (is.na(end)) length(lines) else end)]
  })
  leak <- vapply(blocks, function(b) grepl("definitely lost", b[[1]]), NA)
  through_library <- vapply(blocks, function(b) any(grepl(ours, b)), NA)
  # valgrind -v lists each suppression used, with its count.
  used <- regmatches(lines, regexec("used_suppression: +([0-9]+) ([^ ]+)", lines))
  used <- used[lengths(used) == 3]
  list(file = file, complete = length(summary) > 0, blocks = blocks, finding = !leak | through_library,
       other_leaks = sum(leak & !through_library),
       suppressed = setNames(as.numeric(vapply(used, `[[`, "", 2)), vapply(used, `[[`, "", 3)))
}

args <- commandArgs(trailingOnly = TRUE)
logs <- lapply(list.files(args[[1]], "\\.log$", full.names = TRUE), summarise_log)
findings <- 0
for (log in logs) {
  for (b in log$blocks[log$finding]) {
    findings <- findings + 1
    first_ours <- grep(ours, b, value = TRUE)[1]
    cat(sprintf("  FOUND in %s: %s\n", basename(log$file), sub("^==[0-9]+== ", "", b[[1]])))
    cat(sprintf("    %s\n", sub("^==[0-9]+== +", "", if (is.na(first_ours)) b[[min(3, length(b))]] else first_ours)))
  }
}
complete <- vapply(logs, `[[`, NA, "complete")
suppressed <- unlist(lapply(logs, `[[`, "suppressed"))
suppressed <- tapply(suppressed, names(suppressed), sum)
cat(sprintf("valgrind: %d processes checked to the end (%d more exec'd an unchecked program), %d findings, %d definite leaks outside the library\n",
            sum(complete), sum(!complete), findings, sum(vapply(logs, `[[`, 0, "other_leaks"))))
cat(sprintf("valgrind: suppressed as the runtime's: %s\n",
            if (length(suppressed)) paste(names(suppressed), suppressed, sep = " x", collapse = ", ") else "none"))
cat(sprintf("valgrind findings: %d\n", findings))
