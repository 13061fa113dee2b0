#!/usr/bin/env bash
# Bisect and team metrics through the real dispatcher: a search over eight commits from start to reset, stepping
# with good and bad as the tested file says, then the team metrics of a small repository over 30 days.
. "$(dirname "$0")/lib/scenario.sh"
unset GIT_AUTHOR_DATE GIT_COMMITTER_DATE
git_identity "Una User" una@example.com

repo="$tmp/demo"
git init -q -b main "$repo"
g() { git -C "$repo" "$@"; }
for i in 0 1 2 3 4 5 6 7; do
  echo "$i" > "$repo/version.txt"; g add version.txt; g commit -q -m "version $i"
done
first=$(g rev-list --max-parents=0 HEAD)
culprit=$(g rev-parse HEAD~2)  # version 5 is the first bad one

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
args() { printf '{"expectedRepo":"%s"%s}' "$repo" "${1:+,$1}"; }

out=$(step bisect_status "$(args)")
check "no bisect at first" '[ "$out" = "{\"ok\":false}" ]'
out=$(step bisect_mark "$(args '"good":true')")
check "marking without a bisect is refused" '[ "$out" = "{\"error\":\"No bisect is in progress\"}" ]'

out=$(step bisect_start "$(args "\"badRef\":\" main \",\"goodRef\":\"$first\"")")
check "bisect_start answers git's report" 'case "$out" in "{\"ok\":\"Bisecting: "*) true;; *) false;; esac'
out=$(step bisect_status "$(args)")
check "a bisect is now in progress" '[ "$out" = "{\"ok\":true}" ]'
out=$(step bisect_start "$(args "\"badRef\":\"main\",\"goodRef\":\"$first\"")")
check "a second start names the operation in progress" \
  '[ "$out" = "{\"error\":\"Cannot start a bisect while Git operation Bisect is in progress. Finish or abort the operation first.\"}" ]'

steps=0
while ! printf '%s' "$out" | grep -q "is the first bad commit" && [ $steps -lt 8 ]; do
  steps=$((steps+1))
  if [ "$(cat "$repo/version.txt")" -lt 5 ]; then good=true; else good=false; fi
  out=$(step bisect_mark "$(args "\"good\":$good")")
done
check "git names the first bad commit within three marks" \
  '[ $steps -le 3 ] && printf "%s" "$out" | grep -q "$culprit is the first bad commit"'

out=$(step bisect_reset "$(args)")
check "bisect_reset answers git's standard output (empty)" '[ "$out" = "{\"ok\":\"\"}" ]'
check "HEAD is back on main at its tip" \
  '[ "$(g symbolic-ref HEAD)" = refs/heads/main ] && [ "$(g rev-parse HEAD)" = "$(g rev-parse main)" ]'
out=$(step bisect_status "$(args)")
check "no bisect after the reset" '[ "$out" = "{\"ok\":false}" ]'

# Team metrics: two recent authors and one outside the window.
metrics="$tmp/team"
git init -q -b main "$metrics"
m() { git -C "$metrics" "$@"; }
now=$(date +%s)
commit_as() {  # NAME EMAIL DAYS-AGO FILE LINES
  seq "$5" > "$metrics/$4"; m add "$4"
  GIT_AUTHOR_DATE="@$(( now - $3 * 86400 )) +0000" GIT_COMMITTER_DATE="@$(( now - $3 * 86400 )) +0000" \
    m commit -q -m "$4" --author="$1 <$2>"
}
commit_as "Old Timer" old@example.com 60 old.txt 5
commit_as "Ann Author" ann@example.com 6 a.txt 3
commit_as "Ann Author" ann@example.com 5 a.txt 4
commit_as "Bob Builder" bob@example.com 2 b.txt 6
repo="$metrics"
out=$(step get_team_metrics "$(args '"sinceDays":30')")
# A part of the answer, written back as compact JSON (floats keep their ".0").
field() { printf '%s' "$out" | python3 -c "import json,sys; r=json.load(sys.stdin)['ok']; print(json.dumps($1, separators=(',', ':')))"; }
check "two contributors, Ann first" \
  '[ "$(field "[[c[k] for k in (\"email\",\"name\",\"commit_count\",\"lines_added\",\"lines_removed\")] for c in r[\"contributors\"]]")" = "[[\"ann@example.com\",\"Ann Author\",2,4,0],[\"bob@example.com\",\"Bob Builder\",1,6,0]]" ]'
# Single precision throughout: 6/10 is 0.6f, and 0.6f times 100 is the float written as 60.000004.
check "participation in percent of the 10 changed lines" \
  '[ "$(field "[c[\"participation_pct\"] for c in r[\"contributors\"]]")" = "[40.0,60.000004]" ]'
check "three commits per week: six days count as one week" \
  '[ "$(field "r[\"code_velocity\"]")" = "{\"commits_per_week\":3.0,\"prs_per_week\":0.0,\"time_to_merge_hours\":0.0}" ]'
check "ownership and gaps" \
  '[ "$(field "[r[\"knowledge_distribution\"][k] for k in (\"bus_factor\",\"knowledge_gaps\")] + [sorted(r[\"knowledge_distribution\"][\"file_ownership\"].items())]")" = "[1,[\"a.txt\",\"b.txt\"],[[\"a.txt\",\"Ann Author\"],[\"b.txt\",\"Bob Builder\"]]]" ]'
check "the fixed fields are zero or empty" \
  '[ "$(field "[r[\"quality_trends\"]] + [[c[\"review_participation\"], c[\"code_quality\"]] for c in r[\"contributors\"]]")" = "[{\"complexity_trend\":[],\"test_coverage_trend\":[],\"bug_fix_rate\":0.0},[0.0,0.0],[0.0,0.0]]" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
