// ruvo-bench-diffs DIR [ROUNDS [CASE]]: get_working_diff (unstaged side) against `git diff`, and get_diff of a commit
// against `git diff <parent> <commit>`, on repositories with 2,000 and 5,000 modified files. Each side runs in a
// process of its own: our time is the command inside the process (through the dispatcher, the answer's text as the
// window hands it to the page included), git's
// the whole process; CPU is user + system time; peak memory is git's maximum resident set (wait4) and our process's
// own VmHWM. Runs are paired (git, then ours, on the same data) and the medians of the pairs' ratios are printed.
// Build in Release; the repositories are generated below DIR on first use.
//
// Each repository holds 6,000 files of 40 to 600 lines (about 45 characters each) in 300 folders. Commit "base" is
// checked out (HEAD, index and stat data, written after the files so that none is racily clean); commit "changed"
// (branch `changed`, parent "base") edits the chosen files and the work tree holds exactly that edit, uncommitted. In each edited file every n-th line (n from 6 to 25) is
// replaced, and every third edit inserts a line instead, so a file has a few to a few dozen hunks.
//
// wide-2000 is the working diff of a 60,000-file tree (3,000 folders, 30 lines a file, packed by `git repack -adf`)
// with one line replaced in each of 2,000 files.
//
// Cases (CASE runs one only, "all" every one): working-2000, working-5000, wide-2000, commit-2000, commit-5000. With a
// fourth argument "json" each pair gets a third run: the engine's records made into a JSON value and written as the
// window writes values (how the commands answered before they wrote their text file by file). With
// RUVO_BENCH_UNVERIFIED set in the environment our side reads objects without libgit2's hash check (to measure its
// share; the program keeps it on).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <git2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_process.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"
#include "git/diff/diff.hpp"
#include "git/git_manager.hpp"
#include "git/libgit2_setup.hpp"

namespace {

using namespace ruvo;
using bench::Clock;
using bench::median;
using bench::cpu_seconds;
using bench::in_child;
using bench::own_peak_mb;
using bench::spawn_measured;
using bench::Spawned;
using bench::seconds_since;
using bench::fs::path;

// The tree of a case: `files` files, 20 to a folder; `one_line` files hold 30 lines of which an edit replaces one,
// the others 40 to 600 lines edited all over.
struct Tree {
  int files = 6000;
  bool one_line = false;
};

constexpr int kFilesPerFolder = 20;

std::string diff_file_path(int index) {
  if (index < 10000) return fmt::format("src{:03}/unit_{:04}.c", index / kFilesPerFolder, index);
  return fmt::format("src{:04}/unit_{:05}.c", index / kFilesPerFolder, index);
}

int line_count(const Tree& tree, int index) { return tree.one_line ? 30 : 40 + (index * 7919) % 561; }

std::string base_line(int index, int line) {
  return fmt::format("  total_{} = combine(item_{}, {}, \"step {}\");\n", line % 97, index, line, line * 31 % 1000);
}

std::string base_content(const Tree& tree, int index) {
  std::string out;
  for (int line = 0; line < line_count(tree, index); ++line) out += base_line(index, line);
  return out;
}

std::string changed_content(const Tree& tree, int index) {
  const int every = tree.one_line ? 1000 : 6 + index % 20;
  std::string out;
  int edits = 0;
  for (int line = 0; line < line_count(tree, index); ++line) {
    if (tree.one_line ? line != 15 : line % every != every / 2) {
      out += base_line(index, line);
      continue;
    }
    if (++edits % 3 == 0 && !tree.one_line) {
      out += base_line(index, line);
      out += fmt::format("  trace(\"inserted {} in {}\");\n", line, index);
    } else {
      out += fmt::format("  total_{} = combine(item_{}, {}, \"edited {}\");\n", line % 97, index, line + 1, edits);
    }
  }
  return out;
}

// `changed` files spread evenly over all of them.
std::vector<bool> changed_files(int files, int changed) {
  std::vector<bool> chosen(static_cast<std::size_t>(files), false);
  for (int i = 0; i < files; ++i) {
    chosen[static_cast<std::size_t>(i)] =
        static_cast<long>(i + 1) * changed / files > static_cast<long>(i) * changed / files;
  }
  return chosen;
}

void generate(const path& dir, const Tree& tree, int changed) {
  const int files = tree.files;
  bench::fs::create_directories(dir);
  const std::string repo = dir.string();
  bench::run_checked({"git", "init", "-q", "-b", "main", repo});
  bench::run_checked({"git", "-C", repo, "config", "user.name", "Bench"});
  bench::run_checked({"git", "-C", repo, "config", "user.email", "bench@example.com"});
  const auto chosen = changed_files(files, changed);

  std::string stream;
  auto blob = [&](int mark, const std::string& content) {
    stream += fmt::format("blob\nmark :{}\ndata {}\n", mark, content.size());
    stream += content;
    stream += '\n';
  };
  for (int i = 0; i < files; ++i) blob(i + 1, base_content(tree, i));
  stream += "commit refs/heads/main\nmark :1000000\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata 5\nbase\n";
  for (int i = 0; i < files; ++i) stream += fmt::format("M 100644 :{} {}\n", i + 1, diff_file_path(i));
  stream += '\n';
  for (int i = 0; i < files; ++i) {
    if (chosen[static_cast<std::size_t>(i)]) blob(2000000 + i, changed_content(tree, i));
  }
  stream += "commit refs/heads/changed\nmark :1000001\ncommitter Bench <bench@example.com> 1700000100 +0000\n"
            "data 8\nchanged\nfrom :1000000\n";
  for (int i = 0; i < files; ++i) {
    if (chosen[static_cast<std::size_t>(i)]) stream += fmt::format("M 100644 :{} {}\n", 2000000 + i, diff_file_path(i));
  }
  stream += "\ndone\n";
  bench::run_checked({"git", "-C", repo, "fast-import", "--quiet", "--done"}, stream);
  // fast-import deltifies each blob against the one before it, 50 deep; the large tree is packed as gc packs it.
  if (tree.one_line) bench::run_checked({"git", "-C", repo, "repack", "-adfq"});
  bench::run_checked({"git", "-C", repo, "reset", "-q", "--hard", "main"});
  for (int i = 0; i < files; ++i) {
    if (chosen[static_cast<std::size_t>(i)]) std::ofstream(dir / diff_file_path(i), std::ios::binary) << changed_content(tree, i);
  }
  // Files written in the same second as the index are "racily clean" and would be hashed again by every run of
  // either side; an index written a little later, as in a repository in use, holds their stat data for good.
  ::sleep(2);
  bench::run_process({"git", "-C", repo, "update-index", "-q", "--refresh"});
}

struct Measure {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;
  std::size_t files = 0;
  std::size_t bytes = 0;
};

std::size_t count_files(const std::string& patch) {
  std::size_t files = patch.starts_with("diff --git ") ? 1 : 0;
  for (std::size_t at = patch.find("\ndiff --git "); at != std::string::npos; at = patch.find("\ndiff --git ", at + 1)) {
    ++files;
  }
  return files;
}

// The files of a diff answer: each is an object that begins with its path (a quote inside a text is escaped).
std::size_t count_answer_files(const std::string& text) {
  std::size_t files = 0;
  for (std::size_t at = text.find("{\"path\":"); at != std::string::npos; at = text.find("{\"path\":", at + 1)) ++files;
  return files;
}

struct Case {
  std::string name;
  int changed = 0;
  bool working = false;
  Tree tree;
};

struct Context {
  std::string self;
  path home;
  path scratch;
};

std::string commit_id(const std::string& repo, const std::string& revision) {
  std::string id = bench::run_checked({"git", "-C", repo, "rev-parse", revision});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

Measure run_git(const Context& context, const Case& which, const std::string& repo) {
  std::vector<std::string> argv = {"git", "-C", repo, "diff"};
  if (!which.working) {
    argv.push_back("main");
    argv.push_back("changed");
  }
  auto run = spawn_measured(argv, context.scratch / "git.out");
  if (run.status != 0) throw std::runtime_error("git diff failed");
  return {run.wall, cpu_seconds(run.usage), static_cast<double>(run.usage.ru_maxrss) / 1024.0, count_files(run.out),
          run.out.size()};
}

// `json`: the records' JSON value written as text (the answers' former route) instead of the command.
Measure run_ours(const Context& context, const Case& which, const std::string& repo, bool json = false) {
  const std::string kind = std::string(which.working ? "working" : "commit") + (json ? "-json" : "");
  auto run = spawn_measured({context.self, "--once", kind, repo, context.home.string()}, context.scratch / "ours.out");
  if (run.status != 0) throw std::runtime_error("our diff failed: " + run.out);
  Measure measure;
  std::istringstream fields(run.out);
  fields >> measure.wall >> measure.cpu >> measure.files >> measure.peak_mb >> measure.bytes;
  return measure;
}

// Our side, in a process of its own: prints "<wall s> <CPU s> <files> <peak MB> <JSON bytes>". With a fourth
// argument the JSON text is also written to that file (to compare builds).
int run_once(const std::string& kind, const std::string& repo, const path& home, const char* keep) {
  bench::isolate_environment(home);
  git::ensure_libgit2_initialised();
  // For measuring only: what libgit2's hash check of every object it reads costs (git does not re-hash them).
  if (std::getenv("RUVO_BENCH_UNVERIFIED") != nullptr) git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
  const bool working = kind.starts_with("working");
  const std::string from = working ? "" : commit_id(repo, "main");
  const std::string to = working ? "" : commit_id(repo, "changed");
  rusage before{};
  if (kind.ends_with("-json")) {
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    auto records = working ? git::get_working_diff(repo, std::nullopt, false) : git::get_diff(repo, from, to);
    if (!records) {
      fmt::print("{}\n", records.error().display());
      return 1;
    }
    Json value = git::to_json(std::move(*records));
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::size_t files = value.size();
    value = Json();
    const double wall = seconds_since(start);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    if (keep != nullptr) std::ofstream(keep, std::ios::binary) << text;
    fmt::print("{:.6f} {:.6f} {} {:.1f} {}\n", wall, cpu_seconds(after) - cpu_seconds(before), files, own_peak_mb(),
               text.size());
    return 0;
  }
  auto state = bench::state_with_repository(repo);
  commands::Dispatcher dispatcher(state);
  Json args = working ? Json{{"staged", false}, {"expectedRepo", repo}}
                      : Json{{"from", from}, {"to", to}, {"expectedRepo", repo}};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  auto result = dispatcher.run(working ? "get_working_diff" : "get_diff", args);
  if (!result) {
    fmt::print("{}\n", result.error());
    return 1;
  }
  // As the window hands the answer to the page.
  const std::string text = std::move(*result).page_text();
  result = Json();
  const double wall = seconds_since(start);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  if (keep != nullptr) std::ofstream(keep, std::ios::binary) << text;
  fmt::print("{:.6f} {:.6f} {} {:.1f} {}\n", wall, cpu_seconds(after) - cpu_seconds(before), count_answer_files(text),
             own_peak_mb(), text.size());
  return 0;
}

void print_case(const std::string& name, const std::vector<Measure>& git, const std::vector<Measure>& ours) {
  auto med = [](const std::vector<Measure>& runs, double Measure::*field) { return bench::median_of(runs, field); };
  auto ratio = [&](double Measure::*field) { return bench::median_ratio(git, ours, field); };
  fmt::print("{:<13} wall git {:7.1f} ms ours {:7.1f} ms ({:4.2f}x) | cpu git {:7.1f} ms ours {:7.1f} ms ({:4.2f}x) | "
             "peak git {:6.1f} MB ours {:6.1f} MB ({:4.2f}x) | files git {} ours {} | text git {:.1f} MB ours "
             "{:.1f} MB\n",
             name, med(git, &Measure::wall) * 1000, med(ours, &Measure::wall) * 1000, ratio(&Measure::wall),
             med(git, &Measure::cpu) * 1000, med(ours, &Measure::cpu) * 1000, ratio(&Measure::cpu),
             med(git, &Measure::peak_mb), med(ours, &Measure::peak_mb), ratio(&Measure::peak_mb), git.back().files,
             ours.back().files, static_cast<double>(git.back().bytes) / 1e6,
             static_cast<double>(ours.back().bytes) / 1e6);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--once") {
    return bench::run_reporting_errors([&] {
      if (run_once(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr) != 0) {
        throw std::runtime_error("the diff failed");
      }
    });
  }
  const auto rounds_given =
      bench::rounds_argument(argc, argv, 7, "[ROUNDS [working-2000|working-5000|wide-2000|commit-2000|commit-5000|all [json]]]");
  if (!rounds_given) return 2;
  const int rounds = *rounds_given;
  const std::string only = argc > 3 ? argv[3] : "";
  const bool with_json = argc > 4 && std::string(argv[4]) == "json";
  return bench::run_reporting_errors([&] {
    const path dir = bench::benchmark_folder(argv[1]);
    bench::fs::create_directories(dir);
    Context context{bench::fs::read_symlink("/proc/self/exe").string(),
                    dir.parent_path() / (dir.filename().string() + "-home"), dir};
    const std::vector<Case> cases = {{"working-2000", 2000, true},
                                     {"working-5000", 5000, true},
                                     {"wide-2000", 2000, true, Tree{60000, true}},
                                     {"commit-2000", 2000, false},
                                     {"commit-5000", 5000, false}};
    for (const auto& which : cases) {
      if (!only.empty() && only != "all" && only != which.name) continue;
      const path repo =
          dir / fmt::format("{}changed-{}", which.tree.one_line ? "wide-" : "", which.changed);
      bench::generate_once(repo, fmt::format("generating {} ...", repo.string()),
                           [&] { generate(repo, which.tree, which.changed); });
      run_git(context, which, repo.string());
      run_ours(context, which, repo.string());
      std::vector<Measure> git, ours, json;
      for (int i = 0; i < rounds; ++i) {
        git.push_back(run_git(context, which, repo.string()));
        ours.push_back(run_ours(context, which, repo.string()));
        if (with_json) json.push_back(run_ours(context, which, repo.string(), true));
      }
      print_case(which.name, git, ours);
      if (with_json) print_case("  JSON value", git, json);
    }
  });
}
