#!/usr/bin/env bash
# The source rules that docs/architecture.md states, checked over the tree (CTest: lint.source_rules).
#   source_rules.sh ROOT          check the tree at ROOT; each broken rule is printed with its lines, status 1
#   source_rules.sh --self-test   plant one breach of each rule in a scratch tree and expect every one to be found
set -u

# The layers of src/, lowest first: one line per layer; entries on one line never include each other. An entry is a
# folder ("git") or one unit named by its path without the extension ("base/json"): such a unit has its own place,
# and the rest of its folder keeps the folder's. docs/architecture.md ("Layers") describes the same order.
SOURCE_LAYERS='base/result
base/text
base/json
runtime log
platform
platform/config
git
files terminal fs_watcher mcp auth updates
hosting ai
app/app_state
commands
app
desktop'
# Inside src/git: the engine's base (the files at the top of the folder), then its areas, lowest first.
GIT_AREA_LAYERS='(base)
diff history
index
integrate
refs transfer
linked'

# The places where package.json and its lock file disagree with CMake's project(VERSION), in the current folder.
version_mismatches() {
  local cmake_version file
  cmake_version=$(sed -nE 's/^[[:space:]]*project\([^)]*VERSION[[:space:]]+([0-9][0-9A-Za-z.+-]*).*/\1/p' CMakeLists.txt \
                    2>/dev/null | head -n 1)
  for file in package.json package-lock.json; do
    [ -e "$file" ] || { echo "$file: missing"; continue; }
    awk -v want="$cmake_version" -v file="$file" '
      /^  "version": / || (root && /^      "version": /) {
        seen++
        value = $0; sub(/^[^:]*: *"/, "", value); sub(/".*$/, "", value)
        if (value != want) print file ":" FNR ": version " value " is not CMake'"'"'s " (want == "" ? "(none)" : want)
      }
      /^    "": \{/ { root = 1 } /^    },?$/ { root = 0 }
      END { if (!seen) print file ": no version" }' "$file"
  done
}

check_tree() {
  local root=$1 failed=0 hits
  report() {  # report RULE HITS
    if [ -n "$2" ]; then
      printf 'Rule broken: %s\n%s\n\n' "$1" "$2"
      failed=1
    fi
  }
  cd "$root" || return 2

  # 1. Layers point down: a file includes from its own unit or folder and from layers below its own, never from its
  #    own layer's other entries or from above; inside src/git the engine's base includes none of its areas, and an
  #    area only those below it. Every folder of src/ (or each of its files) has a place in the table.
  hits=$(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' src --include='*.cpp' --include='*.hpp' \
           2>/dev/null | awk -v layers="$SOURCE_LAYERS" -v git_layers="$GIT_AREA_LAYERS" '
    function table(text, into,    n, rows, i, names, j) {
      n = split(text, rows, "\n")
      for (i = 1; i <= n; i++) for (j = split(rows[i], names, " "); j > 0; j--) into[names[j]] = i
    }
    # The entry of a path under src/: the unit the table names ("base/json"), else its first component ("git").
    function unit(path) {
      sub(/\.(hpp|cpp)$/, "", path)
      if (path in rank) return path
      sub(/\/.*/, "", path)
      return path
    }
    function area(path) { return path ~ /^git\/[^\/]+\// ? (split(path, parts, "/") ? parts[2] : "") : "(base)" }
    BEGIN { table(layers, rank); table(git_layers, git_rank) }
    {
      file = $0; sub(/:.*/, "", file); sub(/^src\//, "", file)
      target = $0; sub(/^[^"]*"/, "", target); sub(/"$/, "", target)
      from = unit(file); to = unit(target)
      if (!(from in rank)) { print "src/" file ": " from " has no place in the layer table"; next }
      # Generated or outside headers are not ours to place.
      if (!(to in rank)) { if (system("test -e \"src/" target "\"") == 0) print $0 " (" to " has no place in the layer table)"; next }
      if (from != to) { if (rank[to] >= rank[from]) print $0 "  (" from " may not include " to ")"; next }
      if (from != "git") next
      a = area(file); b = area(target)
      if (!(a in git_rank) || !(b in git_rank)) { print $0 "  (git area without a place in the table)"; next }
      if (a != b && git_rank[b] >= git_rank[a]) print $0 "  (git " a " may not include git " b ")"
    }')
  report "layers point down (docs/architecture.md, Layers): nothing includes another entry of its own layer (a folder or a unit of the table) or a layer above" "$hits"

  # 2. Only src/git calls libgit2.
  hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<git2(\.h|/)' src 2>/dev/null | grep -v '^src/git/')
  report "only src/git includes libgit2" "$hits"

  # 3. Every libgit2 object is freed by its handle: no git_*_free outside the handles' own source.
  hits=$(grep -rnE '\bgit_[a-z0-9_]+_free[[:space:]]*\(' src 2>/dev/null | grep -v '^src/git/handles\.cpp:')
  report "no git_*_free call outside src/git/handles.cpp" "$hits"

  # 4. Every child process goes through platform/process.hpp, tests included.
  hits=$(grep -rnE '(^|[^A-Za-z0-9_.>])(::)?(fork|vfork|posix_spawnp?|popen|system)[[:space:]]*\(' src tests \
           --include='*.cpp' --include='*.hpp' 2>/dev/null | grep -v '^src/platform/process\.cpp:')
  report "no fork, posix_spawn, popen or system outside src/platform/process.cpp" "$hits"

  # 5. Engines take no command locks: the operation lock and the open lock are the command layer's.
  hits=$(grep -rnE '(operation_lock|open_lock\(\))' src 2>/dev/null \
           | grep -vE '^src/(commands/|app/app_state\.(hpp|cpp):|git/git_manager\.hpp:)')
  report "only src/commands takes the operation lock and the open lock" "$hits"

  # 6. Results are ruvo::Result (must-use): no plain std::expected type outside src/base/result.hpp.
  hits=$(grep -rnE '\bstd::expected[[:space:]]*<' src tests bench --include='*.cpp' --include='*.hpp' 2>/dev/null \
           | grep -v '^src/base/result\.hpp:')
  report "results are ruvo::Result: no std::expected<...> outside src/base/result.hpp" "$hits"

  # 7. Our code throws only where docs/architecture.md ("Errors") says (passing one on with "throw;" is no new
  #    exception); page_bridge.cpp holds the page's script.
  hits=$(grep -rnE '(^|[^A-Za-z0-9_])throw([[:space:]]+[^;[:space:]]|\()' src --include='*.cpp' --include='*.hpp' 2>/dev/null \
           | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//|//.*throw' \
           | grep -vE '^src/(commands/command\.hpp|app/cli\.cpp|updates/update_crypto\.cpp|platform/page_bridge\.cpp):')
  report "throw only in commands/command.hpp, app/cli.cpp and updates/update_crypto.cpp" "$hits"

  # 8. One version: package.json and its lock file (the top level and the root package) carry CMake's
  #    project(VERSION).
  report "package.json and package-lock.json carry CMake's project(VERSION)" "$(version_mismatches)"

  # 9. Namespaces follow folders: what a file of src/FOLDER/ declares is in ruvo::FOLDER (or below it), what a file of
  #    src/base/ declares in ruvo or ruvo::UNIT; another ruvo namespace is opened only to forward-declare its types.
  hits=$(find src -name '*.[ch]pp' 2>/dev/null | sort | xargs -r awk '
    # The declaration of a type without its body: "class GitManager;", "enum class Kind : int;".
    BEGIN {
      type_declaration = "[[:space:]]*(template[[:space:]]*<[^>]*>[[:space:]]*)?(class|struct|enum([[:space:]]+(class|struct))?)"
      type_declaration = type_declaration "[[:space:]]+[A-Za-z_][A-Za-z0-9_]*([[:space:]]*:[^;{]*)?;[[:space:]]*"
    }
    # A block that never closes holds the rest of the file.
    function report_block(closed) {
      if (open != "" && !(closed && forward)) print where "  (namespace " open " in src/" folder ")"
      open = ""
    }
    FNR == 1 {
      report_block()
      path = FILENAME; sub(/^src\//, "", path)
      folder = path; sub(/\/.*/, "", folder)
      stem = path; sub(/^.*\//, "", stem); sub(/\.(hpp|cpp)$/, "", stem)
    }
    # A block that is still open and holds only declarations of types so far.
    open != "" {
      line = $0
      sub(/\/\/.*/, "", line)
      if (line ~ /^[[:space:]]*}/) { report_block(1); next }
      if (line !~ "^(" type_declaration ")?[[:space:]]*$") forward = 0
    }
    /^[[:space:]]*namespace[[:space:]]+ruvo(::[A-Za-z_][A-Za-z0-9_:]*)?[[:space:]]*\{/ {
      name = $0; sub(/^[[:space:]]*namespace[[:space:]]+/, "", name); sub(/[[:space:]]*\{.*$/, "", name)
      if (name == "ruvo::" folder || index(name, "ruvo::" folder "::") == 1) next
      if (folder == "base" && (name == "ruvo" || name == "ruvo::" stem)) next
      where = FILENAME ":" FNR ": " $0
      open = name; forward = 1
      # One line: namespace ruvo::git { class GitManager; }
      rest = $0; sub(/^[^{]*\{/, "", rest)
      if (rest ~ /}/) {
        body = rest; sub(/}.*$/, "", body)
        if (body !~ "^[[:space:]]*(" type_declaration ")*$") forward = 0
        report_block(1)
      }
    }
    END { report_block() }')
  report "namespaces follow folders: ruvo::FOLDER in src/FOLDER/ (base: ruvo), others only to forward-declare" "$hits"

  # 10. An include names a project header by its path from src/, in quotes: never through "./" or "../" (the
  #     layer check reads "auth/../hosting/x.hpp" as auth's own), never in angle brackets, never through a macro, and
  #     always a .hpp; src/ holds its code in .cpp and .hpp files only, the ones the checks above read.
  local folders='' folder
  for folder in src/*/; do folder=${folder%/}; folders+=" ${folder#src/}"; done
  hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include' src --exclude='*.md' 2>/dev/null | awk -v folders="$folders" '
    BEGIN { split(folders, names, " "); for (i in names) project[names[i]] = 1 }
    {
      text = $0; sub(/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*/, "", text)
      if (text ~ /^"/) {
        path = text; sub(/^"/, "", path); sub(/".*$/, "", path)
        if (path ~ /(^|\/)\.\.?(\/|$)/ || path ~ /^\// || path ~ /\/\//) print $0 "  (name the header by its path from src/)"
        else if (path !~ /\.hpp$/) print $0 "  (a header of ours is a .hpp)"
      } else if (text ~ /^</) {
        path = text; sub(/^</, "", path); sub(/>.*$/, "", path); first = path; sub(/\/.*$/, "", first)
        if (path ~ /\// && first in project) print $0 "  (a header of ours is included in quotes)"
      } else print $0 "  (an include names its header, not a macro)"
    }'
    find src -type f -regextype posix-extended -regex '.*\.(h|hh|hxx|h\+\+|inl|ipp|tpp|tcc|c|cc|cxx|c\+\+|ixx)' \
      2>/dev/null | sed 's/$/:  (code under src\/ is in .cpp and .hpp files)/')
  report "includes name a header of ours as \"folder/unit.hpp\" from src/ (no ./ or ../, angle brackets or macro), and src/ holds .cpp and .hpp files only" "$hits"

  # 11. Nothing waits forever on a child: a child starts only in these files, each of which bounds every wait on it
  #     (docs/architecture.md, Rules, says how); a new one is added here and there with its bound.
  hits=$(grep -rnE '\b(spawn_process|run_process)[[:space:]]*\(' src --include='*.cpp' --include='*.hpp' 2>/dev/null \
           | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' \
           | grep -vE '^src/(platform/(process|terminal_launcher)|terminal/shell_runner|git/(git_runner|filter_drivers)|git/integrate/in_process_commit|git/transfer/credentials|mcp/stdio_transport)\.(cpp|hpp):')
  report "children start only where every wait on them is bounded (docs/architecture.md, Rules)" "$hits"

  #     And each wait on a child in those files (and any other that names a child) is given its bound: run_process its
  #     third argument, communicate its second, a child's wait its one, each a RunLimits declared in the file that is
  #     given a timeout or a stop. A wait with two arguments is a condition variable's. A child that may run as long
  #     as it likes is reaped by reap_in_background, a killed one by kill_and_reap.
  hits=$(grep -rlE '\b(spawn_process|run_process|ChildProcess)\b' src --include='*.cpp' --include='*.hpp' 2>/dev/null \
           | sed -E 'p; s/\.hpp$/.cpp/' | grep -vE '^src/platform/process\.(cpp|hpp)$' | sort -u \
           | while read -r file; do [ -e "$file" ] && echo "$file"; done | xargs -r awk '
    FNR == 1 { if (text != "") check(); text = ""; file = FILENAME; delete line_of }
    {
      line = $0
      sub(/\/\/.*/, "", line)
      line_of[length(text) + 1] = FNR
      text = text line "\n"
    }
    END { if (text != "") check() }
    function line_at(position,    p) { for (p = position; p > 0; p--) if (p in line_of) return line_of[p]; return 0 }
    # The text of a call from the "(" at `open` to its closing ")": its top-level arguments go to args[1..n].
    function arguments(open,    depth, i, c, n, piece) {
      depth = 0; n = 0; piece = ""; delete args
      for (i = open; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "(" || c == "{" || c == "[") { depth++; if (depth == 1) continue }
        if (c == ")" || c == "}" || c == "]") { depth--; if (depth == 0) break }
        if (depth == 1 && c == ",") { args[++n] = piece; piece = ""; continue }
        piece = piece c
      }
      gsub(/^[[:space:]]+|[[:space:]]+$/, "", piece)
      if (n > 0 || piece != "") args[++n] = piece
      for (i = 1; i <= n; i++) gsub(/^[[:space:]]+|[[:space:]]+$/, "", args[i])
      return n
    }
    function check(    rest, at, name, body, closing, n, want, offset, kind) {
      delete bounded
      # RunLimits NAME; then NAME.timeout = or NAME.stop =, or RunLimits NAME{ .timeout = ... }.
      rest = text; offset = 0
      while (match(rest, /RunLimits[[:space:]]+[A-Za-z_][A-Za-z0-9_]*/)) {
        name = substr(rest, RSTART, RLENGTH); sub(/^RunLimits[[:space:]]+/, "", name)
        body = substr(rest, RSTART + RLENGTH)
        if (body ~ /^[[:space:]]*\{/) {
          closing = index(body, "}")
          if (substr(body, 1, closing) ~ /\.(timeout|stop)[[:space:]]*=/) bounded[name] = 1
        }
        if (text ~ ("(^|[^A-Za-z0-9_])" name "\\.(timeout|stop)[[:space:]]*=[^=]")) bounded[name] = 1
        rest = body
      }
      rest = text; offset = 0
      while (match(rest, /(^|[^A-Za-z0-9_])(run_process|communicate|wait)[[:space:]]*\(/)) {
        kind = substr(rest, RSTART, RLENGTH); sub(/^[^A-Za-z_]/, "", kind); sub(/[[:space:]]*\($/, "", kind)
        at = offset + RSTART + RLENGTH - 1
        n = arguments(at)
        want = kind == "run_process" ? 3 : (kind == "communicate" ? 2 : 1)
        if (!(kind == "wait" && n >= 2)) {
          if (n < want) print file ":" line_at(at) ": " kind " without its RunLimits"
          else if (!(args[want] in bounded)) print file ":" line_at(at) ": " kind " given " args[want] ", not a RunLimits of this file with a timeout or a stop"
        }
        offset = at; rest = substr(text, at + 1)
      }
    }')
  report "every wait on a child is given RunLimits with a timeout or a stop (else kill_and_reap or reap_in_background)" "$hits"

  # 12. The repository's own index is written only through update_index: git_index_write is called where the index
  #     is the locked copy (locked_index.cpp itself, the hunk stager inside update_index) or the refresher's own file.
  hits=$(grep -rnE '\bgit_index_write[[:space:]]*\(' src --include='*.cpp' --include='*.hpp' 2>/dev/null \
           | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' \
           | grep -vE '^src/git/index/(locked_index|hunk_staging|index_refresh)\.cpp:')
  report "git_index_write only in git/index/locked_index.cpp, hunk_staging.cpp and index_refresh.cpp" "$hits"

  # 14. The backend and the unit tests are compiled a few files at a time (unity groups), where a using-directive at
  #     file scope reaches every later file of the group: such a file names what it uses, or opens the namespace
  #     inside a function.
  hits=$(grep -rnE '^using[[:space:]]+namespace[[:space:]]' src tests/unit --include='*.cpp' 2>/dev/null)
  report "no using namespace at file scope in src/ and tests/unit/ sources (they are compiled in unity groups)" "$hits"

  # 13. The documents count the page's classic scripts as the page loads them: each "N classic scripts" of
  #     docs/architecture.md and ui/README.md is the number of ui/app/ scripts ui/index.html loads.
  if [ -e ui/index.html ]; then
    local scripts
    scripts=$(grep -cE '<script[^>]* src="app/[^"]+\.js"' ui/index.html)
    hits=$(for file in docs/architecture.md ui/README.md; do
             [ -e "$file" ] && tr '\n' ' ' < "$file" | grep -oE '[0-9]+[[:space:]]+classic scripts' \
               | awk -v scripts="$scripts" -v file="$file" '$1 + 0 != scripts + 0 { print file ": " $0 " (ui/index.html loads " scripts ")" }'
           done)
    report "the documents count the classic scripts ui/index.html loads" "$hits"
  fi

  return $failed
}

# Where a planted file of an entry goes, and the header a planted include names: an entry with a slash is one unit.
unit_file() { if [[ $1 == */* ]]; then echo "src/$1.cpp"; else echo "src/$1/planted.cpp"; fi; }
unit_header() { if [[ $1 == */* ]]; then echo "$1.hpp"; else echo "$1/planted.hpp"; fi; }
area_file() { if [ "$1" = "(base)" ]; then echo "src/git/planted.cpp"; else echo "src/git/$1/planted.cpp"; fi; }
# The versions of a scratch tree, as CMAKE PACKAGE LOCK_TOP LOCK_ROOT in the shapes CMake and npm write.
plant_versions() {
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(planted VERSION %s LANGUAGES CXX)\n' "$1" > CMakeLists.txt
  printf '{\n  "name": "planted",\n  "version": "%s",\n  "private": true\n}\n' "$2" > package.json
  printf '{\n  "name": "planted",\n  "version": "%s",\n  "lockfileVersion": 3,\n  "packages": {\n    "": {\n      "name": "planted",\n      "version": "%s",\n      "devDependencies": {\n        "a": "1.0.0"\n      }\n    },\n    "node_modules/a": {\n      "version": "1.0.0"\n    }\n  }\n}\n' "$3" "$4" > package-lock.json
}

self_test() {
  local scratch
  scratch=$(mktemp -d) || exit 2
  trap 'rm -rf "$scratch"' EXIT
  local -a breaches=(
    'src/runtime/a.hpp:#include "app/app_state.hpp"'
    'src/base/result.hpp:#include "base/json.hpp"'
    'src/base/text.cpp:#include "base/json.hpp"'
    'src/base/o.hpp:#include "base/result.hpp"'
    'src/platform/process.cpp:#include "platform/config.hpp"'
    'src/app/app_state.cpp:#include "app/cli.hpp"'
    'src/files/b.cpp:#include <git2.h>'
    'src/commands/c.cpp:  git_index_free(index);'
    'src/git/handles.hpp:inline void free_handle(git_index* p) { git_index_free(p); }'
    'tests/d.cpp:  const pid_t child = ::fork();'
    'src/git/e.cpp:  std::lock_guard mutation(manager.open_lock());'
    'src/files/f.hpp:std::expected<int, std::string> parse(const std::string& text);'
    'src/auth/g.cpp:#include "updates/h.hpp"'
    'src/newfolder/i.cpp:#include "base/result.hpp"'
    'src/git/diff/j.cpp:#include "git/history/k.hpp"'
    'src/git/l.cpp:  if (rc < 0) throw std::runtime_error("failed");'
    'src/app/p.cpp:namespace ruvo::runtime {'
    'src/desktop/q.hpp:namespace ruvo::gtk_shell {'
    'src/git/diff/r.cpp:namespace ruvo::files {'
    'src/commands/s.cpp:namespace ruvo {'
    'src/platform/config.cpp:namespace ruvo::config {'
    'src/base/json.cpp:namespace ruvo::platform {'
    'src/runtime/t.hpp:namespace ruvo::log {'
    $'src/hosting/u.hpp:namespace ruvo::git {\nclass GitManager;\nint open_count();\n}'
    'src/mcp/v.hpp:namespace ruvo::auth { class AuthManager; int count(); }'
    'src/auth/w.cpp:using namespace std::chrono;'
    'tests/unit/x_test.cpp:using namespace std::chrono_literals;'
  )
  # Every unit including a unit of the layer above its own, and every git area one of the area above.
  local -a layers areas
  mapfile -t layers <<< "$SOURCE_LAYERS"
  mapfile -t areas <<< "$GIT_AREA_LAYERS"
  local i unit above
  for ((i = 0; i + 1 < ${#layers[@]}; i++)); do
    above=${layers[i + 1]%% *}
    for unit in ${layers[i]}; do breaches+=("$(unit_file "$unit"):#include \"$(unit_header "$above")\""); done
  done
  for ((i = 0; i + 1 < ${#areas[@]}; i++)); do
    above=${areas[i + 1]%% *}
    for unit in ${areas[i]}; do breaches+=("$(area_file "$unit"):#include \"git/$above/planted.hpp\""); done
  done

  # The breaches go into a few scratch trees rather than one tree each (a check starts dozens of processes): a tree
  # holds at most one breach per file, and each breach must be reported at its own file, which is a stricter test than
  # "the tree was refused".
  local breach file status=0 planted
  local -a pending=("${breaches[@]}") later
  local -A used
  while [ ${#pending[@]} -gt 0 ]; do
    rm -rf "$scratch/src" "$scratch/tests"
    mkdir -p "$scratch/tests"
    (cd "$scratch" && plant_versions 1.2.3 1.2.3 1.2.3 1.2.3)
    later=()
    planted=()
    used=()
    for breach in "${pending[@]}"; do
      file=${breach%%:*}
      if [ -n "${used[$file]:-}" ]; then later+=("$breach"); continue; fi
      used[$file]=1
      planted+=("$breach")
    done
    local -a folders=()
    for breach in "${planted[@]}"; do file=${breach%%:*}; folders+=("$scratch/${file%/*}"); done
    mkdir -p "${folders[@]}"
    for breach in "${planted[@]}"; do printf '%s\n' "${breach#*:}" > "$scratch/${breach%%:*}"; done
    local report
    report=$(check_tree "$scratch")
    for breach in "${planted[@]}"; do
      file=${breach%%:*}
      if [[ $'\n'$report != *$'\n'"$file:"* ]]; then
        echo "not found: $breach"
        status=1
      fi
    done
    pending=("${later[@]}")
  done
  # A version that is not CMake's, in each place npm keeps one, and a project() without one.
  local versions
  for versions in '1.2.3 1.2.4 1.2.3 1.2.3' '1.2.3 1.2.3 1.2.4 1.2.3' '1.2.3 1.2.3 1.2.3 1.2.4' '- 1.2.3 1.2.3 1.2.3'; do
    rm -rf "$scratch/src" "$scratch/tests"
    mkdir -p "$scratch/tests"
    # shellcheck disable=SC2086
    (cd "$scratch" && plant_versions $versions)
    if [ -z "$(cd "$scratch" && version_mismatches)" ]; then
      echo "not found: versions $versions (CMake, package.json, lock, lock root)"
      status=1
    fi
  done
  # Breaches that each have a file of their own, planted together in one tree: the report names each file. First the
  # includes the layer check cannot read and the files it does not read.
  local -a unread=(
    'src/files/w1.cpp:#include "../git/handles.hpp"'
    'src/auth/w2.cpp:#include "auth/../hosting/planted.hpp"'
    'src/app/w3.cpp:#include "./cli.hpp"'
    'src/mcp/w4.cpp:#  include "mcp//../commands/planted.hpp"'
    'src/runtime/w5.cpp:#include <app/app_state.hpp>'
    'src/git/diff/w6.cpp:#include <git/history/planted.hpp>'
    'src/platform/w7.cpp:#include RUVO_PLANTED_HEADER'
    'src/git/diff/w8.cpp:#include "git/diff/planted.inl"'
    'src/log/w9.h:int planted();'
    'src/git/diff/w10.inl:inline int planted() { return 0; }'
    'src/files/w11.cpp:  auto child = platform::spawn_process(options);'
    'src/git/refs/w12.cpp:  auto ran = platform::run_process(options, std::nullopt, {});'
    'src/git/refs/w13.cpp:  return check(git_index_write(index->get()));'
    'src/git/git_runner.cpp:  auto ran = platform::run_process(options, std::nullopt, {});'
    $'src/terminal/shell_runner.cpp:  auto child = platform::spawn_process(options);\n  platform::RunLimits limits;\n  limits.max_output = 10;\n  auto ran = child->communicate(\n      {}, limits);'
    $'src/mcp/stdio_transport.cpp:  platform::ChildProcess child = std::move(*child_);\n  auto waited = child.wait();'
    $'src/git/transfer/credentials.cpp:  auto output = platform::run_process(options,\n                                      *input);'
  )
  local -a folders=()
  for breach in "${unread[@]}"; do file=${breach%%:*}; folders+=("$scratch/${file%/*}"); done
  rm -rf "$scratch/src" "$scratch/tests"
  mkdir -p "$scratch/tests" "${folders[@]}"
  (cd "$scratch" && plant_versions 1.2.3 1.2.3 1.2.3 1.2.3)
  for breach in "${unread[@]}"; do printf '%s\n' "${breach#*:}" > "$scratch/${breach%%:*}"; done
  # And a count of the page's scripts that is not the page's, beside one that is.
  mkdir -p "$scratch/ui" "$scratch/docs"
  printf '<script src="app/helpers.js"></script>\n<script src="app/core.js"></script>\n' > "$scratch/ui/index.html"
  printf 'Inside the page the 3\nclassic scripts of ui/app/\n' > "$scratch/docs/architecture.md"
  printf '| `app/*.js` | 2 classic scripts |\n' > "$scratch/ui/README.md"
  local found
  found=$(check_tree "$scratch")
  for breach in "${unread[@]}"; do
    if [[ $found != *"${breach%%:*}"* ]]; then
      echo "not found: $breach"
      status=1
    fi
  done
  if [[ $found != *"docs/architecture.md: 3 classic scripts"* || $found == *ui/README.md* ]]; then
    echo "not found: docs/architecture.md counting 3 classic scripts of 2"
    status=1
  fi
  rm -rf "$scratch/ui" "$scratch/docs"
  local -a clean=(
    'src/files/clean.cpp:#include "git/handles.hpp"'
    'src/app/app_state.cpp:#include "app/app_state.hpp"'
    'src/app/cli.cpp:#include "app/app_state.hpp"'
    'src/base/json.cpp:#include "base/result.hpp"'
    'src/platform/config.cpp:#include "platform/file_io.hpp"'
    'src/desktop/shell.cpp:#include "app/mode.hpp"'
    'src/git/linked/a.cpp:#include "git/refs/b.hpp"'
    'src/git/index/c.cpp:#include "git/handles.hpp"'
    'src/hosting/d.cpp:#include "generated_table.hpp"'
    'src/git/m.cpp:  // resetting would throw away the new commits'
    'src/runtime/n.cpp:      throw;'
    'src/app/o.cpp:namespace ruvo::app {'
    'src/app/o.cpp:namespace {'
    'src/base/text.hpp:namespace ruvo::text {'
    'src/base/json.hpp:namespace ruvo {'
    'src/git/diff/p.cpp:namespace ruvo::git {'
    'src/runtime/q.hpp:namespace ruvo::runtime::detail {'
    'src/hosting/r.hpp:namespace ruvo::git {'
    'src/hosting/r.hpp:class GitManager;  // git/git_manager.hpp'
    'src/hosting/r.hpp:template <typename T> struct Shared;'
    'src/hosting/r.hpp:}'
    'src/hosting/r.hpp:namespace ruvo::hosting {'
    'src/commands/s.hpp:namespace ruvo::app { struct AppState; }'
    'src/git/t.cpp:#include <git2/sys/odb_backend.h>'
    'src/git/handles.cpp:void free_handle(git_index* p) { git_index_free(p); }'
    'src/files/u.cpp:#include <fmt/core.h>'
    'src/platform/v.cpp:#  include "platform/process.hpp"'
    'src/git/README.md:#include "../handles.hpp" is not how a file here names a header'
    'src/git/git_error.hpp://   return check(git_index_write(index));'
    'src/git/index/locked_index.cpp:  if (changed) changed = check(git_index_write(index->get()));'
    'src/mcp/stdio_transport.cpp:  auto child = platform::spawn_process(options);'
    'src/mcp/stdio_transport.cpp:  auto waited = child.kill_and_reap();'
    'src/git/filter_drivers.cpp:  platform::RunLimits run_limits;'
    'src/git/filter_drivers.cpp:  run_limits.timeout = limits.timeout;'
    'src/git/filter_drivers.cpp:  auto ran = platform::run_process(options, std::string_view(self->input), run_limits);'
    'src/git/git_runner.cpp:  runs.ended.wait(lock, [&] { return runs.running == 0; });'
    'src/git/git_runner.cpp:  const platform::RunLimits limits{.max_output = 10, .stop = runtime::shutdown_token()};'
    'src/git/git_runner.cpp:  auto child = platform::spawn_process(options);'
    'src/git/git_runner.cpp:  auto waited = child->wait(limits);  // wait() alone would have no bound'
    'src/auth/y.cpp:  using namespace std::chrono;'
    'tests/gtk/z_test.cpp:using namespace std::chrono_literals;'
  )
  rm -rf "$scratch/src" "$scratch/tests"
  mkdir -p "$scratch/tests"
  (cd "$scratch" && plant_versions 1.2.3 1.2.3 1.2.3 1.2.3)
  folders=()
  for breach in "${clean[@]}"; do file=${breach%%:*}; folders+=("$scratch/${file%/*}"); done
  mkdir -p "${folders[@]}"
  for breach in "${clean[@]}"; do printf '%s\n' "${breach#*:}" >> "$scratch/${breach%%:*}"; done
  if ! (check_tree "$scratch" > /dev/null); then
    echo "a clean tree was refused:"
    check_tree "$scratch"
    status=1
  fi
  exit $status
}

if [ "${1:-}" = "--self-test" ]; then self_test; fi
check_tree "${1:-.}"
