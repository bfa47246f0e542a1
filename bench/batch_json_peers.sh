#!/usr/bin/env bash
# Our batch JSON writer beside two peer writers on the same data: a
# serde_json program (Rust, typed, ryu) and a nlohmann-json program (C++,
# document then dump), each writing 200,000 entities in batches of 100, one
# string per batch. Builds the peers, runs the three in turn, pinned to one
# CPU, for several rounds (the first program rotates every round), prints
# medians and ranges, and checks our text against serde_json's byte for byte.
#
#   bench/batch_json_peers.sh PEERS [--rounds N] [--cpu N] [--ours PROGRAM] [--work DIR]
#
# PEERS is the peers' folder (with rust/ and cpp/); it is only read. The
# peers build offline: the Rust one from Debian's crate sources
# (librust-serde-json-dev, librust-serde-derive-dev) with a cargo and rustc
# of 1.66 or later, the C++ one with CMake and nlohmann-json3-dev. Defaults:
# 5 rounds, CPU 2, our program from the dev build
# (build/dev/bench/batch_json_bench), builds kept in build/json-peers.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
usage() { sed -n '9p' "$0" | sed 's/^# *//' >&2; exit 2; }

[ $# -ge 1 ] || usage
peers=$(cd "$1" && pwd)
shift
rounds=5
cpu=2
ours=$root/build/dev/bench/batch_json_bench
work=$root/build/json-peers
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --ours) ours=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ -d "$peers/rust" ] && [ -d "$peers/cpp" ] || { echo "no rust/ and cpp/ in $peers" >&2; exit 2; }
[ -x "$ours" ] || { echo "$ours is missing: cmake --build --preset dev --target batch_json_bench" >&2; exit 2; }
[ "$rounds" -ge 1 ] || usage
taskset -c "$cpu" true 2>/dev/null || { echo "cannot pin to CPU $cpu" >&2; exit 2; }

# Build copies: the peers' folder may be read-only, and cargo writes beside
# its manifest.
mkdir -p "$work"
rm -rf "$work/rust-src"
cp -r "$peers/rust" "$work/rust-src"
chmod -R u+w "$work/rust-src"
echo "building the serde_json peer" >&2
(cd "$work/rust-src" && cargo build --release --offline -q --target-dir "$work/rust-target")
echo "building the nlohmann-json peer" >&2
cmake -S "$peers/cpp" -B "$work/cpp-build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cpp-build" >/dev/null
serde=$work/rust-target/release/serde-bench
nlohmann=$work/cpp-build/nlohmann_bench

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Byte cross-check: every batch's text, one per line.
echo "cross-checking our text against serde_json's" >&2
"$ours" dump "$scratch/ours.jsonl"
"$serde" dump "$scratch/serde.jsonl"
if cmp -s "$scratch/ours.jsonl" "$scratch/serde.jsonl"; then
  text_bytes=$(($(stat -c %s "$scratch/ours.jsonl") - $(wc -l <"$scratch/ours.jsonl")))
  check="byte-identical to serde_json ($text_bytes bytes in $(wc -l <"$scratch/ours.jsonl") batches)"
else
  check="DIFFERENT from serde_json: $(cmp "$scratch/ours.jsonl" "$scratch/serde.jsonl" 2>&1 | head -1)"
  python3 "$peers/compare.py" "$scratch/serde.jsonl" "$scratch/ours.jsonl" >&2 || true
fi
rm -f "$scratch/ours.jsonl" "$scratch/serde.jsonl"

# Each program: generation, one untimed warm-up pass, one timed pass, and a
# line "RESULT <writer> secs=... bytes=...".
programs=("$ours" "$serde" "$nlohmann")
log=$scratch/results
for ((r = 0; r < rounds; ++r)); do
  for ((i = 0; i < 3; ++i)); do
    p=${programs[$(((r + i) % 3))]}
    line=$(taskset -c "$cpu" "$p" | grep '^RESULT ')
    echo "round $((r + 1)): $line" >&2
    echo "$r $line" >>"$log"
  done
done

awk -v rounds="$rounds" -v cpu="$cpu" -v check="$check" '
  function sort(a, n,   i, j, t) { for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
  function median(a, n) { sort(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  {
    r = $1; name = $3
    for (f = 4; f <= NF; ++f) { split($f, kv, "="); v[kv[1]] = kv[2] }
    secs[name, r] = v["secs"]; bytes[name] = v["bytes"]
  }
  END {
    split("vestoro serde_json nlohmann", names, " ")
    printf "batch JSON, 200,000 entities in batches of 100, %d rounds pinned to CPU %d; median [min, max]\n\n", rounds, cpu
    printf "| writer | bytes | seconds | MB/s | our speed over it, per round |\n|---|---|---|---|---|\n"
    for (k = 1; k <= 3; ++k) {
      w = names[k]
      for (r = 0; r < rounds; ++r) { s[r + 1] = secs[w, r]; m[r + 1] = bytes[w] / secs[w, r] / 1e6; q[r + 1] = secs[w, r] / secs["vestoro", r] }
      ms = median(s, rounds); lo = s[1]; hi = s[rounds]
      mm = median(m, rounds); mlo = m[1]; mhi = m[rounds]
      mq = median(q, rounds); qlo = q[1]; qhi = q[rounds]
      ratio = w == "vestoro" ? "" : sprintf("%.2fx [%.2f, %.2f]", mq, qlo, qhi)
      printf "| %s | %d | %.4f [%.4f, %.4f] | %.0f [%.0f, %.0f] | %s |\n", w, bytes[w], ms, lo, hi, mm, mlo, mhi, ratio
    }
    printf "\nour text: %s\n", check
  }' "$log"
