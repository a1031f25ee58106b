# Running a program (the trial of a new runtime, npm) so that the user can still interrupt R.
# While system2() waits for a program, R swallows an interrupt: the program may end on it, but R
# then carries on as if it had failed, or had finished. So the program runs in the background,
# its output and exit status go to files in `dir`, and R waits for them in short sleeps, which an
# interrupt ends at once. When the wait ends any other way than with the program's end (an
# interrupt, a timeout, an error), the program is stopped before this function returns.

# Runs `command` with `args` (quoted for the shell) in the folder `dir` and returns its output
# lines, with the exit status as attribute "status" (NA when it ran out of `timeout` seconds and
# was stopped).
run_child <- function(command, args, dir, timeout) {
  output <- file.path(dir, "output")
  if (.Platform$OS.type == "windows") {
    # Windows gives a console's Ctrl-C to every process in it, and R's wait returns on it.
    old <- setwd(dir)
    on.exit(setwd(old))
    lines <- suppressWarnings(system2(command, args, stdout = output, stderr = output, timeout = timeout))
    return(structure(read_output(output), status = if (identical(lines, 124L)) NA_integer_ else lines))
  }
  pid_file <- file.path(dir, "pid")
  status_file <- file.path(dir, "status")
  # The program alone goes to the background, so that $! is its own pid.
  script <- sprintf("cd %s || { echo 126 > %s; exit; }; %s %s < /dev/null > %s 2>&1 & echo $! > %s; wait $!; echo $? > %s.part && mv %s.part %s",
                    shQuote(dir), shQuote(status_file), shQuote(command), paste(args, collapse = " "), shQuote(output),
                    shQuote(pid_file), shQuote(status_file), shQuote(status_file), shQuote(status_file))
  finished <- FALSE
  on.exit(if (!finished) stop_child(pid_file, status_file))
  system2("/bin/sh", c("-c", shQuote(script)), wait = FALSE)
  if (!wait_for_file(status_file, timeout)) return(structure(read_output(output), status = NA_integer_))
  finished <- TRUE
  status <- suppressWarnings(as.integer(readLines(status_file, warn = FALSE)[1L]))
  structure(read_output(output), status = status)
}

read_output <- function(path) if (file.exists(path)) readLines(path, warn = FALSE) else character()

# Whether the file at `path` appears within `seconds`.
wait_for_file <- function(path, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.02)
  file.exists(path)
}

# Ends the program that run_child() started: SIGTERM, then SIGKILL if it is still there after two
# seconds. Its pid file is written by the shell right after it starts the program.
stop_child <- function(pid_file, status_file) {
  if (!wait_for_file(pid_file, 2)) return(invisible())
  pid <- suppressWarnings(as.integer(readLines(pid_file, warn = FALSE)[1L]))
  if (is.na(pid)) return(invisible())
  for (signal in c(tools::SIGTERM, tools::SIGKILL)) {
    tools::pskill(pid, signal)
    if (wait_for_file(status_file, 2)) break
  }
  invisible()
}
