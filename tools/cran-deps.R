# Installs from CRAN (the repository R is set up with) the packages Debian does not ship, or
# ships too old, for deploying with vetiver: vetiver and pins, and whatever of their
# dependencies is missing or older than a package of the set requires. Debian's own r-cran-*
# packages (tools/deps.sh) cover the rest. Does nothing, without reaching the repository,
# when every package is there. Installs into the first writable library of .libPaths() that is
# not the user's (on Debian, as root: /usr/local/lib/R/site-library).
#
#   Rscript tools/cran-deps.R [--check] [package ...]
# --check: only says, by its exit status, whether every package is there and loads (0).

args <- commandArgs(trailingOnly = TRUE)
check_only <- "--check" %in% args
wanted <- setdiff(args, "--check")
if (!length(wanted)) wanted <- c("vetiver", "pins")

installed_version <- function(pkg) {
  v <- tryCatch(utils::packageDescription(pkg, fields = "Version"), warning = function(w) NA)
  if (is.null(v) || is.na(v)) NA_character_ else v
}

if (all(!is.na(vapply(wanted, installed_version, "")))) {
  # Present: a version clash would show at load, which is quicker to check than the repository.
  broken <- wanted[!vapply(wanted, function(p) isTRUE(requireNamespace(p, quietly = TRUE)), NA)]
  if (!length(broken)) quit(status = 0)
}
if (check_only) quit(status = 1)

repos <- getOption("repos")
if (is.na(repos["CRAN"]) || repos["CRAN"] == "@CRAN@") stop("cran-deps: R has no CRAN repository set up")
db <- utils::available.packages()
base <- rownames(utils::installed.packages(priority = "base"))

# Each requirement "pkg (>= 1.2)" of the packages' Depends, Imports and LinkingTo.
requirements <- function(pkgs) {
  fields <- db[intersect(pkgs, rownames(db)), c("Depends", "Imports", "LinkingTo"), drop = FALSE]
  entries <- trimws(unlist(strsplit(gsub("\n", " ", fields[!is.na(fields)]), ",")))
  entries <- entries[nzchar(entries)]
  data.frame(pkg = trimws(sub("\\(.*", "", entries)),
             min = ifelse(grepl(">=", entries), trimws(sub(".*>=\\s*([^)]+)\\).*", "\\1", entries)), NA),
             stringsAsFactors = FALSE)
}

# The closure of the wanted packages, and those of it that are missing or too old.
needed <- character()
seen <- character()
frontier <- wanted
reqs <- data.frame(pkg = wanted, min = NA_character_)
while (length(frontier)) {
  seen <- union(seen, frontier)
  new_reqs <- requirements(frontier)
  new_reqs <- new_reqs[!new_reqs$pkg %in% c("R", base), ]
  reqs <- rbind(reqs, new_reqs)
  frontier <- setdiff(unique(new_reqs$pkg), seen)
}
for (pkg in unique(reqs$pkg)) {
  have <- installed_version(pkg)
  mins <- stats::na.omit(reqs$min[reqs$pkg == pkg])
  too_old <- !is.na(have) && length(mins) && any(package_version(have) < package_version(mins))
  if (is.na(have) || too_old) needed <- c(needed, pkg)
}
if (!length(needed)) quit(status = 0)

unavailable <- setdiff(needed, rownames(db))
if (length(unavailable)) stop("cran-deps: not in the repository: ", paste(unavailable, collapse = ", "))
user <- normalizePath(Sys.getenv("R_LIBS_USER"), mustWork = FALSE)
libs <- Filter(function(l) file.access(l, 2) == 0 && normalizePath(l) != user, .libPaths())
if (!length(libs)) stop("cran-deps: no writable site library (run as root): ", paste(needed, collapse = ", "))
message("cran-deps: installing ", paste(needed, collapse = ", "), " into ", libs[[1]])
utils::install.packages(needed, lib = libs[[1]], dependencies = FALSE, quiet = TRUE,
                        Ncpus = max(1L, parallel::detectCores()))
missing <- needed[is.na(vapply(needed, installed_version, ""))]
if (length(missing)) stop("cran-deps: could not install ", paste(missing, collapse = ", "))
