#!/usr/bin/env bash
# Storage benchmark: builds a live database with a year of minute samples for 10 devices
# (about 5.3 million rows), runs each storage command on it through the dispatcher and the
# same query with the same output through the sqlite3 shell, and prints both times and
# their ratio. Measures only; nothing here passes or fails.
#
#   bench/db/run.sh [build-dir] [work-dir]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
work="${2:-$(mktemp -d /tmp/corvalt-db-bench.XXXXXX)}"
runs="${RUNS:-3}"
appends="${APPENDS:-300}"
# A zone with clock changes, so the repeated autumn hour is in the data.
export TZ="${TZ:-Europe/Berlin}"

cmake --build "$build" --target db_bench >/dev/null
bench="$build/bench/db/db_bench"
file="$work/collector.db"
mkdir -p "$work"

if [[ ! -s "$file" ]]; then
  echo "building $file ..." >&2
  "$bench" "$work" init
  sqlite3 "$file" <<'SQL'
DROP INDEX idx_tallo_samples_recorded;
DROP INDEX idx_tallo_samples_dev_time;
BEGIN;
WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < 525599),
     d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 9)
INSERT INTO tallo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at)
SELECT printf('bench-device-%02d', d.n), (m.i * 7 + d.n) % 53, (m.i % 1440) * 26 + d.n, 1,
       ((m.i * 7 + d.n) % 53) / 1.0,
       strftime('%Y-%m-%d %H:%M:%S', 1735686000 + m.i * 60, 'unixepoch', 'localtime')
FROM m, d ORDER BY m.i, d.n;
INSERT INTO tallo_device_profiles SELECT printf('bench-device-%02d', n), printf('Wheel %d', n),
       '2025-01-01 00:00:00' FROM (SELECT 0 AS n UNION ALL SELECT 3 UNION ALL SELECT 7);
COMMIT;
CREATE INDEX IF NOT EXISTS idx_tallo_samples_recorded ON tallo_device_samples(recorded_at);
CREATE INDEX IF NOT EXISTS idx_tallo_samples_dev_time ON tallo_device_samples(device_id, recorded_at);
SQL
fi
rows=$(sqlite3 "$file" "SELECT COUNT(*) FROM tallo_device_samples")

now_ms() { date +%s%3N; }

# Best wall time in ms of the sqlite3 shell running the script on stdin.
shell_best() {
  local script best=""
  script="$(cat)"
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(now_ms)
    sqlite3 "$file" <<<"$script" >/dev/null
    t1=$(now_ms)
    local t=$((t1 - t0))
    if [[ -z "$best" || $t -lt $best ]]; then best=$t; fi
  done
  echo "$best"
}

detail_sql="SELECT s.recorded_at, s.device_id, COALESCE(p.name, s.device_id), s.incremental, s.today_count, printf('%.2f', s.speed)
FROM tallo_device_samples s
LEFT JOIN tallo_device_profiles p ON p.device_id = s.device_id ORDER BY s.recorded_at ASC, s.device_id ASC, s.sample_id ASC;"
hourly_sql="SELECT substr(s.recorded_at, 1, 13) || ':00:00', s.device_id, COALESCE(p.name, s.device_id),
  SUM(s.incremental), MAX(s.today_count), printf('%.2f', CAST(SUM(s.incremental) AS REAL) / 60.0)
FROM tallo_device_samples s
LEFT JOIN tallo_device_profiles p ON p.device_id = s.device_id GROUP BY substr(s.recorded_at, 1, 13) || ':00:00', s.device_id ORDER BY substr(s.recorded_at, 1, 13) || ':00:00' ASC, s.device_id ASC;"

declare -A ours shell
for op in table chart detail hourly; do
  echo "running $op ..." >&2
  ours[$op]=$("$bench" "$work" "$op" "$runs" | cut -d' ' -f1)
done

shell[table]=$(shell_best <<SQL
.mode json
.output /dev/null
SELECT s.device_id, COALESCE(p.name, s.device_id), s.incremental, s.today_count, s.recorded_at, s.synced, s.speed FROM tallo_device_samples s LEFT JOIN tallo_device_profiles p ON p.device_id = s.device_id WHERE s.sample_id IN (SELECT MAX(sample_id) FROM tallo_device_samples GROUP BY device_id) AND s.device_id NOT IN (SELECT device_id FROM tallo_device_list_hidden) ORDER BY s.device_id ASC;
SQL
)
shell[chart]=$(shell_best <<SQL
.mode json
.output /dev/null
SELECT MIN(recorded_at) FROM tallo_device_samples;
SELECT device_id, name FROM tallo_device_profiles;
SELECT s.device_id, s.incremental, s.recorded_at, (julianday(s.recorded_at) - 2440587.5) * 86400000 AS capturedAtMs, substr(s.recorded_at, 1, 10) AS dateKey
           FROM tallo_device_samples s
           ORDER BY s.device_id ASC, s.recorded_at ASC, s.sample_id ASC;
SQL
)
shell[detail]=$(shell_best <<SQL
.headers on
.mode csv
.output $work/shell-detail.csv
$detail_sql
SQL
)
shell[hourly]=$(shell_best <<SQL
.headers on
.mode csv
.output $work/shell-hourly.csv
$hourly_sql
SQL
)

echo "running append ..." >&2
ours[append]=$("$bench" "$work" append "$appends" | cut -d' ' -f1)
append_script=""
for c in $(seq "$appends"); do
  append_script+="BEGIN DEFERRED;"
  for d in 0 1 2 3 4 5 6 7 8 9; do
    append_script+="INSERT INTO tallo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) VALUES ('bench-device-0$d', $((c % 50)), $((c * 10 + d)), 1, 12.5, '2026-01-01 00:00:00');"
  done
  append_script+="COMMIT;"$'\n'
done
t0=$(now_ms)
sqlite3 "$file" <<<"$append_script" >/dev/null
t1=$(now_ms)
shell[append]=$(awk -v t=$((t1 - t0)) -v n="$appends" 'BEGIN { printf "%.3f", t / n }')

echo
echo "rows: $rows   TZ: $TZ   runs: best of $runs (append: mean of $appends calls)"
printf '%-24s %12s %12s %8s\n' "command" "ours ms" "sqlite3 ms" "ratio"
for op in append table chart detail hourly; do
  case $op in
    append) label="append_device_samples" ;;
    table) label="get_device_table_rows" ;;
    chart) label="get_live_chart_series" ;;
    detail) label="export (detail)" ;;
    hourly) label="export (hourly)" ;;
  esac
  awk -v l="$label" -v o="${ours[$op]}" -v s="${shell[$op]}" \
    'BEGIN { printf "%-24s %12.1f %12.1f %8.2f\n", l, o, s, (s > 0 ? o / s : 0) }'
done
echo "(work dir: $work)"
