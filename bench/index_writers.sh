#!/usr/bin/env bash
# Long run of the concurrent index writers check (the unit test IndexWriters runs a short one): a `git add` /
# `git commit` loop of COUNT files (default 2000) beside ruvo-invoke staging and unstaging its own file, then checks
# that every external add survived and that `git fsck` is clean.
# Usage: bench/index_writers.sh build/tests/ruvo-invoke [COUNT]
set -u
invoke="$(realpath "$1")"; count="${2:-2000}"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" GIT_CONFIG_NOSYSTEM=1 RUVO_CONFIG_FILE="$tmp/none.env"
repo="$tmp/repo"; git init -q "$repo" && cd "$repo" || exit 1
git config user.name Bench; git config user.email bench@example.com
echo 0 > mine.txt; git add mine.txt; git commit -qm base

( i=0
  while [ $i -lt "$count" ]; do
    echo "external $i" > ext_$i.txt
    until git add ext_$i.txt 2>/dev/null; do :; done
    [ $((i % 10)) -eq 9 ] && until git commit -qm "external $i" 2>/dev/null; do :; done
    i=$((i+1))
  done ) &
loop=$!

start=$(date +%s.%N)
rounds=0
{ printf '{"cmd":"initialize_project","args":{"path":"%s"}}\n' "$repo"
  while kill -0 $loop 2>/dev/null; do
    for cmd in stage_files unstage_files stage_files; do
      printf '{"cmd":"%s","args":{"paths":["mine.txt"],"expectedRepo":"%s"}}\n' "$cmd" "$repo"
    done
    echo "round $rounds" > mine.tmp && mv mine.tmp mine.txt; rounds=$((rounds+1))
  done; } | "$invoke" > "$tmp/answers"
wait $loop
end=$(date +%s.%N)

lost=0
for i in $(seq 0 $((count - 1))); do git ls-files --error-unmatch ext_$i.txt >/dev/null 2>&1 || lost=$((lost+1)); done
errors=$(grep -c '"error"' "$tmp/answers")
echo "external adds: $count, lost: $lost; staging calls: $(wc -l < "$tmp/answers"), refused: $errors"
echo "seconds: $(echo "$end - $start" | bc)"
git fsck --no-progress >/dev/null 2>&1 && echo "fsck: clean" || echo "fsck: FAILED"
[ "$lost" -eq 0 ]
