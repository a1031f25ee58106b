# make layout: src/lib/ and src/binding/ keep their sources in folders by stage, and a folder
# includes only the folders after it in the order src/README.md gives, so that the includes
# between folders run one way. Each folder is a case; so is each tree's order, which must
# name exactly the folders the tree has. Ends with "layout: N passed, M failed".
# Usage, from the repository root: Rscript tools/check-layout.R [SRC]

args <- commandArgs(trailingOnly = TRUE)
src <- if (length(args)) args[[1]] else "src"
readme <- readLines(file.path(src, "README.md"), warn = FALSE)

passed <- 0
failed <- 0
case <- function(ok, problems) {
  if (ok) passed <<- passed + 1 else failed <<- failed + 1
  if (!ok) cat(paste0("FAIL ", problems, "\n"), sep = "")
}

for (tree in c("lib", "binding")) {
  line <- grep(sprintf("^%s/ +[a-z_]+( +[a-z_]+)*$", tree), readme, value = TRUE)
  order <- if (length(line) == 1) strsplit(trimws(sub("^[a-z]+/", "", line)), " +")[[1]] else character()
  folders <- basename(list.dirs(file.path(src, tree), recursive = FALSE))
  loose <- list.files(file.path(src, tree), pattern = "\\.(h|cpp)$")
  case(length(line) == 1 && setequal(order, folders) && !anyDuplicated(order) && !length(loose),
       c(if (length(line) != 1) sprintf("%s: src/README.md gives no single order for %s/", tree, tree),
         sprintf("%s: folder %s/ is not in src/README.md's order", tree, setdiff(folders, order)),
         sprintf("%s: src/README.md names %s/, which %s/ does not have", tree, setdiff(order, folders), tree),
         sprintf("%s: src/README.md names %s/ twice", tree, unique(order[duplicated(order)])),
         sprintf("%s: %s lies outside the folders", tree, loose)))
  for (folder in intersect(order, folders)) {
    at <- match(folder, order)
    problems <- character()
    for (file in list.files(file.path(src, tree, folder), pattern = "\\.(h|cpp)$", full.names = TRUE)) {
      included <- sub('^#include "([^"]+)".*', "\\1", grep('^#include "', readLines(file, warn = FALSE), value = TRUE))
      target <- sub(sprintf("^%s/([^/]+)/.*", tree), "\\1", grep(sprintf("^%s/[^/]+/", tree), included, value = TRUE))
      against <- !is.na(match(target, order)) & match(target, order) < at
      problems <- c(problems, sprintf("%s includes %s/%s/, which comes before %s/ in src/README.md's order",
                                      file, tree, target[against], folder))
    }
    case(!length(problems), problems)
  }
}
cat(sprintf("layout: %d passed, %d failed\n", passed, failed))
quit(status = if (failed) 1 else 0)
