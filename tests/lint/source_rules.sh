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

# The rules, as one awk program over the files of a tree: each process costs tens of milliseconds on a busy machine,
# so the whole check reads every file once in one process. Arguments: the files to read (src/ all, tests/ and bench/
# their .cpp and .hpp); -v present: every path under src/ (files, folders, links), one a line; -v folders: the
# folders of src/. Each broken rule is printed with its lines, in the order below; the status is 1 if any was.
read -r -d '' RULES_AWK <<'AWK'
function table(text, into,    n, rows, i, names, j) {
  n = split(text, rows, "\n")
  for (i = 1; i <= n; i++) for (j = split(rows[i], names, " "); j > 0; j--) into[names[j]] = i
}
function hit(rule, text) { hits[rule, ++count[rule]] = text }
function report(rule, title,    i) {
  if (!count[rule]) return
  print "Rule broken: " title
  for (i = 1; i <= count[rule]; i++) print hits[rule, i]
  print ""
  failed = 1
}
BEGIN {
  table(layers, rank); table(git_layers, git_rank)
  n = split(present, paths, "\n")
  for (i = 1; i <= n; i++) exists[paths[i]] = 1
  split(folders, names, " "); for (i in names) project[names[i]] = 1
  # The declaration of a type without its body: "class GitManager;", "enum class Kind : int;".
  type_declaration = "[[:space:]]*(template[[:space:]]*<[^>]*>[[:space:]]*)?(class|struct|enum([[:space:]]+(class|struct))?)"
  type_declaration = type_declaration "[[:space:]]+[A-Za-z_][A-Za-z0-9_]*([[:space:]]*:[^;{]*)?;[[:space:]]*"
  # The sources CMake names one by one for a target it compiles in unity groups (the test and bench folders'
  # CMakeLists.txt; src/, tests/unit/ and tests/support/ are grouped whole).
  grouped_sources("tests"); grouped_sources("bench")
  # Files under src/ that are code, but not in .cpp and .hpp files: the checks read only those two.
  for (i = 1; i < ARGC; i++)
    if (ARGV[i] ~ /^src\// && ARGV[i] ~ /\.(h|hh|hxx|h\+\+|inl|ipp|tpp|tcc|c|cc|cxx|c\+\+|ixx)$/)
      other_code[++others] = ARGV[i] ":  (code under src/ is in .cpp and .hpp files)"
  # A link under src/ would let an include name another folder's header (or folder) by a path of its own.
  n = split(links, paths, "\n")
  for (i = 1; i <= n; i++) other_code[++others] = paths[i] ":  (a link: src/ holds files and folders only)"
}

FNR == 1 {
  end_of_file()
  file = FILENAME
  base = file; sub(/^.*\//, "", base)
  in_src = file ~ /^src\//
  code = base ~ /\.(cpp|hpp)$/
  # Rule 9's names: the path under src/, its folder and its stem.
  path = file; sub(/^src\//, "", path)
  folder = path; sub(/\/.*/, "", folder)
  stem = path; sub(/^.*\//, "", stem); sub(/\.(hpp|cpp)$/, "", stem)
  if (in_src && code) sources[++source_count] = file
  # Rule 14: what a using-directive at namespace scope would reach beyond its own file.
  unity_built = file ~ /^(src|tests\/unit|tests\/support)\// || file in grouped
  reaches_others = base ~ /\.hpp$/ || unity_built
}
{ where_line = file ":" FNR ":" $0 }

# 1. Layers point down: a file includes from its own unit or folder and from layers below its own, never from its
#    own layer's other entries or from above; inside src/git the engine's base includes none of its areas, and an
#    area only those below it. Every folder of src/ (or each of its files) has a place in the table.
in_src && code && match($0, /^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"/) {
  layer_include(file ":" FNR ":" substr($0, RSTART, RLENGTH))
}
# The entry of a path under src/: the unit the table names ("base/json"), else its first component ("git").
function unit(path) {
  sub(/\.(hpp|cpp)$/, "", path)
  if (path in rank) return path
  sub(/\/.*/, "", path)
  return path
}
function area(path) { return path ~ /^git\/[^\/]+\// ? (split(path, parts, "/") ? parts[2] : "") : "(base)" }
function layer_include(line,    from_file, target, from, to, a, b) {
  from_file = line; sub(/:.*/, "", from_file); sub(/^src\//, "", from_file)
  target = line; sub(/^[^"]*"/, "", target); sub(/"$/, "", target)
  from = unit(from_file); to = unit(target)
  if (!(from in rank)) { hit(1, "src/" from_file ": " from " has no place in the layer table"); return }
  # A folder of src/ missing from the table (an include from no folder of src/ is rule 10's).
  if (!(to in rank)) { if (("src/" target) in exists) hit(1, line " (" to " has no place in the layer table)"); return }
  if (from != to) { if (rank[to] >= rank[from]) hit(1, line "  (" from " may not include " to ")"); return }
  if (from != "git") return
  a = area(from_file); b = area(target)
  if (!(a in git_rank) || !(b in git_rank)) { hit(1, line "  (git area without a place in the table)"); return }
  if (a != b && git_rank[b] >= git_rank[a]) hit(1, line "  (git " a " may not include git " b ")")
}

# 2. Only src/git calls libgit2.
in_src && file !~ /^src\/git\// && /^[[:space:]]*#[[:space:]]*include[[:space:]]*<git2(\.h|\/)/ { hit(2, where_line) }

# 3. Every libgit2 object is freed by its handle: no git_*_free outside the handles' own source.
in_src && file != "src/git/handles.cpp" && /(^|[^A-Za-z0-9_])git_[a-z0-9_]+_free[[:space:]]*\(/ { hit(3, where_line) }

# 4. Every child process goes through platform/process.hpp, tests included (its keeper starts the command it keeps).
code && file ~ /^(src|tests)\// && file !~ /^src\/platform\/(process|keeper|keeper_main)\.cpp$/ &&
    /(^|[^A-Za-z0-9_.>])(::)?(fork|vfork|posix_spawnp?|popen|system)[[:space:]]*\(/ { hit(4, where_line) }

# 5. Engines take no command locks: the operation lock and the open lock are the command layer's.
in_src && file !~ /^src\/(commands\/|app\/app_state\.(hpp|cpp)$|git\/git_manager\.hpp$)/ &&
    /(operation_lock|open_lock\(\))/ { hit(5, where_line) }

# 6. Results are ruvo::Result (must-use): no plain std::expected type outside src/base/result.hpp.
code && file != "src/base/result.hpp" && /(^|[^A-Za-z0-9_])std::expected[[:space:]]*</ { hit(6, where_line) }

# 7. Our code throws only where docs/architecture.md ("Errors") says (passing one on with "throw;" is no new
#    exception); page_bridge.cpp holds the page's script.
in_src && code && /(^|[^A-Za-z0-9_])throw([[:space:]]+[^;[:space:]]|\()/ && !/^[[:space:]]*\/\// && !/\/\/.*throw/ &&
    file !~ /^src\/(commands\/command\.hpp|app\/cli\.cpp|updates\/update_crypto\.cpp|platform\/page_bridge\.cpp)$/ {
  hit(7, where_line)
}

# The code of a .cpp or .hpp read statement by statement, for the rules that need to know where a statement stands
# (9, 14 and 15): comments, literals and preprocessor lines are blanked, and a statement ends at ";", "{" or "}", so a
# name spelled "ruvo :: hosting" or a brace on the next line reads as any other. Each open brace is a namespace
# (`spaces` holds its whole name, "{anon}" for an unnamed one) or a block; `blocks` counts the blocks, so a statement
# with none open stands at namespace scope.
code { read_statements(without_comments($0)) }
function without_comments(line,    clean, token, at) {
  if (directive) { directive = line ~ /\\$/; return "" }
  if (in_raw) {
    at = index(line, ")" raw "\"")
    if (!at) return ""
    line = substr(line, at + length(raw) + 2); in_raw = 0
  } else if (in_comment) {
    at = index(line, "*/")
    if (!at) return ""
    line = substr(line, at + 2); in_comment = 0
  } else if (line ~ /^[[:space:]]*#/) { directive = line ~ /\\$/; return "" }
  clean = ""
  while (match(line, /\/\/|\/\*|R"[^("[:space:]\\]*\(|["']/)) {
    clean = clean substr(line, 1, RSTART - 1); token = substr(line, RSTART, RLENGTH); line = substr(line, RSTART + RLENGTH)
    if (token == "//") return clean
    if (token == "/*") {
      at = index(line, "*/")
      if (!at) { in_comment = 1; return clean }
      line = substr(line, at + 2); clean = clean " "
    } else if (token ~ /^R/) {
      token = substr(token, 3, length(token) - 3); at = index(line, ")" token "\"")
      if (!at) { raw = token; in_raw = 1; return clean }
      line = substr(line, at + length(token) + 2); clean = clean "\"\""
    } else if (token == "'" && clean ~ /[0-9]$/) clean = clean token  # a digit separator: 1'000
    else {
      if (token == "\"") at = match(line, /^([^"\\]|\\.)*"/); else at = match(line, /^([^'\\]|\\.)*'/)
      line = at ? substr(line, RLENGTH + 1) : ""
      clean = clean token token
    }
  }
  return clean line
}
function read_statements(text,    c) {
  while (match(text, /[{};]/)) {
    extend_statement(substr(text, 1, RSTART - 1))
    c = substr(text, RSTART, 1); text = substr(text, RSTART + 1)
    if (c == ";") end_statement(); else if (c == "{") open_scope(); else close_scope()
  }
  extend_statement(text " ")
}
function extend_statement(piece) {
  if (statement !~ /[^[:space:]]/ && piece ~ /[^[:space:]]/) statement_at = file ":" FNR ": " $0
  statement = statement piece
}
function end_statement() {
  if (!blocks) {
    if (guarded == depth && (statement ";") !~ ("^(" type_declaration ")$")) forward = 0
    if (reaches_others && statement ~ /^[[:space:]]*using[[:space:]]+namespace[[:space:]]/) hit(14, statement_at)
    function_at_namespace_scope()
  }
  statement = ""
}
# The name a namespace block's head gives ("namespace ruvo::git", "namespace ruvo :: hosting"; "{anon}" for an unnamed
# one), or "" for any other block.
function namespace_name(head) {
  gsub(/[[:space:]]*::[[:space:]]*/, "::", head)
  if (head !~ /^[[:space:]]*(inline[[:space:]]+)?namespace([[:space:]]+[A-Za-z_][A-Za-z0-9_:]*)?[[:space:]]*$/) return ""
  sub(/^[[:space:]]*(inline[[:space:]]+)?namespace[[:space:]]*/, "", head); sub(/[[:space:]]+$/, "", head)
  return head == "" ? "{anon}" : head
}
function open_scope(    name) {
  if (guarded && guarded == depth) forward = 0
  if (!blocks) name = namespace_name(statement)
  if (!blocks && name == "") function_at_namespace_scope()
  depth++
  if (name != "") {
    spaces[depth] = (depth > 1 ? spaces[depth - 1] "::" : "") name; kinds[depth] = "namespace"
    namespace_opened(spaces[depth])
  } else {
    spaces[depth] = spaces[depth - 1]; kinds[depth] = "block"; blocks++
  }
  statement = ""
}
function close_scope() {
  if (depth > 0) {
    if (guarded == depth) {
      if (statement ~ /[^[:space:]]/) forward = 0
      close_guarded()
    }
    if (kinds[depth] == "block") blocks--
    depth--
  }
  statement = ""
}
function end_of_file() {
  if (guarded) { forward = 0; close_guarded() }
  depth = 0; blocks = 0; statement = ""; in_raw = 0; in_comment = 0; directive = 0
}

# 9. Namespaces follow folders: what a file of src/FOLDER/ declares is in ruvo::FOLDER (or below it), what a file of
#    src/base/ declares in ruvo or ruvo::UNIT (or a helpers' namespace that is no folder's or unit's); another ruvo
#    namespace is opened only to forward-declare its types. A block that never closes holds the rest of the file.
function namespace_opened(name,    second) {
  if (!in_src || guarded || (name != "ruvo" && name !~ /^ruvo::/) || name ~ /\{anon\}$/) return
  if (name == "ruvo::" folder || index(name, "ruvo::" folder "::") == 1) return
  # In src/base: ruvo, its unit's own (ruvo::text) and helpers' (ruvo::detail), no folder's or other unit's.
  second = name; sub(/^ruvo(::)?/, "", second); sub(/::.*$/, "", second)
  if (folder == "base" && (second == "" || second == stem || !(second in project || ("base/" second) in rank))) return
  guarded = depth; forward = 1; guarded_at = statement_at "  (namespace " name " in src/" folder ")"
}
function close_guarded() {
  if (!forward) hit(9, guarded_at)
  guarded = 0
}

# 10. An include names a project header by its path from src/, in quotes: never through "./" or "../" (the layer
#     check reads "auth/../hosting/x.hpp" as auth's own), never in angle brackets, never through a macro, and always
#     a .hpp; src/ holds its code in .cpp and .hpp files only, the ones the checks above read, and no links. Every
#     quoted include starts with a folder of src/: the compiler looks beside the including file first, so
#     "linked/submodules.hpp" in src/git/ compiles, and the layer check would take it for no header of ours. For the
#     same reason no file beside the including one may take the name an include gives ("platform/x.hpp" in src/app/
#     would be src/app/platform/x.hpp if that were there).
in_src && base !~ /\.md$/ && /^[[:space:]]*#[[:space:]]*include/ {
  text = $0; sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*/, "", text)
  if (text ~ /^"/) {
    header = text; sub(/^"/, "", header); sub(/".*$/, "", header); first = header; sub(/\/.*$/, "", first)
    beside = file; sub(/\/[^\/]*$/, "", beside)
    if (header ~ /(^|\/)\.\.?(\/|$)/ || header ~ /^\// || header ~ /\/\//) hit(10, where_line "  (name the header by its path from src/)")
    else if (header !~ /\.hpp$/) hit(10, where_line "  (a header of ours is a .hpp)")
    else if (header !~ /\// || !(first in project)) hit(10, where_line "  (name the header by its path from src/, from one of its folders)")
    else if (beside != "src" && (beside "/" header) in exists) hit(10, where_line "  (" beside "/" header " would be included instead)")
  } else if (text ~ /^</) {
    header = text; sub(/^</, "", header); sub(/>.*$/, "", header); first = header; sub(/\/.*$/, "", first)
    if (header ~ /\// && first in project) hit(10, where_line "  (a header of ours is included in quotes)")
  } else hit(10, where_line "  (an include names its header, not a macro)")
}

# 11. Nothing waits forever on a child: a child starts only in these files, each of which bounds every wait on it
#     (docs/architecture.md, Rules, says how); a new one is added here and there with its bound.
in_src && code && /(^|[^A-Za-z0-9_])(spawn_process|run_process)[[:space:]]*\(/ && !/^[[:space:]]*\/\// &&
    file !~ /^src\/(platform\/(process|terminal_launcher)|terminal\/shell_runner|git\/(git_runner|filter_drivers)|git\/integrate\/in_process_commit|git\/transfer\/credentials|mcp\/stdio_transport)\.(cpp|hpp)$/ {
  hit(11, where_line)
}
#     And each wait on a child in those files (and any other that names a child) is given its bound: run_process its
#     third argument, communicate its second, a child's wait its one, each a RunLimits declared in the file that is
#     given a timeout or a stop. A wait with two arguments is a condition variable's. A child that may run as long
#     as it likes is reaped by reap_in_background, a killed one by kill_and_reap. Kept here: each source's lines
#     without their comments, read at the end.
in_src && code {
  line = $0
  sub(/\/\/.*/, "", line)
  lines[file, FNR] = line; line_count[file] = FNR
  if (/(^|[^A-Za-z0-9_])(spawn_process|run_process|ChildProcess)([^A-Za-z0-9_]|$)/) {
    names_child[file] = 1
    if (file ~ /\.hpp$/) { sibling = file; sub(/\.hpp$/, ".cpp", sibling); names_child[sibling] = 1 }
  }
}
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
function line_at(position,    p) { for (p = position; p > 0; p--) if (p in line_of) return line_of[p]; return 0 }
function check_waits(file,    i, rest, at, name, body, closing, n, want, offset, kind) {
  text = ""; delete line_of
  for (i = 1; i <= line_count[file]; i++) { line_of[length(text) + 1] = i; text = text lines[file, i] "\n" }
  delete bounded
  # RunLimits NAME; then NAME.timeout = or NAME.stop =, or RunLimits NAME{ .timeout = ... }.
  rest = text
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
      if (n < want) hit(11.5, file ":" line_at(at) ": " kind " without its RunLimits")
      else if (!(args[want] in bounded)) hit(11.5, file ":" line_at(at) ": " kind " given " args[want] ", not a RunLimits of this file with a timeout or a stop")
    }
    offset = at; rest = substr(text, at + 1)
  }
}

# 12. The repository's own index is written only through update_index: git_index_write is called where the index
#     is the locked copy (locked_index.cpp itself, the hunk stager inside update_index) or the refresher's own file.
in_src && code && /(^|[^A-Za-z0-9_])git_index_write[[:space:]]*\(/ && !/^[[:space:]]*\/\// &&
    file !~ /^src\/git\/index\/(locked_index|hunk_staging|index_refresh)\.cpp$/ { hit(12, where_line) }

# 14. The backend, the unit tests and their helpers, the desktop-window tests and the bench support library are
#     compiled a few files at a time (unity groups), where a using-directive at namespace scope reaches every later
#     file of the group, as one in a header reaches every file that includes it: such a file names what it uses, or
#     opens the namespace inside a function (checked in end_statement above). The sources CMake groups by name are
#     read from the CMakeLists.txt of their folder.
function grouped_sources(folder,    cmake, line, text, call, kind, n, words, i, target, unity, listed) {
  cmake = folder "/CMakeLists.txt"
  while ((getline line < cmake) > 0) if (line !~ /^[[:space:]]*#/) text = text " " line
  close(cmake)
  while (match(text, /(add_library|add_executable|ruvo_unity_build)[[:space:]]*\([^)]*\)/)) {
    call = substr(text, RSTART, RLENGTH); text = substr(text, RSTART + RLENGTH)
    kind = call; sub(/[[:space:]]*\(.*$/, "", kind)
    sub(/^[^(]*\([[:space:]]*/, "", call); sub(/[[:space:]]*\)$/, "", call)
    n = split(call, words, /[[:space:]]+/)
    target = words[1]
    if (kind == "ruvo_unity_build") { unity[target] = 1; continue }
    for (i = 2; i <= n; i++) if (words[i] ~ /\.cpp$/ && words[i] !~ /\$/) listed[target] = listed[target] " " folder "/" words[i]
  }
  for (target in listed) if (target in unity) {
    n = split(listed[target], words, " ")
    for (i = 1; i <= n; i++) grouped[words[i]] = 1
  }
}

# 15. In a unity group a file-local function hides, from every later file of the group, the function of the same name
#     that a header of its namespace (or of one around it) declares: git::refuse called inside another file's
#     unnamed namespace would reach a file-local refuse. So a function of an unnamed namespace, a static one, or a
#     lambda held in a variable of this file's alone, in a file compiled in unity groups (src/, tests/unit/,
#     tests/support/ and the sources CMake groups by name) or in any header (it is copied into every file that
#     includes it), takes a name no header declares at namespace scope. Each statement at namespace scope is read as a
#     head (head_name); the names are collected here and compared at the end.
function function_at_namespace_scope(    name, where, space, header, local) {
  header = base ~ /\.hpp$/
  if (!header && !unity_built) return
  name = head_name(statement)
  if (name == "") return
  where = statement_at; sub(/: .*$/, "", where)
  if (head_kind == "lambda") local = head_prefix ~ /(^|[^A-Za-z0-9_])(static|const|constexpr)([^A-Za-z0-9_]|$)/ &&
                                      head_prefix !~ /(^|[^A-Za-z0-9_])(inline|extern)([^A-Za-z0-9_]|$)/
  else local = head_prefix ~ /(^|[^A-Za-z0-9_])static([^A-Za-z0-9_]|$)/
  if (spaces[depth] ~ /\{anon\}/) local = 1
  if (!local) { if (header) declared[spaces[depth], name] = where; return }
  space = spaces[depth]; gsub(/::\{anon\}|\{anon\}(::)?/, "", space)
  file_local[++file_locals] = where SUBSEP space SUBSEP name
}
# The end of the group that opens at `at` ("(", "<" or "["), its brackets counted, or 0 if it does not close.
function group_end(text, at,    opening, closing, c, level, i) {
  opening = substr(text, at, 1); closing = opening == "(" ? ")" : (opening == "<" ? ">" : "]")
  level = 0
  for (i = at; i <= length(text); i++) {
    c = substr(text, i, 1)
    if (c == "(" && opening != "(") { i = group_end(text, i); if (!i) return 0; continue }
    if (c == opening) level++
    else if (c == closing && --level == 0) return i
  }
  return 0
}
# The name a head at namespace scope gives to a function ("template <typename T, typename = std::enable_if_t<...>>
# static decltype(auto) first(T t)" gives first) or to a lambda held in a variable ("const auto first = [](...)"), with
# head_kind "function" or "lambda" and head_prefix the text before the name; "" for any other statement (a variable, a
# type, a using, a macro's call such as TEST(Suite, Case), an operator, a name qualified by its class or namespace,
# which is declared elsewhere). Literals and comments are already blanked.
function head_name(head,    i, n, c, word, last, typed, qualified, at, first) {
  head_kind = ""; head_prefix = ""
  # Attributes and template heads (their parameters may hold defaults, nested templates and parentheses), and a
  # requires clause after them.
  for (;;) {
    sub(/^[[:space:]]+/, "", head)
    if (head ~ /^\[\[/) { at = group_end(head, 1); if (!at) return ""; head = substr(head, at + 1); continue }
    if (match(head, /^template[[:space:]]*</)) {
      at = group_end(head, RLENGTH); if (!at) return ""; head = substr(head, at + 1); continue
    }
    if (match(head, /^requires[^A-Za-z0-9_]/)) { head = substr(head, 9); head = without_constraint(head); continue }
    break
  }
  first = head; sub(/[^A-Za-z0-9_].*$/, "", first)
  if (first ~ /^(using|typedef|friend|namespace|class|struct|enum|union|static_assert|extern|return|new|delete|template|concept|asm)$/) return ""
  n = length(head); last = ""; typed = 0
  for (i = 1; i <= n; i++) {
    c = substr(head, i, 1)
    if (c ~ /[A-Za-z_]/) {
      match(substr(head, i), /^[A-Za-z_][A-Za-z0-9_]*/); word = substr(head, i, RLENGTH)
      if (word == "operator") return ""
      if (last != "") typed = 1
      qualified = substr(head, 1, i - 1) ~ /::[[:space:]]*$/
      last = word; at = i; i += RLENGTH - 1
      continue
    }
    if (c == "<") { if (last == "") return ""; i = group_end(head, i); if (!i) return ""; continue }
    if (c == "[") { i = group_end(head, i); if (!i) return ""; continue }
    if (c == "(") {
      # A type that holds parentheses: decltype(auto), decltype(x.size()), an attribute.
      if (last ~ /^(decltype|typeof|__typeof__|__attribute__|alignas|sizeof|alignof|noexcept)$/) {
        i = group_end(head, i); if (!i) return ""; last = ""; typed = 1; continue
      }
      # A declarator in parentheses: "int (*pick(int))(long)" declares pick.
      if (substr(head, i + 1) ~ /^[[:space:]]*[*&]/) { if (last != "") typed = 1; last = ""; continue }
      if (last == "" || !typed || qualified) return ""
      head_kind = "function"; head_prefix = substr(head, 1, at - 1)
      return last
    }
    if (c == "=") {
      if (last == "" || !typed || qualified || substr(head, i + 1) !~ /^[[:space:]]*\[/) return ""
      head_kind = "lambda"; head_prefix = substr(head, 1, at - 1)
      return last
    }
    if (c == ":" && substr(head, i + 1, 1) == ":") { i++; continue }
    if (c ~ /[*&[:space:],]/) { if (c !~ /[[:space:]]/ && last != "") typed = 1; continue }
    return ""
  }
  return ""
}
# The head after a requires clause's constraint: "(expression)" or names (with template arguments) joined by && or ||.
function without_constraint(head,    at) {
  for (;;) {
    sub(/^[[:space:]]+/, "", head)
    if (head ~ /^\(/) { at = group_end(head, 1); if (!at) return ""; head = substr(head, at + 1) }
    else {
      if (!match(head, /^[A-Za-z_:][A-Za-z0-9_:]*[[:space:]]*/)) return head
      head = substr(head, RLENGTH + 1)
      if (head ~ /^</) { at = group_end(head, 1); if (!at) return ""; head = substr(head, at + 1) }
    }
    if (!match(head, /^[[:space:]]*(&&|\|\|)/)) return head
    head = substr(head, RLENGTH + 1)
  }
}
function shadowed_names(    i, parts, space, name) {
  for (i = 1; i <= file_locals; i++) {
    split(file_local[i], parts, SUBSEP); space = parts[2]; name = parts[3]
    for (;;) {
      if ((space, name) in declared) {
        hit(15, parts[1] ": " name " hides " space "::" name " of " declared[space, name])
        break
      }
      if (space !~ /::/) break
      sub(/::[^:]*$/, "", space)
    }
  }
}

# 8. One version: package.json and its lock file (the top level and the root package) carry CMake's
#    project(VERSION).
function version_mismatches(    line, cmake_version, files, f, found, number, seen, root, value) {
  cmake_version = ""
  while ((getline line < "CMakeLists.txt") > 0)
    if (match(line, /^[[:space:]]*project\([^)]*VERSION[[:space:]]+[0-9][0-9A-Za-z.+-]*/)) {
      cmake_version = substr(line, RSTART, RLENGTH); sub(/^.*VERSION[[:space:]]+/, "", cmake_version)
      break
    }
  close("CMakeLists.txt")
  split("package.json package-lock.json", files, " ")
  for (f = 1; f <= 2; f++) {
    number = 0; seen = 0; root = 0
    while ((found = (getline line < files[f])) > 0) {
      number++
      if (line ~ /^  "version": / || (root && line ~ /^      "version": /)) {
        seen++
        value = line; sub(/^[^:]*: *"/, "", value); sub(/".*$/, "", value)
        if (value != cmake_version)
          hit(8, files[f] ":" number ": version " value " is not CMake's " (cmake_version == "" ? "(none)" : cmake_version))
      }
      if (line ~ /^    "": \{/) root = 1
      if (line ~ /^    },?$/) root = 0
    }
    close(files[f])
    if (found < 0 && number == 0) hit(8, files[f] ": missing")
    else if (!seen) hit(8, files[f] ": no version")
  }
}

# 13. The documents count the page's classic scripts as the page loads them: each "N classic scripts" of
#     docs/architecture.md and ui/README.md is the number of ui/app/ scripts ui/index.html loads.
function script_counts(    line, found, scripts, files, f, joined, rest, said) {
  scripts = 0
  while ((found = (getline line < "ui/index.html")) > 0) if (line ~ /<script[^>]* src="app\/[^"]+\.js"/) scripts++
  close("ui/index.html")
  if (found < 0 && scripts == 0) return 0
  split("docs/architecture.md ui/README.md", files, " ")
  for (f = 1; f <= 2; f++) {
    joined = ""
    while ((getline line < files[f]) > 0) joined = joined line " "
    close(files[f])
    rest = joined
    while (match(rest, /[0-9]+[[:space:]]+classic scripts/)) {
      said = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
      if (said + 0 != scripts + 0) hit(13, files[f] ": " said " (ui/index.html loads " scripts ")")
    }
  }
  return 1
}

# 16. Every scenario starts from the shared library (docs/architecture.md, "Tests" says what it gives): its own copy of
#     the start would miss what the library adds later.
function scenario_starts(    n, names, i, line, found) {
  n = split(scenarios, names, "\n")
  for (i = 1; i <= n; i++) {
    found = 0
    while ((getline line < names[i]) > 0) if (line ~ /^\. "\$\(dirname "\$0"\)\/lib\/scenario\.sh"/) { found = 1; break }
    close(names[i])
    if (!found) hit(16, names[i] ":  (no . \"$(dirname \"$0\")/lib/scenario.sh\")")
  }
}

END {
  end_of_file()
  scenario_starts()
  shadowed_names()
  for (i = 1; i <= others; i++) hit(10, other_code[i])
  version_mismatches()
  # The sources that name a child, and the .cpp of each such header, in order.
  for (i = 1; i <= source_count; i++) {
    f = sources[i]
    if (!(f in names_child) || f ~ /^src\/platform\/process\.(cpp|hpp)$/) continue
    for (j = waits_count++; j > 0 && waits[j] > f; j--) waits[j + 1] = waits[j]
    waits[j + 1] = f
  }
  for (i = 1; i <= waits_count; i++) check_waits(waits[i])
  has_page = script_counts()

  report(1, "layers point down (docs/architecture.md, Layers): nothing includes another entry of its own layer (a folder or a unit of the table) or a layer above")
  report(2, "only src/git includes libgit2")
  report(3, "no git_*_free call outside src/git/handles.cpp")
  report(4, "no fork, posix_spawn, popen or system outside src/platform/process.cpp and the keeper's keeper.cpp and keeper_main.cpp")
  report(5, "only src/commands takes the operation lock and the open lock")
  report(6, "results are ruvo::Result: no std::expected<...> outside src/base/result.hpp")
  report(7, "throw only in commands/command.hpp, app/cli.cpp and updates/update_crypto.cpp")
  report(8, "package.json and package-lock.json carry CMake's project(VERSION)")
  report(9, "namespaces follow folders: ruvo::FOLDER in src/FOLDER/ (base: ruvo), others only to forward-declare")
  report(10, "includes name a header of ours as \"folder/unit.hpp\" from src/ (no ./ or ../, angle brackets or macro), and src/ holds .cpp and .hpp files only, no links")
  report(11, "children start only where every wait on them is bounded (docs/architecture.md, Rules)")
  report(11.5, "every wait on a child is given RunLimits with a timeout or a stop (else kill_and_reap or reap_in_background)")
  report(12, "git_index_write only in git/index/locked_index.cpp, hunk_staging.cpp and index_refresh.cpp")
  report(14, "no using namespace at namespace scope in a header or a source compiled in unity groups (src/, tests/unit/, tests/support/, and the sources CMake groups by name)")
  report(15, "a file-local function (or lambda variable) of a grouped file or a header takes no name a header declares in its namespace (unity groups would hide that one)")
  report(16, "every scenario sources tests/scenarios/lib/scenario.sh")
  if (has_page) report(13, "the documents count the classic scripts ui/index.html loads")
  exit failed
}
AWK

check_tree() {
  local root=$1
  cd "$root" || return 2
  # The files the rules read, listed by the shell itself (no process): src/ whole (but links), tests/ and bench/
  # their .cpp and .hpp files; and everything under src/, for the includes that name a file outside the table; and
  # the scenarios, for their first lines.
  local -a files=() present=() links=() scenarios=()
  local path folders='' folder IFS=$'\n'
  shopt -s globstar nullglob dotglob
  for path in src/**; do
    present+=("$path")
    if [[ -L $path ]]; then links+=("$path"); elif [[ -f $path ]]; then files+=("$path"); fi
  done
  for path in tests/**/*.[ch]pp bench/**/*.[ch]pp; do [[ -f $path && ! -L $path ]] && files+=("$path"); done
  scenarios=(tests/scenarios/*.sh)
  shopt -u dotglob
  for folder in src/*/; do folder=${folder%/}; folders+=" ${folder#src/}"; done
  shopt -u globstar nullglob
  # awk with no file reads its input: give it none.
  awk -v layers="$SOURCE_LAYERS" -v git_layers="$GIT_AREA_LAYERS" -v present="${present[*]}" -v folders="$folders" \
    -v links="${links[*]}" -v scenarios="${scenarios[*]}" \
    "$RULES_AWK" "${files[@]}" < /dev/null
}

# Where a planted file of an entry goes, and the header a planted include names: an entry with a slash is one unit.
# Each sets REPLY rather than printing it (a command substitution is a process).
unit_file() { if [[ $1 == */* ]]; then REPLY="src/$1.cpp"; else REPLY="src/$1/planted.cpp"; fi; }
unit_header() { if [[ $1 == */* ]]; then REPLY="$1.hpp"; else REPLY="$1/planted.hpp"; fi; }
area_file() { if [ "$1" = "(base)" ]; then REPLY="src/git/planted.cpp"; else REPLY="src/git/$1/planted.cpp"; fi; }
# The versions of the scratch tree DIR, as DIR CMAKE PACKAGE LOCK_TOP LOCK_ROOT in the shapes CMake and npm write.
plant_versions() {
  local dir=$1
  shift
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(planted VERSION %s LANGUAGES CXX)\n' "$1" > "$dir/CMakeLists.txt"
  printf '{\n  "name": "planted",\n  "version": "%s",\n  "private": true\n}\n' "$2" > "$dir/package.json"
  printf '{\n  "name": "planted",\n  "version": "%s",\n  "lockfileVersion": 3,\n  "packages": {\n    "": {\n      "name": "planted",\n      "version": "%s",\n      "devDependencies": {\n        "a": "1.0.0"\n      }\n    },\n    "node_modules/a": {\n      "version": "1.0.0"\n    }\n  }\n}\n' "$3" "$4" > "$dir/package-lock.json"
}

# The targets of the scratch tree DIR that CMake compiles in unity groups, named file by file as the test and bench
# folders name theirs.
plant_groups() {
  printf 'add_executable(planted_window_tests gtk/z_test.cpp gtk/planted_view.cpp)\nruvo_unity_build(planted_window_tests ${CMAKE_CURRENT_SOURCE_DIR})\nadd_executable(planted-tool tools/t.cpp)\n' > "$1/tests/CMakeLists.txt"
  printf '# add_library(commented_out STATIC x_bench.cpp)\nadd_library(planted_bench_support STATIC\n  bench_planted.cpp)\nruvo_unity_build(planted_bench_support ${CMAKE_CURRENT_SOURCE_DIR})\nadd_executable(ruvo-bench-x EXCLUDE_FROM_ALL x_bench.cpp)\n' > "$1/bench/CMakeLists.txt"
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
    'tests/support/x_peer.cpp:using namespace std::chrono_literals;'
    'src/auth/x1.hpp:namespace ruvo :: hosting { int count(); }'
    $'src/auth/x2.hpp:namespace ruvo::hosting\n{\nclass Cache;\nint count();\n}'
    $'src/auth/x3.cpp:namespace ruvo {\nnamespace hosting {\nint count() { return 0; }\n}\n}'
    $'src/auth/x4.hpp:namespace ruvo::hosting {\nclass Cache;\n'
    'src/git/x5.hpp:using namespace std::chrono;'
    $'src/auth/x6.hpp:namespace ruvo::auth {\n  using namespace std::chrono;\n}'
    $'src/auth/x7.cpp:namespace ruvo::auth {\nnamespace {\nusing\n  namespace std::chrono;\n}\n}'
    'tests/support/x8.hpp:using namespace std::chrono_literals;'
    'tests/gtk/z_test.cpp:using namespace std::chrono_literals;'
    'bench/bench_planted.cpp:using namespace ruvo;'
    'bench/x9.hpp:using namespace ruvo;'
    $'src/base/json.hpp:namespace ruvo {\nnamespace hosting {\nint count();\n}\n}'
    $'src/base/text.hpp:namespace ruvo::json {\nint count();\n}'
  )
  # Every unit including a unit of the layer above its own, and every git area one of the area above.
  local -a layers areas
  mapfile -t layers <<< "$SOURCE_LAYERS"
  mapfile -t areas <<< "$GIT_AREA_LAYERS"
  local i unit above header
  for ((i = 0; i + 1 < ${#layers[@]}; i++)); do
    unit_header "${layers[i + 1]%% *}"
    header=$REPLY
    for unit in ${layers[i]}; do unit_file "$unit"; breaches+=("$REPLY:#include \"$header\""); done
  done
  for ((i = 0; i + 1 < ${#areas[@]}; i++)); do
    above=${areas[i + 1]%% *}
    for unit in ${areas[i]}; do area_file "$unit"; breaches+=("$REPLY:#include \"git/$above/planted.hpp\""); done
  done

  # The breaches go into a few scratch trees rather than one tree each (each process costs time on a busy machine): a
  # tree holds at most one breach per file, and each breach must be reported at its own file, which is a stricter
  # test than "the tree was refused". Each tree is a new folder of the scratch one, made by one mkdir.
  local breach file status=0 planted tree rounds=0
  local -a pending=("${breaches[@]}") later
  local -A used
  while [ ${#pending[@]} -gt 0 ]; do
    tree=$scratch/breaches$((++rounds))
    later=()
    planted=()
    used=()
    for breach in "${pending[@]}"; do
      file=${breach%%:*}
      if [ -n "${used[$file]:-}" ]; then later+=("$breach"); continue; fi
      used[$file]=1
      planted+=("$breach")
    done
    local -a folders=("$tree/tests" "$tree/bench")
    for breach in "${planted[@]}"; do file=${breach%%:*}; folders+=("$tree/${file%/*}"); done
    mkdir -p "${folders[@]}"
    plant_versions "$tree" 1.2.3 1.2.3 1.2.3 1.2.3
    plant_groups "$tree"
    for breach in "${planted[@]}"; do printf '%s\n' "${breach#*:}" > "$tree/${breach%%:*}"; done
    local report
    report=$(check_tree "$tree")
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
  local -a version_cases=('1.2.3 1.2.4 1.2.3 1.2.3' '1.2.3 1.2.3 1.2.4 1.2.3' '1.2.3 1.2.3 1.2.3 1.2.4' '- 1.2.3 1.2.3 1.2.3')
  mkdir -p "$scratch"/versions{1..4}
  for ((i = 0; i < ${#version_cases[@]}; i++)); do
    tree=$scratch/versions$((i + 1))
    versions=${version_cases[i]}
    # shellcheck disable=SC2086
    plant_versions "$tree" $versions
    if [[ $(check_tree "$tree") != *"Rule broken: package.json and package-lock.json carry CMake's project(VERSION)"* ]]
    then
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
    'src/hosting/w14.cpp:#include "planted_table.hpp"'
    'src/git/w21.cpp:#include "linked/planted.hpp"'
    'src/app/w22.cpp:#include "platform/planted.hpp"'
    $'src/git/w15.cpp:namespace ruvo::git {\nnamespace {\nint refuse(std::string message) { return -1; }\n}  // namespace\n}  // namespace ruvo::git'
    $'src/git/index/w16.cpp:namespace ruvo::git {\nstatic int\nrefuse(int code);\n}'
    $'src/git/w17.cpp:namespace ruvo::git {\nnamespace detail {\nnamespace {\ntemplate <typename T>\n[[nodiscard]] T first_line(T text) { return text; }\n}\n}\n}'
    $'src/files/w18.cpp:namespace ruvo::files {\nnamespace {\nbool has_text(std::string_view text) { return !text.empty(); }\n}\n}'
    $'src/git/w23.cpp:namespace ruvo::git {\nnamespace {\ntemplate <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>\nstd::string refuse(T code) { return {}; }\n}\n}'
    $'src/git/w24.cpp:namespace ruvo::git {\nnamespace {\ntemplate <template <typename> class Holder, typename T>\nT first_line(const Holder<T>& text) { return text.front(); }\n}\n}'
    $'src/git/w25.cpp:namespace ruvo::git {\nnamespace {\ndecltype(auto) refuse(std::string&& sentence) { return std::move(sentence); }\n}\n}'
    $'src/git/w26.cpp:namespace ruvo::git {\nstatic std::array<char, (sizeof(int) > 2 ? 4 : 2)>\nrefuse(int code);\n}'
    $'src/git/w27.cpp:namespace ruvo::git {\nnamespace {\nconst std::string (&first_line(int code))[2];\n}\n}'
    $'src/git/w28.cpp:namespace ruvo::git {\nnamespace {\n[[maybe_unused]] auto refuse = [](int code) { return code; };\n}\n}'
    $'src/git/w29.cpp:namespace ruvo::git {\nconst auto first_line = [](std::string_view text) {\n  return text;\n};\n}'
    $'src/git/w30.hpp:namespace ruvo::git {\nnamespace {\ninline std::string refuse(int code) { return {}; }\n}\n}'
    $'src/git/w31.hpp:namespace ruvo::git {\nstatic std::string_view first_line(int code);\n}'
    $'tests/unit/w32_test.cpp:namespace ruvo::testing {\nnamespace {\nint make_planted_repo(int count) { return count; }\n}\n}'
    $'tests/support/w33.cpp:namespace ruvo::testing {\nstatic int make_planted_repo(int count) { return count; }\n}'
    $'tests/gtk/planted_view.cpp:namespace ruvo::testing {\nnamespace {\nint make_planted_repo(int count) { return count; }\n}\n}'
    $'bench/bench_planted.cpp:namespace ruvo::git {\nnamespace {\nint refuse(int code) { return code; }\n}\n}'
    $'src/git/w34.cpp:namespace ruvo::git {\nconst char* kText = R"(\n{ )";\nnamespace {\nint refuse(int code) { return code; }\n}\n}'
  )
  tree=$scratch/unread
  local -a folders=("$tree/tests" "$tree/bench" "$tree/ui" "$tree/docs")
  for breach in "${unread[@]}"; do file=${breach%%:*}; folders+=("$tree/${file%/*}"); done
  mkdir -p "${folders[@]}"
  plant_versions "$tree" 1.2.3 1.2.3 1.2.3 1.2.3
  plant_groups "$tree"
  for breach in "${unread[@]}"; do printf '%s\n' "${breach#*:}" > "$tree/${breach%%:*}"; done
  # The functions the file-local ones above hide (w15 to w18), declared as headers declare them.
  printf 'namespace ruvo::git {\n// One sentence.\n[[nodiscard]] inline std::string refuse(std::string sentence) { return sentence; }\nstd::string_view\n    first_line(std::string_view message);\n}  // namespace ruvo::git\n' > "$tree/src/git/planted_error.hpp"
  mkdir "$tree/src/base"
  printf 'namespace ruvo {\ntemplate <typename T>\nbool has_text(const T& text);\n}\n' > "$tree/src/base/planted_text.hpp"
  printf 'namespace ruvo::testing {\n// One sentence.\nstd::string make_planted_repo();\n}  // namespace ruvo::testing\n' > "$tree/tests/support/planted_repo.hpp"
  # A scenario that starts on its own.
  mkdir "$tree/tests/scenarios"
  printf '#!/usr/bin/env bash\nset -u\ninvoke="$1"\n' > "$tree/tests/scenarios/w20.sh"
  unread+=('tests/scenarios/w20.sh:(its own start)')
  # A header of another folder reached through a link under src/.
  ln -s ../hosting/planted.hpp "$tree/src/auth/w19.hpp"
  unread+=('src/auth/w19.hpp:(a link)')
  # A header of src/ that has no place in the table (w14.cpp includes it).
  : > "$tree/src/planted_table.hpp"
  # A header beside w22.cpp that takes the name of platform's (w21.cpp's is left out: the first check alone finds it).
  mkdir -p "$tree/src/app/platform" "$tree/src/platform"
  : > "$tree/src/app/platform/planted.hpp"
  : > "$tree/src/platform/planted.hpp"
  # And a count of the page's scripts that is not the page's, beside one that is.
  printf '<script src="app/helpers.js"></script>\n<script src="app/core.js"></script>\n' > "$tree/ui/index.html"
  printf 'Inside the page the 3\nclassic scripts of ui/app/\n' > "$tree/docs/architecture.md"
  printf '| `app/*.js` | 2 classic scripts |\n' > "$tree/ui/README.md"
  local found
  found=$(check_tree "$tree")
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
  local -a clean=(
    'src/files/clean.cpp:#include "git/handles.hpp"'
    'src/app/app_state.cpp:#include "app/app_state.hpp"'
    'src/app/cli.cpp:#include "app/app_state.hpp"'
    'src/base/json.cpp:#include "base/result.hpp"'
    'src/platform/config.cpp:#include "platform/file_io.hpp"'
    'src/desktop/shell.cpp:#include "app/mode.hpp"'
    'src/git/linked/a.cpp:#include "git/refs/b.hpp"'
    'src/git/index/c.cpp:#include "git/handles.hpp"'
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
    'src/auth/y.cpp:void wait_a_little() {'
    'src/auth/y.cpp:  using namespace std::chrono;'
    'src/auth/y.cpp:}'
    'tests/tools/t.cpp:using namespace ruvo::testing;'
    'bench/x_bench.cpp:using namespace ruvo;'
    'tests/gtk/planted_view.hpp:inline void wait_a_little() { using namespace std::chrono_literals; }'
    $'src/hosting/k.hpp:namespace ruvo::hosting {\nclass Cache {\n public:\n  int size() const;\n  void refuse();\n};\nint count_pages(int n);\n}'
    $'src/hosting/k.cpp:namespace ruvo::hosting {\nnamespace {\nint size(int n) { return n; }\nint refuse(std::string message) { return -1; }\n}  // namespace\nint count_pages(int n) { return size(n); }\n}'
    $'src/base/result.hpp:namespace ruvo {\nnamespace detail {\nint count();\n}\n}'
    $'src/git/k.hpp:namespace ruvo::git {\nstd::string refuse(std::string sentence);\n}'
    $'src/platform/k.cpp:namespace ruvo::platform {\nconstexpr std::string_view kScript = R"JS(function () {\n  if (a) { namespace ruvo::files { x(); }\n})JS";\n/* namespace ruvo::files {\n} */ const char kBrace = \'{\';\nconst char* kText = "namespace ruvo::files { \\" }";\nconst long kMany = 1\'000;\n}'
  )
  tree=$scratch/clean
  folders=("$tree/tests" "$tree/bench")
  for breach in "${clean[@]}"; do file=${breach%%:*}; folders+=("$tree/${file%/*}"); done
  mkdir -p "${folders[@]}"
  plant_versions "$tree" 1.2.3 1.2.3 1.2.3 1.2.3
  plant_groups "$tree"
  for breach in "${clean[@]}"; do printf '%s\n' "${breach#*:}" >> "$tree/${breach%%:*}"; done
  mkdir "$tree/tests/scenarios"
  printf '#!/usr/bin/env bash\n# Says what it checks.\n. "$(dirname "$0")/lib/scenario.sh"\n' > "$tree/tests/scenarios/clean.sh"
  if ! found=$(check_tree "$tree"); then
    printf 'a clean tree was refused:\n%s\n' "$found"
    status=1
  fi
  exit $status
}

if [ "${1:-}" = "--self-test" ]; then self_test; fi
check_tree "${1:-.}"
