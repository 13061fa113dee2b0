#!/usr/bin/env bash
# The source rules that docs/architecture.md states, checked over the tree (CTest: lint.source_rules).
#   source_rules.sh ROOT          check the tree at ROOT; each broken rule is printed with its lines, status 1
#   source_rules.sh --self-test   plant one breach of each rule in a scratch tree and expect every one to be found
set -u

check_tree() {
  local root=$1 failed=0 hits
  report() {  # report RULE HITS
    if [ -n "$2" ]; then
      printf 'Rule broken: %s\n%s\n\n' "$1" "$2"
      failed=1
    fi
  }
  cd "$root" || return 2

  # 1. The lower layers never include the top: no way back up from runtime/, platform/, git/ or files/.
  hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(app_state\.hpp|commands/|app/|desktop/)' \
           src/runtime src/platform src/git src/files 2>/dev/null)
  report "runtime/, platform/, git/ and files/ include nothing from app_state.hpp, commands/, app/ or desktop/" "$hits"

  # 2. Only src/git calls libgit2.
  hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<git2(\.h|/)' src 2>/dev/null | grep -v '^src/git/')
  report "only src/git includes libgit2" "$hits"

  # 3. Every libgit2 object is freed by its handle: no git_*_free outside src/git/handles.hpp.
  hits=$(grep -rnE '\bgit_[a-z0-9_]+_free[[:space:]]*\(' src 2>/dev/null | grep -v '^src/git/handles\.hpp:')
  report "no git_*_free call outside src/git/handles.hpp" "$hits"

  # 4. Every child process goes through platform/process.hpp, tests included.
  hits=$(grep -rnE '(^|[^A-Za-z0-9_.>])(::)?(fork|vfork|posix_spawnp?|popen|system)[[:space:]]*\(' src tests \
           --include='*.cpp' --include='*.hpp' 2>/dev/null | grep -v '^src/platform/process\.cpp:')
  report "no fork, posix_spawn, popen or system outside src/platform/process.cpp" "$hits"

  # 5. Engines take no command locks: the operation lock and the open lock are the command layer's.
  hits=$(grep -rnE '(operation_lock|open_lock\(\))' src 2>/dev/null \
           | grep -vE '^src/(commands/|app_state\.(hpp|cpp):|git/git_manager\.hpp:)')
  report "only src/commands takes the operation lock and the open lock" "$hits"

  # 6. Results are ruvo::Result (must-use): no plain std::expected type outside src/result.hpp.
  hits=$(grep -rnE '\bstd::expected[[:space:]]*<' src tests bench --include='*.cpp' --include='*.hpp' 2>/dev/null \
           | grep -v '^src/result\.hpp:')
  report "results are ruvo::Result: no std::expected<...> outside src/result.hpp" "$hits"

  return $failed
}

self_test() {
  local scratch
  scratch=$(mktemp -d) || exit 2
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch"/src/{runtime,platform,git,files,commands} "$scratch"/tests
  local -a breaches=(
    'src/runtime/a.hpp:#include "app_state.hpp"'
    'src/files/b.cpp:#include <git2.h>'
    'src/commands/c.cpp:  git_index_free(index);'
    'tests/d.cpp:  const pid_t child = ::fork();'
    'src/git/e.cpp:  std::lock_guard mutation(manager.open_lock());'
    'src/files/f.hpp:std::expected<int, std::string> parse(const std::string& text);'
  )
  local breach file line status=0
  for breach in "${breaches[@]}"; do
    file=${breach%%:*}
    line=${breach#*:}
    rm -rf "$scratch"/src/*/* "$scratch"/tests/*
    printf '%s\n' "$line" > "$scratch/$file"
    if (check_tree "$scratch" > /dev/null); then
      echo "not found: $breach"
      status=1
    fi
  done
  rm -rf "$scratch"/src/*/* "$scratch"/tests/*
  printf '#include "git/handles.hpp"\n' > "$scratch/src/files/clean.cpp"
  if ! (check_tree "$scratch" > /dev/null); then
    echo "a clean tree was refused"
    status=1
  fi
  exit $status
}

if [ "${1:-}" = "--self-test" ]; then self_test; fi
check_tree "${1:-.}"
