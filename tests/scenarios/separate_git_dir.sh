#!/usr/bin/env bash
# A work tree whose .git is a file naming its Git directory elsewhere (git clone --separate-git-dir), beside a git-only
# control of the same shape: opened from a sub-folder, status, staging, commit, a new branch, the branch list and a
# fetch all act on the Git directory the file names, with an absolute and with a relative path in the file. A .git
# file that git refuses (too large, not in its form) is refused with git's own sentence, and at once.
. "$(dirname "$0")/lib/scenario.sh"
git_identity U u@example.com

git init -q -b main "$tmp/seed"
echo one > "$tmp/seed/tracked.txt"
git -C "$tmp/seed" add tracked.txt
git -C "$tmp/seed" commit -q -m one
git clone -q --bare "$tmp/seed" "$tmp/server.git"

# The same steps on the control with git alone, and on the repository through the dispatcher.
prepare() {  # prepare WORKTREE STORE
  git clone -q --separate-git-dir="$2" "file://$tmp/server.git" "$1"
  mkdir -p "$1/sub"
  echo two > "$1/tracked.txt"
  echo new > "$1/sub/new.txt"
}
prepare "$tmp/control" "$tmp/control-store"
prepare "$tmp/repo" "$tmp/store"
# Later commits on the server, for the fetch.
git -C "$tmp/seed" commit -q --allow-empty -m two
git -C "$tmp/seed" push -q "$tmp/server.git" main
server_tip=$(git -C "$tmp/server.git" rev-parse main)

check "the control's .git is a file naming its store" '[ -f "$tmp/control/.git" ] && grep -q "^gitdir: $tmp/control-store" "$tmp/control/.git"'
git -C "$tmp/control/sub" status --porcelain > "$tmp/control-status"
git -C "$tmp/control" add tracked.txt sub/new.txt
git -C "$tmp/control" commit -q -m "from the control"
git -C "$tmp/control" branch topic
git -C "$tmp/control" fetch -q origin
check "git works on the control" '[ "$(git -C "$tmp/control" rev-parse origin/main)" = "$server_tip" ] &&
  [ "$(git -C "$tmp/control-store" rev-parse topic)" = "$(git -C "$tmp/control" rev-parse HEAD)" ]'

repo="$tmp/repo"
printf '%s\n' \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo/sub\"}}" \
  "{\"cmd\":\"get_status\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\"tracked.txt\",\"sub/new.txt\"],\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"commit\",\"args\":{\"message\":\"from the program\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"create_branch\",\"args\":{\"branchName\":\"topic\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"fetch\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"get_branches\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  | "$invoke" | grep -v '^{"event"' > "$tmp/out"
line() { sed -n "$1p" "$tmp/out"; }
check "the project opens at the work tree, not at the store's folder" \
  'line 1 | grep -q "\"path\":\"$repo\"" && line 1 | grep -q "\"git_branch\":\"main\""'
check "status lists what git lists" \
  '[ "$(line 2)" = "{\"ok\":[[\"sub/\",\"untracked\",\"file\"],[\"tracked.txt\",\"wt_modified\",\"file\"]]}" ] &&
   [ "$(cat "$tmp/control-status")" = "$(printf " M tracked.txt\n?? sub/\n")" ]'
check "staging, commit, branch and fetch answer" \
  '[ "$(line 3)" = "{\"ok\":null}" ] && line 4 | grep -q "^{\"ok\"" && line 5 | grep -q "^{\"ok\"" &&
   [ "$(line 6)" = "{\"ok\":null}" ]'
check "the commit went into the store, with both files" \
  '[ "$(git -C "$tmp/store" log -1 --format=%s main)" = "from the program" ] &&
   [ "$(git -C "$repo" ls-tree -r --name-only HEAD | tr "\n" " ")" = "sub/new.txt tracked.txt " ] &&
   [ -z "$(git -C "$repo" status --porcelain)" ]'
check "the branch and the fetched tip are in the store" \
  '[ "$(git -C "$tmp/store" rev-parse topic)" = "$(git -C "$tmp/store" rev-parse main)" ] &&
   [ "$(git -C "$tmp/store" rev-parse origin/main)" = "$server_tip" ]'
check "the branch list names them" 'line 7 | grep -q "\"name\":\"topic\"" && line 7 | grep -q "\"name\":\"origin/main\""'
check "nothing was written beside the store" '[ ! -e "$tmp/HEAD" ] && [ ! -e "$tmp/index" ]'

# A relative path in the file is read against the folder holding the file, as git reads it.
printf 'gitdir: ../store\n' > "$repo/.git"
git -C "$tmp/control" status --porcelain > /dev/null
printf 'gitdir: ../control-store\r\n' > "$tmp/control/.git"
check "git reads a relative path with a line end" '[ "$(git -C "$tmp/control" rev-parse --abbrev-ref HEAD)" = main ]'
echo three > "$repo/tracked.txt"
printf '%s\n' \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"get_status\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  | "$invoke" | grep -v '^{"event"' > "$tmp/out"
check "a relative path opens the same store" 'line 1 | grep -q "\"path\":\"$repo\"" && line 2 | grep -q "\[\"tracked.txt\",\"wt_modified\""'

# .git files git refuses: the same sentence, and a file of 2 GiB is never read.
refused() {  # refused CONTENT-WRITER EXPECTED-SENTENCE-START
  local answer
  answer=$(printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" | "$invoke" | grep -v '^{"event"')
  local said
  said=$(git -C "$repo" status 2>&1 | sed 's/^fatal: //')
  [ "$answer" = "{\"error\":\"$said\"}" ] && case "$said" in "$1"*) true ;; *) false ;; esac
}
printf 'gitdir: ../store\n' > "$repo/.git"; truncate -s 2G "$repo/.git"
check "a 2 GiB .git file is refused as git refuses it" 'refused "too large to be a .git file: "'
printf 'gitdir:../store\n' > "$repo/.git"
check "a file without git's prefix is refused" 'refused "invalid gitfile format: "'
printf 'gitdir: \n' > "$repo/.git"
check "a file without a path is refused" 'refused "no path in gitfile: "'
printf 'gitdir: ../nowhere\n' > "$repo/.git"
check "a file naming no repository is refused" 'refused "not a git repository: "'

# The link files libgit2 would read whole (git reads them whole too): a worktree registration's, and a linked
# worktree's own.
printf 'gitdir: %s\n' "$tmp/store" > "$repo/.git"
git -C "$repo" worktree add -q "$tmp/linked" -b side
truncate -s 2G "$tmp/store/worktrees/linked/gitdir"
printf '%s\n' \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"list_worktrees\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$tmp/linked\"}}" \
  | "$invoke" | grep -v '^{"event"' > "$tmp/out"
check "a 2 GiB worktree registration is refused, not read" \
  'line 2 | grep -q "too large to be a Git link file: .*worktrees/linked/gitdir"'
check "opening the linked worktree is refused the same way" \
  'line 3 | grep -q "too large to be a Git link file: .*worktrees/linked/gitdir"'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
