#!/usr/bin/env bash
# Runs the Windows tests under wine and ends with "windows: N passed, M failed":
#   run.sh <wine> <test program> <runtime folder> <fixtures folder> <scratch folder>
# First the test program with all its cases; then one case that only a start from outside
# Windows can set up: the program in a folder whose path is longer than MAX_PATH (wine does not
# start such a program from a Windows process), where the loader must still find its folder.
set -uo pipefail
wine=$1 program=$2 runtime=$3 fixtures=$4 scratch=$5

# Wine shows the Unix file system as drive Z:.
windows_path() { local path=${1//\//\\}; printf 'Z:%s' "$path"; }

log=$(mktemp)
trap 'rm -f "$log"' EXIT
(cd "$scratch" && "$wine" "$program" "$(windows_path "$(dirname "$program")")" "$(windows_path "$runtime")" \
   "$(windows_path "$fixtures")") | tee "$log"
rc=${PIPESTATUS[0]}
summary=$(grep -E '^program: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
passed=$(sed -E 's/^program: ([0-9]+) passed.*/\1/' <<<"$summary")
failed=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$summary")
if [ -z "$summary" ] || { [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; }; then
  echo "FAILED the test program did not finish (exit $rc)"
  passed=${passed:-0} failed=$((${failed:-0} + 1))
fi

name="the program's folder is found past MAX_PATH: a bare name is tried beside it"
folder="$scratch/long"
while [ "${#folder}" -le 300 ]; do folder="$folder/ünï-模型-𝄞-long-folder-name"; done
mkdir -p "$folder"
cp "$program" "$folder/"
echo "not a library" >"$folder/onnxruntime.dll"
expected="failed to load from \`$(windows_path "$folder")\\onnxruntime.dll\`: LoadLibraryExW failed"
got=$(cd "$scratch" && "$wine" "$folder/$(basename "$program")" --load onnxruntime.dll)
if [ "$got" = "$expected" ]; then
  echo "ok     $name"
  passed=$((passed + 1))
else
  echo "FAILED $name"
  echo "  got      [$got]"
  echo "  expected [$expected]"
  failed=$((failed + 1))
fi

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
