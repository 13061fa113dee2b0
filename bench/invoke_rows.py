#!/usr/bin/env python3
"""bench/invoke_rows.py INVOKE DIR ROW [PAIRS [OPTION...]]: one command through a long-lived ruvo-invoke against the git command
doing the same job, as a user would see them. Ours: the time from writing the command line to reading its whole
answer line (the answer's text included), and the process's peak resident set during the command (its VmHWM, reset
before each command through /proc/PID/clear_refs; its VmRSS just before is the memory at rest) plus the peak of the git child it runs where the row has one.
Git: one process per run, wall time, and its peak resident set from /usr/bin/time (which starts it: about a
millisecond more on git's side). Processor time (user + system): ours from /proc/PID/stat before and after the
command (every thread, and the children it waited for), git's from /usr/bin/time; under load it moves less than the
wall. Sides alternate which goes first; every answer is checked against git's. Prints each pair, the ratio of the
medians with the pairs' range, and the load average at start and end. Run by hand on a
Release build; the repositories are generated below DIR on first use (a few hundred MB: delete DIR afterwards).
OPTIONs after PAIRS are handed to ruvo-invoke (`--keepers forked`: its git children's keepers forked from it).

Rows:
  diff-packed     the working diff of 2,000 edited files out of 6,000 (40 to 400 lines), repacked (git repack -adf)
  diff-imported   the same as fast-import leaves it (its deltas 50 deep)
  commit-new      commit of 10,000 newly staged files in a 100,000-file tree (staged alike on both sides)
  commit-changed  commit of 100 changed files in the 100,000-file tree
  stage-new       stage_files of 10,000 new files in the 100,000-file tree, against `git add .`
  blame-100k      blame of a 100 KB file (2,000 lines) changed by 2,000 commits, against git blame --porcelain
  blame-300k      the same for a 300 KB file (6,000 lines)
  status-first    the first get_status of a new ruvo-invoke (its start, initialize_project and get_status, timed from
                  the start of the process to the status answer) in the 100,000-file tree, three files modified and
                  two untracked, against one `git status --porcelain=v2`
"""
import fcntl
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import threading
import time

# RUVO_BENCH_SMAPS=1: also break our memory down by kind (smaps_rollup) at rest and at the largest of samples taken
# every 2 ms during the command; the sampling reads the process's page tables, so its times are not the row's.
SMAPS = os.environ.get("RUVO_BENCH_SMAPS") == "1"
# RUVO_BENCH_OURS_ENV="NAME=VALUE ...": variables set for our side only (say GLIBC_TUNABLES=glibc.malloc.mxfast=0 to
# try an allocator setting); git and the driver keep the environment they were started with.
OURS_ENV = dict(item.split("=", 1) for item in os.environ.get("RUVO_BENCH_OURS_ENV", "").split())
# RUVO_BENCH_GIT_ENV="NAME=VALUE ...": the same for the git side's command only.
GIT_ENV = dict(item.split("=", 1) for item in os.environ.get("RUVO_BENCH_GIT_ENV", "").split())

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Python 3.10 on names it

ROWS = ("diff-packed", "diff-imported", "commit-new", "commit-changed", "stage-new", "blame-100k", "blame-300k",
        "status-first")


PIPE_BYTES = 1 << 20


def enlarge_pipe(stream):
    """Gives a pipe the largest capacity an unprivileged process may set (1 MiB by default)."""
    try:
        with open("/proc/sys/fs/pipe-max-size") as limit:
            size = min(PIPE_BYTES, int(limit.read()))
        fcntl.fcntl(stream.fileno(), F_SETPIPE_SZ, size)
    except OSError:
        pass


def run(argv, cwd=None, data=None):
    done = subprocess.run(argv, cwd=cwd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv[:4])} failed: {done.stderr.decode(errors='replace')}")
    return done.stdout


def measured_git(argv, cwd, out_path, peak_path):
    """Wall seconds, peak MB and processor seconds (user + system) of one git process writing to out_path. The peak
    comes from /usr/bin/time: a child of this process would count this process's own resident set, which its forked
    copy shares until exec."""
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", peak_path] + argv, cwd=cwd, stdout=out,
                                 stderr=subprocess.DEVNULL, env=dict(os.environ, **GIT_ENV))
        code = child.wait()
        wall = time.perf_counter() - start
    if code != 0:
        raise SystemExit(f"{' '.join(argv)} failed")
    with open(peak_path) as peak:
        kb, user, system = peak.read().split()[-3:]
        return wall, int(kb) / 1024.0, float(user) + float(system)


class Invoke:
    """One ruvo-invoke for the whole row."""

    def __init__(self, binary, env, options=()):
        # A diff's answer line is 42 MB: read in large blocks through a large pipe, so that the driver's own reading
        # (on the same cores) does not hold our side's writes back 64 KB at a time.
        self.child = subprocess.Popen([binary, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                      bufsize=PIPE_BYTES)
        enlarge_pipe(self.child.stdout)
        # Events (the file watcher's, while a round's files are written) are read as they come, as the window
        # does: a full pipe would stall the tool's output and the next answer behind it.
        self.answers = queue.Queue()
        self.last_event = time.perf_counter()
        threading.Thread(target=self.read_lines, daemon=True).start()

    def read_lines(self):
        for line in self.child.stdout:
            if line.startswith(b'{"event"'):
                self.last_event = time.perf_counter()
            else:
                self.answers.put((time.perf_counter(), line))

    def settle(self):
        """Waits until the file watcher has been quiet for a second: a user commits after the files were written,
        not while the program still takes in the changes."""
        while time.perf_counter() - self.last_event < 1.0:
            time.sleep(0.2)

    def status_kb(self, key):
        with open(f"/proc/{self.child.pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise SystemExit("no " + key)

    def cpu_seconds(self):
        """User + system time of the whole process (every thread) and of the children it has waited for, so far."""
        with open(f"/proc/{self.child.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")

    def smaps(self):
        """The process's memory by kind, in MB, from /proc/PID/smaps_rollup: resident, anonymous (heap, stacks,
        arenas), file pages (the program's and its libraries' code and data, mapped packs) and private (resident
        pages no other process shares: anonymous memory and the file pages only this process maps)."""
        values = {}
        with open(f"/proc/{self.child.pid}/smaps_rollup") as rollup:
            for line in rollup:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    values[parts[0].rstrip(":")] = int(parts[1]) / 1024.0
        return {"rss": values["Rss"], "anonymous": values["Anonymous"], "file": values["Rss"] - values["Anonymous"],
                "private": values["Private_Clean"] + values["Private_Dirty"], "pss": values["Pss"]}

    def sample_peak(self, done):
        """Samples smaps_rollup every 2 ms until `done` is set; keeps the sample with the largest resident set."""
        while not done.is_set():
            try:
                sample = self.smaps()
            except (OSError, KeyError):
                break
            if self.peak_smaps is None or sample["rss"] > self.peak_smaps["rss"]:
                self.peak_smaps = sample
            done.wait(0.002)

    def call(self, cmd, args):
        """Wall seconds, peak MB during the command, the answer's value and the processor seconds it took."""
        self.rest = self.status_kb("VmRSS") / 1024.0  # what the process holds at rest, before the command
        sampler = None
        if SMAPS:
            self.rest_smaps, self.peak_smaps, done = self.smaps(), None, threading.Event()
            sampler = threading.Thread(target=self.sample_peak, args=(done,))
            sampler.start()
        with open(f"/proc/{self.child.pid}/clear_refs", "w") as refs:
            refs.write("5")  # the peak starts again from the present size
        line = (json.dumps({"cmd": cmd, "args": args}) + "\n").encode()
        cpu = self.cpu_seconds()
        start = time.perf_counter()
        self.child.stdin.write(line)
        self.child.stdin.flush()
        answered, answer = self.answers.get()
        wall = answered - start
        peak = self.status_kb("VmHWM") / 1024.0
        if sampler is not None:
            done.set()
            sampler.join()
        cpu = self.cpu_seconds() - cpu
        parsed = json.loads(answer)
        if "ok" not in parsed:
            raise SystemExit(f"{cmd}: {parsed}")
        return wall, peak, parsed["ok"], cpu

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def isolated_env(base):
    home = os.path.join(base, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), GIT_CONFIG_NOSYSTEM="1",
               RUVO_CONFIG_FILE=os.path.join(base, "none.env"))
    for key in ("RUVO_LOG", "GIT_DIR", "GIT_WORK_TREE"):
        env.pop(key, None)
    os.environ.update(env)
    if not os.path.exists(os.path.join(home, ".gitconfig")):
        run(["git", "config", "--global", "user.name", "Bench"])
        run(["git", "config", "--global", "user.email", "bench@example.com"])
    return env


def fast_import(repo, pieces):
    """Feeds git fast-import the stream's pieces as they are made (the blame history is about 800 MB)."""
    run(["git", "init", "-q", "-b", "main", repo])
    importer = subprocess.Popen(["git", "-C", repo, "fast-import", "--quiet", "--done"], stdin=subprocess.PIPE)
    for piece in pieces:
        importer.stdin.write(piece.encode())
    importer.stdin.close()
    if importer.wait() != 0:
        raise SystemExit("git fast-import failed")


def blob(mark, content):
    return f"blob\nmark :{mark}\ndata {len(content.encode())}\n{content}\n"


def settle_index(repo):
    # Stat data newer than every file, so that nothing is racily clean.
    time.sleep(1.1)
    subprocess.run(["git", "-C", repo, "update-index", "-q", "--refresh"], stdout=subprocess.DEVNULL, check=False)


# The diff rows: 6,000 files in 300 folders, 2,000 of them edited all over in the work tree.
def diff_path(i):
    return f"src{i // 20:03}/unit_{i:04}.c"


def diff_lines(i):
    return 40 + (i * 7919) % 361


def diff_base(i):
    return "".join(f'  total_{n % 97} = combine(item_{i}, {n}, "step {n * 31 % 1000}");\n' for n in range(diff_lines(i)))


def diff_changed(i):
    every = 6 + i % 20
    out, edits = [], 0
    for n in range(diff_lines(i)):
        line = f'  total_{n % 97} = combine(item_{i}, {n}, "step {n * 31 % 1000}");\n'
        if n % every != every // 2:
            out.append(line)
            continue
        edits += 1
        out.append(line + f'  trace("inserted {n} in {i}");\n' if edits % 3 == 0 else
                   f'  total_{n % 97} = combine(item_{i}, {n + 1}, "edited {edits}");\n')
    return "".join(out)


def make_diff_repo(repo, repacked):
    files = 6000
    stream = [blob(i + 1, diff_base(i)) for i in range(files)]
    stream.append("commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata 5\nbase\n")
    stream += [f"M 100644 :{i + 1} {diff_path(i)}\n" for i in range(files)]
    stream.append("\ndone\n")
    fast_import(repo, stream)
    if repacked:
        run(["git", "-C", repo, "repack", "-adfq"])
    run(["git", "-C", repo, "reset", "-q", "--hard"])
    for i in range(files):
        if i % 3 == 0:
            with open(os.path.join(repo, diff_path(i)), "w") as out:
                out.write(diff_changed(i))
    settle_index(repo)


def git_diff_summary(patch):
    """Per path: the hunk headers, additions and deletions, from git's patch."""
    files, current = {}, None
    for line in patch.decode(errors="replace").split("\n"):
        if line.startswith("diff --git "):
            current = None
        elif line.startswith("+++ b/"):
            current = files.setdefault(line[6:], [[], 0, 0])
        elif current is not None and line.startswith("@@ "):
            old, new = line.split(" ")[1:3]  # "-a[,b]" "+c[,d]": a count of one may be left out
            old, new = (side if "," in side else side + ",1" for side in (old, new))
            current[0].append(f"@@ {old} {new} @@")
        elif current is not None and line.startswith("+"):
            current[1] += 1
        elif current is not None and line.startswith("-"):
            current[2] += 1
    return files


def our_diff_summary(records):
    return {f["path"]: [[h["header"] for h in f["hunks"]], f["additions"], f["deletions"]] for f in records}


# The 100,000-file tree of the commit and staging rows: 2,000 folders of 50 files of 8 lines.
TREE_FILES = 100000


def tree_path(i):
    return f"d{i // 50:04}/f{i % 50:02}.txt"


def make_tree_repo(repo):
    stream = []
    for i in range(TREE_FILES):
        stream.append(blob(i + 1, "".join(f"line {n} of file {i}\n" for n in range(8))))
    stream.append("commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata 5\nbase\n")
    stream += [f"M 100644 :{i + 1} {tree_path(i)}\n" for i in range(TREE_FILES)]
    stream.append("\ndone\n")
    fast_import(repo, stream)
    run(["git", "-C", repo, "repack", "-adfq"])
    run(["git", "-C", repo, "tag", "base"])
    # git commit's automatic maintenance (a repack once enough loose objects gather) would land in one round of
    # either side
    run(["git", "-C", repo, "config", "maintenance.auto", "false"])
    run(["git", "-C", repo, "config", "gc.auto", "0"])
    run(["git", "-C", repo, "reset", "-q", "--hard"])
    settle_index(repo)


def new_paths(count):
    # Spread over every folder, as a generated or unpacked set of files lands.
    return [f"d{i % 2000:04}/new_{i:05}.txt" for i in range(count)]


def write_files(repo, paths, tag):
    for path in paths:
        with open(os.path.join(repo, path), "w") as out:
            out.write(f"{tag} {path}\n" * 6)


# The blame rows: two files of 50-character lines, 2,000 commits each replacing three lines of each.
BLAME_FILES = {"blame-100k": ("small.txt", 2000), "blame-300k": ("large.txt", 6000)}


def make_blame_repo(repo):
    def history():
        texts = {name: [f"{name[:5]} line {n:05} " + "x" * 28 + "\n" for n in range(lines)]
                 for name, lines in BLAME_FILES.values()}
        mark = 1
        for commit in range(2000):
            changes = []
            for name, lines in texts.items():
                for k in range(3):
                    n = (commit * 7919 + k * 104729) % len(lines)
                    lines[n] = f"{name[:5]} line {n:05} edit {commit:04}/{k} " + "y" * 15 + "\n"
                yield blob(mark, "".join(lines))
                changes.append(f"M 100644 :{mark} {name}\n")
                mark += 1
            yield (f"commit refs/heads/main\ncommitter Author {commit % 17} <a{commit % 17}@example.com> "
                   f"{1700000000 + commit * 60} +0000\ndata 7\nc{commit:05}\n" + "".join(changes) + "\n")
        yield "done\n"

    fast_import(repo, history())
    run(["git", "-C", repo, "repack", "-adfq"])
    run(["git", "-C", repo, "reset", "-q", "--hard"])


def porcelain_lines(output):
    """(commit, content) of every line of git blame --porcelain."""
    lines, commit = [], None
    for line in output.decode(errors="replace").split("\n"):
        if line.startswith("\t"):
            lines.append((commit, line[1:]))
        elif len(line) > 40 and line[40] == " " and all(c in "0123456789abcdef" for c in line[:40]):
            commit = line[:40]
    return lines


def copies(base, name, make, reusable=False):
    """Two identical copies of a generated repository: git works in one, we in the other. `reusable` copies (the
    100,000-file tree: each round's change is made alike in both) are kept from an earlier run."""
    original = os.path.join(base, name)
    if not os.path.exists(os.path.join(original, ".git")):
        print(f"generating {original} ...", flush=True)
        shutil.rmtree(original, ignore_errors=True)
        make(original)
    out = []
    for side in ("git", "ours"):
        copy = os.path.join(base, f"{name}-{side}")
        if not (reusable and os.path.exists(os.path.join(copy, ".git"))):
            run(["rm", "-rf", copy])
            run(["cp", "-a", original, copy])
        out.append(copy)
    return out


def first_status(binary, env, repo):
    """A new ruvo-invoke opening `repo` and answering its first status: wall seconds from the start of the process to
    the status answer, the answer, and the processor seconds of the process up to then (every thread, and the
    children it waited for)."""
    start = time.perf_counter()
    child = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    lines = [{"cmd": "initialize_project", "args": {"path": repo}},
             {"cmd": "get_status", "args": {"expectedRepo": repo}}]
    child.stdin.write("".join(json.dumps(line) + "\n" for line in lines).encode())
    child.stdin.flush()
    answers = []
    for line in child.stdout:
        if line.startswith(b'{"event"'):
            continue
        answers.append(line)
        if len(answers) == 2:
            break
    wall = time.perf_counter() - start
    with open(f"/proc/{child.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    cpu = sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    child.stdin.close()
    child.stdout.close()
    child.wait()
    if len(answers) != 2:
        raise SystemExit("status-first: ruvo-invoke ended before its answers")
    for answer in answers:
        if "ok" not in json.loads(answer):
            raise SystemExit(f"status-first: {answer.decode(errors='replace')}")
    return wall, json.loads(answers[1])["ok"], cpu


STATUS_MODIFIED = ("d0003/f07.txt", "d0999/f00.txt", "d1999/f49.txt")
STATUS_UNTRACKED = ("d0500/extra.txt", "d1500/extra.txt")


def status_changes(repo, undo):
    """The status row's changes (three files edited, two new), or the tree restored."""
    if undo:
        run(["git", "-C", repo, "checkout", "-q", "--"] + list(STATUS_MODIFIED))
        for path in STATUS_UNTRACKED:
            if os.path.exists(os.path.join(repo, path)):
                os.unlink(os.path.join(repo, path))
        return
    write_files(repo, STATUS_MODIFIED + STATUS_UNTRACKED, "status row")


def git_status_sides(output):
    """(path, side) of every record of git status --porcelain=v2: side is staged, unstaged or untracked."""
    records = set()
    for line in output.decode(errors="replace").split("\n"):
        if line.startswith("? "):
            records.add((line[2:], "untracked"))
        elif line.startswith("1 "):
            xy, path = line.split(" ")[1], line.split(" ", 8)[8]
            if xy[0] != ".":
                records.add((path, "staged"))
            if xy[1] != ".":
                records.add((path, "unstaged"))
        elif line:
            raise SystemExit(f"status-first: unexpected record from git: {line}")
    return records


def our_status_sides(entries):
    return {(path, "untracked" if change == "untracked" else "staged" if change.startswith("index_") else "unstaged")
            for path, change, _ in entries}


def report(row, pairs, memory):
    git_walls = [p[0] for p in pairs]
    our_walls = [p[2] for p in pairs]
    ratios = [p[2] / p[0] for p in pairs]
    line = (f"{row}: git {statistics.median(git_walls) * 1000:.0f} ms, ours {statistics.median(our_walls) * 1000:.0f} ms,"
            f" ratio of medians {statistics.median(our_walls) / statistics.median(git_walls):.2f}"
            f" (pairs {min(ratios):.2f}-{max(ratios):.2f}); processor time git {statistics.median(p[4] for p in pairs) * 1000:.0f} ms,"
            f" ours {statistics.median(p[5] for p in pairs) * 1000:.0f} ms, ratio of medians"
            f" {statistics.median(p[5] for p in pairs) / max(statistics.median(p[4] for p in pairs), 1e-9):.2f}")
    if memory:
        git_peak = statistics.median(p[1] for p in pairs)
        our_peak = statistics.median(p[3] for p in pairs)
        rest = statistics.median(p[6] for p in pairs)
        added = statistics.median(p[3] - p[6] for p in pairs)
        line += (f"; peak git {git_peak:.1f} MB, ours {our_peak:.1f} MB, ratio {our_peak / git_peak:.2f}; ours at rest"
                 f" {rest:.1f} MB, added by the command {added:.1f} MB ({added / git_peak:.2f} of git's peak)")
    print(line, flush=True)


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in ROWS:
        raise SystemExit(__doc__)
    binary, base, row = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]), sys.argv[3]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    os.makedirs(base, exist_ok=True)
    env = isolated_env(base)
    scratch = os.path.join(base, "scratch-" + row)
    os.makedirs(scratch, exist_ok=True)
    out_file = os.path.join(scratch, "git.out")
    peak_file = os.path.join(scratch, "git.peak")
    child_peaks = os.path.join(scratch, "child-peaks")

    if row.startswith("diff"):
        repo_git, repo_ours = copies(base, row, lambda r: make_diff_repo(r, row == "diff-packed"))
    elif row.startswith("blame"):
        repo_git, repo_ours = copies(base, "blame", make_blame_repo)
    else:
        repo_git, repo_ours = copies(base, "tree", make_tree_repo, reusable=True)

    invoke_env = dict(env, **OURS_ENV)
    if row.startswith("blame"):
        # Our git child's peak: every git it starts is run under /usr/bin/time, which appends the peak in KB.
        wrap = os.path.join(scratch, "wrap")
        os.makedirs(wrap, exist_ok=True)
        with open(os.path.join(wrap, "git"), "w") as script:
            script.write(f'#!/bin/sh\nexec /usr/bin/time -f %M -a -o "{child_peaks}" {shutil.which("git")} "$@"\n')
        os.chmod(os.path.join(wrap, "git"), 0o755)
        invoke_env["PATH"] = wrap + ":" + env["PATH"]
    if row == "status-first":
        return status_row(binary, dict(env, **OURS_ENV), repo_git, repo_ours, scratch, count)
    ours = Invoke(binary, invoke_env, sys.argv[5:])
    ours.call("initialize_project", {"path": repo_ours})
    load_start = os.getloadavg()
    pairs = []
    message = os.path.join(scratch, "message")
    with open(message, "w") as out:
        out.write("Bench commit\n")

    def prepare(round_no):
        """The round's change, made alike in both copies (outside the timing). New files get new content each
        round: their blobs and trees are new to the object database."""
        if row == "commit-new" or row == "stage-new":
            paths = new_paths(10000)
            paths_text = ("\n".join(paths) + "\n").encode()
            for repo in (repo_git, repo_ours):
                if row == "commit-new":
                    run(["git", "-C", repo, "reset", "-q", "--soft", "base"])
                else:
                    run(["git", "-C", repo, "update-index", "--force-remove", "--stdin"], data=paths_text)
                write_files(repo, paths, f"run {os.getpid()} round {round_no}")
                if row == "commit-new":
                    run(["git", "-C", repo, "update-index", "--add", "--stdin"], data=paths_text)
            return paths
        if row == "commit-changed":
            paths = [tree_path((i * 997 + round_no * 31) % TREE_FILES) for i in range(100)]
            for repo in (repo_git, repo_ours):
                write_files(repo, paths, f"run {os.getpid()} round {round_no}")
                run(["git", "-C", repo, "add", "--"] + paths)
            return paths
        return None

    def git_side(paths):
        if row.startswith("diff"):
            return measured_git(["git", "--no-pager", "diff"], repo_git, out_file, peak_file)
        if row.startswith("commit"):
            return measured_git(["git", "commit", "-q", "-F", message], repo_git, out_file, peak_file)
        if row == "stage-new":
            return measured_git(["git", "add", "."], repo_git, out_file, peak_file)
        return measured_git(["git", "blame", "--porcelain", BLAME_FILES[row][0]], repo_git, out_file, peak_file)

    def our_side(paths):
        if row.startswith("diff"):
            return ours.call("get_working_diff", {"staged": False, "expectedRepo": repo_ours})
        if row.startswith("commit"):
            return ours.call("commit", {"message": "Bench commit\n", "expectedRepo": repo_ours})
        if row == "stage-new":
            return ours.call("stage_files", {"paths": paths, "expectedRepo": repo_ours})
        if os.path.exists(child_peaks):
            os.unlink(child_peaks)
        wall, peak, value, cpu = ours.call("get_blame", {"path": BLAME_FILES[row][0], "expectedRepo": repo_ours})
        with open(child_peaks) as peaks:
            peak += max(int(v) for v in peaks.read().split()) / 1024.0
        return wall, peak, value, cpu

    def check(value):
        with open(out_file, "rb") as out:
            output = out.read()
        if row.startswith("diff"):
            if our_diff_summary(value) != git_diff_summary(output) or len(value) != 2000:
                raise SystemExit("diff: the records differ from git's patch")
        elif row.startswith("blame"):
            if [(l["commit_hash"], l["content"]) for l in value] != porcelain_lines(output):
                raise SystemExit("blame: the records differ from git's")
        else:
            what = ["rev-parse", "HEAD^{tree}"] if row.startswith("commit") else ["ls-files", "-s"]
            if run(["git", "-C", repo_git] + what) != run(["git", "-C", repo_ours] + what):
                raise SystemExit(f"{row}: the result differs from git's")

    for round_no in range(count + 1):  # the first round warms both sides and is not counted
        paths = prepare(round_no)
        ours.settle()
        if round_no % 2 == 0:
            git_wall, git_peak, git_cpu = git_side(paths)
            our_wall, our_peak, value, our_cpu = our_side(paths)
        else:
            our_wall, our_peak, value, our_cpu = our_side(paths)
            git_wall, git_peak, git_cpu = git_side(paths)
        check(value)
        del value
        if round_no == 0:
            continue
        pairs.append((git_wall, git_peak, our_wall, our_peak, git_cpu, our_cpu, ours.rest))
        print(f"  pair {round_no}: git {git_wall * 1000:.0f} ms {git_peak:.1f} MB {git_cpu * 1000:.0f} ms CPU, ours "
              f"{our_wall * 1000:.0f} ms {our_peak:.1f} MB ({ours.rest:.1f} MB at rest) {our_cpu * 1000:.0f} ms CPU,"
              f" ratio {our_wall / git_wall:.2f}", flush=True)
        if SMAPS:
            for name, sample in (("at rest", ours.rest_smaps), ("largest sample", ours.peak_smaps)):
                print(f"    ours {name}: " + ", ".join(f"{k} {v:.1f} MB" for k, v in sample.items()), flush=True)
    ours.close()
    load_end = os.getloadavg()
    report(row, pairs, row.startswith("diff") or row.startswith("blame"))
    print(f"  load average {load_start[0]:.1f} -> {load_end[0]:.1f}; {count} pairs, sides alternating")


def status_row(binary, env, repo_git, repo_ours, scratch, count):
    out_file = os.path.join(scratch, "git.out")
    peak_file = os.path.join(scratch, "git.peak")
    for repo in (repo_git, repo_ours):
        status_changes(repo, undo=False)
        settle_index(repo)
    load_start = os.getloadavg()
    pairs = []
    try:
        for round_no in range(count + 1):  # the first round warms both sides and is not counted
            def git_side():
                return measured_git(["git", "status", "--porcelain=v2"], repo_git, out_file, peak_file)
            if round_no % 2 == 0:
                git_wall, _, git_cpu = git_side()
                our_wall, value, our_cpu = first_status(binary, env, repo_ours)
            else:
                our_wall, value, our_cpu = first_status(binary, env, repo_ours)
                git_wall, _, git_cpu = git_side()
            with open(out_file, "rb") as out:
                theirs = git_status_sides(out.read())
            if our_status_sides(value) != theirs or len(theirs) != len(STATUS_MODIFIED) + len(STATUS_UNTRACKED):
                raise SystemExit(f"status-first: ours {sorted(our_status_sides(value))} against git's {sorted(theirs)}")
            if round_no == 0:
                continue
            pairs.append((git_wall, 0.0, our_wall, 0.0, git_cpu, our_cpu))
            print(f"  pair {round_no}: git {git_wall * 1000:.0f} ms {git_cpu * 1000:.0f} ms CPU, ours {our_wall * 1000:.0f} ms "
                  f"{our_cpu * 1000:.0f} ms CPU, ratio {our_wall / git_wall:.2f}", flush=True)
    finally:
        for repo in (repo_git, repo_ours):
            status_changes(repo, undo=True)
    load_end = os.getloadavg()
    report("status-first", pairs, False)
    print(f"  load average {load_start[0]:.1f} -> {load_end[0]:.1f}; {count} pairs, sides alternating")


if __name__ == "__main__":
    main()
