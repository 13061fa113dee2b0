/*
 * Builds the repositories the benchmarks run on, from a single commit to long histories with
 * merges, and shields git and libgit2 from the user's own configuration. The larger generators
 * refuse an existing folder, run git init, compose a whole fast-import stream in memory and feed
 * it to one git process. Marks number the objects within a stream, and later commands refer back
 * to them. Random choices use fixed seeds, so equal shapes give equal repositories with the same
 * standard library. A git command that fails under run_checked throws and leaves the folder as it
 * was at that point.
 */
#include "bench_repo.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <git2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/core.h>


namespace ruvo::bench {

// The environment variables reach the git processes started afterwards, while libgit2 inside this
// process keeps its own search paths and has to be told separately. Call it before any repository
// is opened or generated.
void isolate_environment(const fs::path& home) {
  fs::create_directories(home / ".config");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // These variables would override the repository that git finds through -C, for instance when a
  // benchmark is started from a git hook.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"}) unsetenv(name);
  git_libgit2_init();
  // The system levels are pointed at a folder that is not created here, so libgit2 finds no
  // configuration there.
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, (home / "no-system").c_str());
  }
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (home / ".config/git").c_str());
}

// Throws when the program cannot be started or `argv` is empty; a non-zero exit status is handed
// back for the caller to judge, as the daemon's ls-remote polling needs.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
  platform::ProcessOptions options;
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  auto output = platform::run_process(options, input);
  if (!output) throw std::runtime_error("cannot start " + argv[0] + ": " + output.error().message());
  return ProcessResult{output->status.code, std::move(output->out), std::move(output->err)};
}

std::string run_checked(const std::vector<std::string>& argv, const std::string& input) {
  auto result = run_process(argv, input);
  if (result.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(fmt::format("{}failed ({}): {}", line, result.status, result.err));
  }
  return result.out;
}

void generate_one_commit_repository(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string repo = (dir / "repo").string();
  run_checked({"git", "init", "-q", repo});
  // The identity is given on the command line because the isolated home has no user configured,
  // and git refuses to commit without one.
  run_checked({"git", "-C", repo, "-c", "user.name=Bench", "-c", "user.email=bench@example.org", "commit", "-q",
               "--allow-empty", "-m", "one"});
}

// Folder 3 and file 7 give d0003/f07.txt.
std::string file_path(int folder, int file) { return fmt::format("d{:04}/f{:02}.txt", folder, file); }

// The path is part of every line, so files at different paths have different content and git
// stores a separate blob for each.
std::string file_content(const std::string& path, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += fmt::format("{} line {:02}: the quick brown fox jumps\n", path, i);
  return out;
}

// Writes one commit holding all `paths`. The blobs come first, each under its own mark, and the
// commit then places them in the tree by mark.
void generate_repository_from_paths(const fs::path& dir, const std::vector<std::string>& paths, int lines_per_file) {
  if (fs::exists(dir)) throw std::runtime_error(fmt::format("{} exists already", dir.string()));
  fs::create_directories(dir);
  const std::string repo = dir.string();
  run_checked({"git", "init", "-q", "-b", "main", repo});
  run_checked({"git", "-C", repo, "config", "user.name", "Bench"});
  run_checked({"git", "-C", repo, "config", "user.email", "bench@example.com"});

  std::string stream;
  std::string tree_lines;
  int mark = 0;
  for (const auto& path : paths) {
    const std::string content = file_content(path, lines_per_file);
    ++mark;
    // fast-import reads exactly the announced number of bytes, so the count must be the content's
    // size in bytes; the newline added after it is an optional separator.
    stream += fmt::format("blob\nmark :{}\ndata {}\n", mark, content.size());
    stream += content;
    stream += '\n';
    // Collected apart from the stream because these lines belong to the commit, which follows the
    // last blob.
    tree_lines += fmt::format("M 100644 :{} {}\n", mark, path);
  }
  const std::string message = "Generated tree\n";
  stream += fmt::format("commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata {}\n{}",
                        message.size(), message);
  stream += tree_lines;
  // With --done, fast-import fails unless it sees this command, so a stream that was cut short
  // cannot pass as a complete one.
  stream += "done\n";
  run_checked({"git", "-C", repo, "fast-import", "--quiet", "--done"}, stream);
  // One checkout writes every file and an index with their stat data.
  run_checked({"git", "-C", repo, "reset", "-q", "--hard", "main"});
}

void generate_repository(const fs::path& dir, const Shape& shape) {
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(shape.folders) * shape.files_per_folder);
  for (int folder = 0; folder < shape.folders; ++folder) {
    for (int file = 0; file < shape.files_per_folder; ++file) paths.push_back(file_path(folder, file));
  }
  generate_repository_from_paths(dir, paths, shape.lines_per_file);
}

// Lays out paths in the proportions of a large source tree, without touching the disk. Rounding
// and the minimum of one folder and one file per top-level name make the totals approximate. The
// result is not sorted.
std::vector<std::string> kernel_like_paths(const TreeShape& shape) {
  // Top-level folders: the first is the large one; the others share the rest with falling weights.
  const std::vector<std::string> tops = {"drivers", "arch", "fs", "include", "sound", "net", "tools", "Documentation",
                                         "kernel", "lib", "mm", "security", "crypto", "scripts", "block", "samples",
                                         "virt", "init", "ipc", "certs", "usr", "io_uring"};
  std::vector<double> weight(tops.size());
  weight[0] = shape.largest_share;
  double rest = 0;
  // The others get weights of 1, 1/2, 1/3 and so on, scaled to fill what the first leaves. With a
  // largest share of 0.6, the 21 others divide 0.4: their sum is about 3.645, so "arch" gets about
  // 0.110 and "fs" 0.055.
  for (std::size_t i = 1; i < tops.size(); ++i) rest += 1.0 / static_cast<double>(i);
  for (std::size_t i = 1; i < tops.size(); ++i) weight[i] = (1 - shape.largest_share) / static_cast<double>(i) / rest;

  std::mt19937 random(47);
  std::vector<std::string> paths;
  int folder_serial = 0;
  for (std::size_t t = 0; t < tops.size(); ++t) {
    const int folders = std::max(1, static_cast<int>(weight[t] * shape.folders + 0.5));
    // Eight files are held back for the root of the tree, added at the end.
    const int files = std::max(1, static_cast<int>(weight[t] * (shape.files - 8) + 0.5));
    // Each new folder hangs below a random earlier one of the same top-level folder (a random recursive tree:
    // depths of a few levels, wide near the top).
    std::vector<std::string> mine = {tops[t]};
    for (int f = 1; f < folders; ++f) {
      std::uniform_int_distribution<std::size_t> parent(0, mine.size() - 1);
      const std::string& above = mine[parent(random)];
      // The depth is the number of slashes in the parent. At five the new folder goes directly
      // below the top-level one instead, so no folder path has more than five slashes before the
      // prefix is added. The serial runs across all top-level folders and keeps the names unique.
      const std::size_t depth = static_cast<std::size_t>(std::count(above.begin(), above.end(), '/'));
      mine.push_back(fmt::format("{}/{}{:04}", depth >= 5 ? mine[0] : above, "sub", folder_serial++));
    }
    std::uniform_int_distribution<std::size_t> pick(0, mine.size() - 1);
    std::vector<int> per_folder(mine.size(), 0);
    for (int i = 0; i < files; ++i) {
      // The first files go to one folder each, since git does not record empty folders; the
      // remainder land at random. When there are fewer files than folders, the last folders drop
      // out of the result.
      const std::size_t folder = i < static_cast<int>(mine.size()) ? static_cast<std::size_t>(i) : pick(random);
      paths.push_back(fmt::format("{}{}/file{:03}.c", shape.prefix, mine[folder], per_folder[folder]++));
    }
  }
  for (const char* top : {"Makefile", "README", "COPYING", "CREDITS", "Kbuild", "Kconfig", "MAINTAINERS", ".mailmap"}) {
    paths.push_back(shape.prefix + top);
  }
  return paths;
}

std::string branch_name(int index) { return fmt::format("b{:05}", index); }
// Together the two functions run through all nine pairs of 1 to 3 commits ahead and behind, then
// repeat. Index 0 is 1 ahead and 1 behind, index 5 is 3 ahead and 2 behind, and index 9 is like
// index 0.
int branch_ahead(int index) { return 1 + index % 3; }
int branch_behind(int index) { return 1 + (index / 3) % 3; }

// Every branch and its upstream start from the same base commit and diverge by branch_ahead and
// branch_behind commits, so callers can check results against those functions. The address of
// origin is only recorded; nothing is created at it.
void generate_branch_repository(const fs::path& dir, int branches) {
  if (fs::exists(dir)) throw std::runtime_error(fmt::format("{} exists already", dir.string()));
  fs::create_directories(dir);
  const std::string repo = dir.string();
  run_checked({"git", "init", "-q", "-b", "main", repo});
  run_checked({"git", "-C", repo, "config", "user.name", "Bench"});
  run_checked({"git", "-C", repo, "config", "user.email", "bench@example.com"});
  run_checked({"git", "-C", repo, "remote", "add", "origin", (dir.parent_path() / "origin.git").string()});

  std::string stream;
  int mark = 1;
  // Appends one commit and returns its mark, which the caller passes as `from` for the next one.
  // No file is changed, so each commit keeps its parent's tree and the import stays small.
  auto commit = [&](const std::string& ref, int from, const std::string& message) {
    ++mark;
    stream += fmt::format("commit {}\nmark :{}\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata {}\n{}\n",
                          ref, mark, message.size(), message);
    if (from > 0) stream += fmt::format("from :{}\n", from);
    stream += '\n';
    return mark;
  };
  const std::string readme = "branch benchmark\n";
  stream += fmt::format("blob\nmark :1\ndata {}\n{}\n", readme.size(), readme);
  // Mark 1 is the README blob and mark 2 the base commit. Branch 0, with one commit on each side,
  // then takes marks 3 and 4.
  ++mark;
  const int base = mark;
  stream += fmt::format(
      "commit refs/heads/main\nmark :{}\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata 5\nbase\n"
      "M 100644 :1 README\n\n",
      base);
  std::string config;
  for (int i = 0; i < branches; ++i) {
    const std::string name = branch_name(i);
    int local = base;
    for (int k = 0; k < branch_ahead(i); ++k) {
      local = commit("refs/heads/" + name, local, fmt::format("{} local {}\n\nBody of the commit.\n", name, k));
    }
    int remote = base;
    for (int k = 0; k < branch_behind(i); ++k) {
      remote = commit("refs/remotes/origin/" + name, remote, fmt::format("{} upstream {}\n", name, k));
    }
    // The merge entry names the branch as the remote knows it; the fetch rule written by `git
    // remote add` maps it to refs/remotes/origin.
    config += fmt::format("[branch \"{}\"]\n\tremote = origin\n\tmerge = refs/heads/{}\n", name, name);
  }
  stream += "done\n";
  run_checked({"git", "-C", repo, "fast-import", "--quiet", "--done"}, stream);
  run_checked({"git", "-C", repo, "reset", "-q", "--hard", "main"});

  // Thousands of `git config` runs would take minutes; the entries are appended as git writes them.
  std::ofstream out(dir / ".git" / "config", std::ios::binary | std::ios::app);
  out << config;
  if (!out) throw std::runtime_error("cannot append the branch configuration");
}

// Grows several lanes of commits side by side, merges them at random, and then spreads branches
// and tags over the result. It needs at least one commit and one lane. All commits share the tree
// of the first, as only that one adds a file.
void generate_history(const fs::path& dir, const HistoryShape& shape) {
  if (fs::exists(dir)) throw std::runtime_error(fmt::format("{} exists already", dir.string()));
  fs::create_directories(dir);
  const std::string repo = dir.string();
  run_checked({"git", "init", "-q", "-b", "main", repo});
  std::mt19937 rng(20240601);
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

  std::string stream;
  stream.reserve(static_cast<size_t>(shape.commits) * 150);
  // The mark of each lane's newest commit; 0 means that the lane has none yet, which works because
  // marks start at 1.
  std::vector<int> lane_tip(static_cast<size_t>(shape.lanes), 0);
  const std::string who = "Bench Author <bench@example.com>";
  // The first commit always goes to lane 0. Later ones do so a third of the time outright and
  // otherwise by an even draw over all lanes: with 8 lanes that is 1/3 + 2/3 × 1/8, about 42%.
  for (int mark = 1; mark <= shape.commits; ++mark) {
    // Lane 0 is the main line and gets most of the commits and the merges.
    const int lane = mark == 1 || below(3) == 0 ? 0 : below(shape.lanes);
    int& tip = lane_tip[static_cast<size_t>(lane)];
    // Commits are 30 seconds apart but shifted by -200 to +199, so dates do not follow the order
    // of the history. Mark 10 may be dated 1000000499 and mark 11 1000000130, which tests walks
    // that sort by date.
    const long time = 1000000000L + mark * 30L + below(400) - 200;
    stream += fmt::format("commit refs/bench/lane{}\nmark :{}\nauthor {} {} +0000\ncommitter {} {} +0000\n", lane, mark,
                          who, time, who, time);
    const std::string message = fmt::format("Change {}\n", mark);
    stream += fmt::format("data {}\n{}", message.size(), message);
    if (mark == 1) {
      stream += "M 100644 inline README\ndata 6\nbench\n";
    } else {
      // A lane's first commit forks from the main line, whose tip exists from mark 1 on.
      stream += fmt::format("from :{}\n", tip == 0 ? lane_tip[0] : tip);
      const int other = below(shape.lanes);
      // The chance of a merge is 1 in 6 on the main line and 1 in 20 elsewhere, provided the drawn
      // lane is a different one and already has a commit.
      if (lane_tip[static_cast<size_t>(other)] != 0 && other != lane && below(lane == 0 ? 6 : 20) == 0) {
        stream += fmt::format("merge :{}\n", lane_tip[static_cast<size_t>(other)]);
        // Now and then an octopus.
        const int third = below(shape.lanes);
        if (below(50) == 0 && third != lane && third != other && lane_tip[static_cast<size_t>(third)] != 0) {
          stream += fmt::format("merge :{}\n", lane_tip[static_cast<size_t>(third)]);
        }
      }
    }
    stream += '\n';
    tip = mark;
  }
  auto random_commit = [&] {
    // Half of the refs near the top of history, half anywhere.
    const int recent = std::max(1, shape.commits / 50);
    // With 10000 commits, `recent` is 200, so the first case draws from marks 9801 to 10000 and
    // the second from 1 to 10000.
    return below(2) == 0 ? shape.commits - below(recent) : 1 + below(shape.commits);
  };
  // A reset with a `from` points a reference at an existing commit without making a new one.
  stream += fmt::format("reset refs/heads/main\nfrom :{}\n\n", lane_tip[0]);
  for (int i = 0; i < shape.branches; ++i) stream += fmt::format("reset refs/heads/feature/{:04}\nfrom :{}\n\n", i, random_commit());
  for (int i = 0; i < shape.remote_branches; ++i) {
    stream += fmt::format("reset refs/remotes/origin/topic-{:04}\nfrom :{}\n\n", i, random_commit());
  }
  stream += fmt::format("reset refs/remotes/origin/main\nfrom :{}\n\n", lane_tip[0]);
  for (int i = 0; i < shape.tags; ++i) {
    // Even numbers become lightweight tags, which point straight at a commit; odd ones become
    // annotated tags with an object of their own, so readers have to peel them.
    if (i % 2 == 0) {
      stream += fmt::format("reset refs/tags/v{:04}\nfrom :{}\n\n", i, random_commit());
    } else {
      stream += fmt::format("tag r{:04}\nfrom :{}\ntagger {} 1600000000 +0000\ndata 8\nrelease\n\n", i, random_commit(), who);
    }
  }
  stream += "done\n";
  run_checked({"git", "-C", repo, "fast-import", "--quiet", "--done"}, stream);
  // The lanes only served to build the history.
  std::string deletions;
  // One update-ref takes all deletions on its input. Commits that no branch or tag reaches become
  // unreachable, so a walk from the references can find fewer than shape.commits.
  for (int lane = 0; lane < shape.lanes; ++lane) deletions += fmt::format("delete refs/bench/lane{}\n", lane);
  run_checked({"git", "-C", repo, "update-ref", "--stdin"}, deletions);
  run_checked({"git", "-C", repo, "symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  // As a clone or `git gc` leaves them: the references in packed-refs.
  run_checked({"git", "-C", repo, "pack-refs", "--all"});
}

// Builds a history whose files really change, line by line, with many authors and short side
// lines. `files` holds the current text in memory: edit changes it, and write_file puts the full
// new content into the commit being written.
void generate_team_history(const fs::path& dir, const TeamHistoryShape& shape) {
  if (fs::exists(dir)) throw std::runtime_error(fmt::format("{} exists already", dir.string()));
  fs::create_directories(dir);
  const std::string repo = dir.string();
  run_checked({"git", "init", "-q", "-b", "main", repo});
  std::mt19937 rng(20240715);
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

  // Every file's lines as they are on the tip being built; changes edit them in place.
  std::vector<std::vector<std::string>> files(static_cast<size_t>(shape.files));
  // Spreads the files over at most 100 folders: file 205 is src05/unit0205.txt.
  auto path_of = [](int file) { return fmt::format("src{:02}/unit{:04}.txt", file % 100, file); };
  int serial = 0;
  // The serial makes every generated line unique, so a line's origin can be traced to one commit
  // without chance matches.
  auto new_line = [&] { return fmt::format("statement {} of the generated history", ++serial); };
  for (auto& lines : files) {
    for (int i = 0; i < 30; ++i) lines.push_back(new_line());
  }
  auto content_of = [&](int file) {
    std::string text;
    for (const auto& line : files[static_cast<size_t>(file)]) text += line + '\n';
    return text;
  };
  // A few lines replaced, sometimes some added or removed.
  auto edit = [&](int file) {
    auto& lines = files[static_cast<size_t>(file)];
    const int replaced = 1 + below(3);
    // The same line may be drawn twice, so fewer than `replaced` lines can change. The check for
    // an empty file keeps below() from getting an empty range.
    for (int i = 0; i < replaced && !lines.empty(); ++i) lines[static_cast<size_t>(below(static_cast<int>(lines.size())))] = new_line();
    if (below(3) == 0) {
      const int added = 1 + below(5);
      // The extra 1 allows a position behind the last line.
      for (int i = 0; i < added; ++i) lines.insert(lines.begin() + below(static_cast<int>(lines.size()) + 1), new_line());
    }
    // Only files of more than 10 lines lose one, so removal never takes a file below 10.
    if (below(4) == 0 && lines.size() > 10) lines.erase(lines.begin() + below(static_cast<int>(lines.size())));
  };

  std::string stream;
  stream.reserve(static_cast<size_t>(shape.commits) * 2500);
  int mark = 0;
  std::int64_t time = shape.first_time;
  // Opens a commit and moves the clock on by 10 seconds, so dates rise with the marks. The caller
  // must add the parents first, then the files, then a blank line, which is the order fast-import
  // expects.
  auto header = [&](const std::string& ref, int author, const std::string& message) {
    ++mark;
    const std::string who = fmt::format("Author {0:02} <author{0:02}@example.com>", author);
    stream += fmt::format("commit {}\nmark :{}\nauthor {} {} +0000\ncommitter {} {} +0000\n", ref, mark, who, time, who, time);
    stream += fmt::format("data {}\n{}", message.size(), message);
    time += 10;
  };
  auto write_file = [&](int file) {
    const std::string text = content_of(file);
    stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", path_of(file), text.size(), text);
  };
  // Authors are uneven: a few do most of the work.
  auto some_author = [&] { return below(2) == 0 ? below(4) : below(shape.authors); };

  header("refs/heads/main", 0, "Initial import\n");
  for (int file = 0; file < shape.files; ++file) write_file(file);
  stream += '\n';
  int main_tip = mark;
  // Contents are written inline, so commits are the only marked objects and `mark` is also the
  // number of commits so far.
  while (mark < shape.commits) {
    // A side line takes 2 to 4 commits and its merge one more, so at most 5 marks; asking for more
    // than 6 left keeps the total within shape.commits. A merge_every of 0 turns side lines off.
    if (shape.merge_every > 0 && mark % shape.merge_every == 0 && mark + 6 < shape.commits) {
      // A side line from main's tip; main waits, so the merge's tree is the side's tip.
      std::vector<int> touched;
      int side_tip = main_tip;
      const int length = 2 + below(3);
      for (int i = 0; i < length; ++i) {
        header("refs/heads/side", some_author(), fmt::format("Side change {}\n", mark + 1));
        stream += fmt::format("from :{}\n", side_tip);
        const int file = below(shape.files);
        edit(file);
        write_file(file);
        touched.push_back(file);
        stream += '\n';
        side_tip = mark;
      }
      header("refs/heads/main", some_author(), "Merge the side line\n");
      stream += fmt::format("from :{}\nmerge :{}\n", main_tip, side_tip);
      // The merge starts from the tree of its first parent, main, so the side line's files have to
      // be written again or their changes would be lost. `files` still holds the side tip's text
      // here.
      for (int file : touched) write_file(file);
      stream += '\n';
      main_tip = mark;
      continue;
    }
    header("refs/heads/main", some_author(), fmt::format("Change {}\n", mark + 1));
    stream += fmt::format("from :{}\n", main_tip);
    const int changed = 1 + below(4);
    for (int i = 0; i < changed; ++i) {
      // A file may be drawn twice in one commit; the later entry replaces the earlier and contains
      // both edits.
      const int file = below(shape.files);
      edit(file);
      write_file(file);
    }
    stream += '\n';
    main_tip = mark;
  }
  stream += "done\n";
  run_checked({"git", "-C", repo, "fast-import", "--quiet", "--done"}, stream);
  // Every side line was merged, so its commits stay reachable from main once the helper reference
  // is gone.
  run_checked({"git", "-C", repo, "update-ref", "-d", "refs/heads/side"});
  // As an ordinary clone has it: one well-packed pack.
  run_checked({"git", "-C", repo, "repack", "-a", "-d", "-q"});
}

}  // namespace ruvo::bench
