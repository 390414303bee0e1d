# Stages of a long script: each prints its name when it begins and its time when it ends, and the
# outermost script ends with a one-line summary of all of them (a failed stage is marked), so that
# a slow or failing stage shows at a glance. Nested scripts (scripts/windows-test inside
# scripts/test) add their stages to the outer summary through Q9_STAGE_LOG.
#   stage NAME    ends the running stage, begins NAME
#   stage_end     ends the running stage
# Source it once, near the top; it sets an EXIT trap that runs `stage_cleanup` (define that
# function for work of your own at exit).

q9_stage_owner=0
if [ -z "${Q9_STAGE_LOG:-}" ]; then
  Q9_STAGE_LOG=$(mktemp)
  export Q9_STAGE_LOG
  q9_stage_owner=1
fi
q9_stage_name=""
q9_stage_started=0
q9_run_started=$SECONDS

q9_duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

stage_end() {
  [ -n "$q9_stage_name" ] || return 0
  local took=$((SECONDS - q9_stage_started))
  echo "-- $q9_stage_name: $(q9_duration "$took")"
  printf '%s\t%s\t%s\n' "$q9_stage_name" "$took" "${1:-ok}" >>"$Q9_STAGE_LOG"
  q9_stage_name=""
}

stage() {
  stage_end
  q9_stage_name=$1
  q9_stage_started=$SECONDS
  echo "== $1"
}

q9_stages_exit() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then stage_end failed; else stage_end; fi
  if declare -F stage_cleanup >/dev/null; then stage_cleanup || true; fi
  if [ "$q9_stage_owner" = 1 ]; then
    local summary="" name took state
    while IFS=$'\t' read -r name took state; do
      summary+="${summary:+ · }$name $(q9_duration "$took")"
      [ "$state" = ok ] || summary+=" (${state})"
    done <"$Q9_STAGE_LOG"
    local verdict=passed
    [ "$rc" -eq 0 ] || verdict="FAILED (exit $rc)"
    echo "stages: $summary · total $(q9_duration $((SECONDS - q9_run_started))), $verdict"
    rm -f "$Q9_STAGE_LOG"
  fi
  return "$rc"
}
trap q9_stages_exit EXIT
