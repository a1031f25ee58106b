# Installs from CRAN (the repository R is set up with) the packages Debian does not ship, or
# ships too old: vetiver and pins, for deploying with vetiver; mirai and promises (1.3.0 at least,
# which mirai's promises need; Debian has 1.2.0.1), which serve() scores with off the thread that
# answers HTTP; nanoparquet, which predict_files() reads and writes Parquet with (chosen over
# arrow and duckdb for its install time: vignettes/articles/files.Rmd); RPostgres and duckdb, for
# the tests of predict_query() on PostgreSQL and DuckDB (duckdb compiles a large C++ library:
# 7.7 minutes with make -j8 on a shared 15-core machine, 1.1 GB installed, so its build runs
# parallel, on up to 8 cores); and whatever of their
# dependencies is missing or older than a package of the set requires. Debian's own r-cran-*
# packages (tools/deps.sh) cover the rest. Does nothing, without reaching the repository,
# when every package is there. Installs into the first writable library of .libPaths() that is
# not the user's (on Debian, as root: /usr/local/lib/R/site-library).
#
#   Rscript tools/cran-deps.R [--check] [package ...]
# A package may be given with the least version it needs: "promises (>= 1.3.0)".
# --check: only says, by its exit status, whether every package is there and loads (0).

args <- commandArgs(trailingOnly = TRUE)
check_only <- "--check" %in% args
wanted <- setdiff(args, "--check")
if (!length(wanted)) wanted <- c("vetiver", "pins", "yyjsonr", "mirai", "promises (>= 1.3.0)", "nanoparquet", "RPostgres", "duckdb")

installed_version <- function(pkg) {
  v <- tryCatch(utils::packageDescription(pkg, fields = "Version"), warning = function(w) NA)
  if (is.null(v) || is.na(v)) NA_character_ else v
}

# Each requirement "pkg (>= 1.2)" in Depends, Imports and LinkingTo fields.
parse_requirements <- function(fields) {
  entries <- trimws(unlist(strsplit(gsub("\n", " ", fields[!is.na(fields)]), ",")))
  entries <- entries[nzchar(entries)]
  data.frame(pkg = trimws(sub("\\(.*", "", entries)),
             min = ifelse(grepl(">=", entries), trimws(sub(".*>=\\s*([^)]+)\\).*", "\\1", entries)), NA),
             stringsAsFactors = FALSE)
}

asked <- parse_requirements(paste(wanted, collapse = ","))
wanted <- asked$pkg
at_least <- function(have, min) !is.na(have) && (is.na(min) || package_version(have) >= package_version(min))
if (all(mapply(at_least, vapply(wanted, installed_version, ""), asked$min))) {
  # Present: a version clash would show at load, which is quicker to check than the repository.
  broken <- wanted[!vapply(wanted, function(p) isTRUE(requireNamespace(p, quietly = TRUE)), NA)]
  if (!length(broken)) quit(status = 0)
}
if (check_only) quit(status = 1)

repos <- getOption("repos")
if (is.na(repos["CRAN"]) || repos["CRAN"] == "@CRAN@") stop("cran-deps: R has no CRAN repository set up")
db <- utils::available.packages()
base <- rownames(utils::installed.packages(priority = "base"))

# What a package requires: as installed, or as the repository has it when it is to be installed.
requirements_of <- function(pkg, from_repository) {
  if (from_repository && !pkg %in% rownames(db)) return(parse_requirements(character()))
  fields <- if (from_repository) db[pkg, c("Depends", "Imports", "LinkingTo")] else
    unlist(utils::packageDescription(pkg, fields = c("Depends", "Imports", "LinkingTo")))
  reqs <- parse_requirements(fields)
  reqs[!reqs$pkg %in% c("R", base), ]
}

# The packages to install: missing or older than some package of the set requires. Installing
# one brings its repository version's requirements, which may call for more, until nothing
# changes.
needed <- character()
repeat {
  reqs <- asked
  seen <- character()
  frontier <- wanted
  while (length(frontier)) {
    seen <- union(seen, frontier)
    new_reqs <- do.call(rbind, lapply(frontier, function(pkg) {
      requirements_of(pkg, pkg %in% needed || is.na(installed_version(pkg)))
    }))
    reqs <- rbind(reqs, new_reqs)
    frontier <- setdiff(unique(new_reqs$pkg), seen)
  }
  now <- Filter(function(pkg) {
    have <- installed_version(pkg)
    mins <- stats::na.omit(reqs$min[reqs$pkg == pkg])
    is.na(have) || (length(mins) > 0 && any(package_version(have) < package_version(mins)))
  }, unique(reqs$pkg))
  if (setequal(now, needed)) break
  needed <- union(needed, now)
}
if (!length(needed)) quit(status = 0)

unavailable <- setdiff(needed, rownames(db))
if (length(unavailable)) stop("cran-deps: not in the repository: ", paste(unavailable, collapse = ", "))
user <- normalizePath(Sys.getenv("R_LIBS_USER"), mustWork = FALSE)
libs <- Filter(function(l) file.access(l, 2) == 0 && normalizePath(l) != user, .libPaths())
if (!length(libs)) stop("cran-deps: no writable site library (run as root): ", paste(needed, collapse = ", "))
message("cran-deps: installing ", paste(needed, collapse = ", "), " into ", libs[[1]])
if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = sprintf("-j%d", min(8L, max(1L, parallel::detectCores()))))
utils::install.packages(needed, lib = libs[[1]], dependencies = FALSE, quiet = TRUE,
                        Ncpus = max(1L, parallel::detectCores()))
missing <- needed[is.na(vapply(needed, installed_version, ""))]
if (length(missing)) stop("cran-deps: could not install ", paste(missing, collapse = ", "))
