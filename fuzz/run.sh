#!/usr/bin/env bash
# Runs every fuzz target of a ZEBLIB_FUZZ=ON build for a number of seconds,
# several at a time, each on its own corpus (seeded by fuzz_make_seeds)
# with its dictionary.  Fails when any target reports anything: a crash, a
# sanitizer report, a leak, a timeout (10 s) or more than 2 GB of memory.
#
#   fuzz/run.sh BUILD_DIR SECONDS [JOBS] [TARGET...]
#
# Corpora are kept in BUILD_DIR/fuzz-corpus/<target>, findings go to
# BUILD_DIR/fuzz-findings/<target>/, logs to BUILD_DIR/fuzz-logs/<target>.log.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"
jobs="${3:-2}"
shift $(( $# >= 3 ? 3 : $# ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(zeb encrypted signed zbm zbd split_raw diskprint ewf codec)

dict_of() {
  case "$1" in
    zeb|encrypted|signed|zbm|zbd|codec) echo "$here/zeb.dict" ;;
    ewf) echo "$here/ewf.dict" ;;
    diskprint) echo "$here/diskprint.dict" ;;
  esac
}

corpus="$build/fuzz-corpus"
seeds="$build/fuzz-seeds"
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds" || { echo "fuzz: cannot make the seeds" >&2; exit 1; }
mkdir -p "$build/fuzz-logs" "$build/fuzz-findings"

run_one() {
  local t="$1" log="$build/fuzz-logs/$1.log" out="$build/fuzz-findings/$1"
  mkdir -p "$corpus/$t" "$out"
  cp -n "$seeds/$t"/* "$corpus/$t"/ 2>/dev/null
  local env=(UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  local extra=()
  if [ "$t" = ewf ]; then
    # libewf's own leak on damaged files; the reason is in the file.
    env+=(LSAN_OPTIONS=suppressions=$here/ewf.lsan.supp:print_suppressions=0)
    # libewf sizes the buffer of a chunk from the offsets in the file's
    # table and asks for gigabytes on a damaged one (a program using libewf
    # alone does the same); it touches no more of it than the file holds.
    # Only single requests beyond 64 GB count for this target; the memory
    # it really uses is still held to 2 GB.
    extra=(-malloc_limit_mb=65536)
  fi
  local dict=()
  [ -n "$(dict_of "$t")" ] && dict=(-dict="$(dict_of "$t")")
  env "${env[@]}" "$build/fuzz/fuzz_$t" "$corpus/$t" \
    "${dict[@]}" "${extra[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$out/" >"$log" 2>&1
  local rc=$?
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ $rc -eq 0 ]; then
    printf '%-10s ok      %8ss  execs %-10s cov %s\n' "$t" "$seconds" "${execs:-?}" "${cov:-?}"
  else
    printf '%-10s FOUND   exit %s, see %s (input in %s)\n' "$t" "$rc" "$log" "$out"
    grep -E '^==[0-9]+==ERROR|^SUMMARY|runtime error|ALARM|out-of-memory' "$log" | head -5
  fi
  return $rc
}

pids=()
failed=0
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || failed=1
  done
  run_one "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
if [ $failed -ne 0 ]; then
  echo "fuzz: findings (see $build/fuzz-findings)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, nothing found"
