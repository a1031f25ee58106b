#!/usr/bin/env bash
# Reproducer for the runtime's exit race that valgrind.supp suppresses: an R process loads a
# model, runs it and quits, under valgrind without our suppressions, RUNS times (default 15),
# with the runtime's telemetry turned on (MIVELA_TELEMETRY=on); then the same as users run it,
# with telemetry off. Counts the runs in which a thread of the runtime read a block that the
# exit handlers had already freed. The thread is the runtime's telemetry uploader, which
# CreateEnv starts unless ORT_DISABLE_TELEMETRY is set.
# Usage: bash tools/reliability/telemetry-exit-race.sh [RUNS]   (package installed)
set -uo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-15}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
script='library(mivela)
session <- RSession$from_path(system.file("extdata", "linear.onnx", package = "mivela"))
invisible(session$run(list(x = matrix(1, 1, 3))))'

for setting in "MIVELA_TELEMETRY=on" "as users run it"; do
  raced=0
  for i in $(seq "$runs"); do
    log="$dir/run.$i.log"
    if [ "$setting" = "as users run it" ]; then
      R -d "valgrind --num-callers=40 --log-file=$log" --vanilla --no-echo -e "$script" >/dev/null 2>&1
    else
      MIVELA_TELEMETRY=on R -d "valgrind --num-callers=40 --log-file=$log" --vanilla --no-echo -e "$script" >/dev/null 2>&1
    fi
    if grep -q 'Invalid read' "$log" && grep -q '__run_exit_handlers' "$log"; then raced=$((raced + 1)); fi
  done
  echo "$setting: a runtime thread read freed memory at exit in $raced of $runs runs"
done
