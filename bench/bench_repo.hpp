#pragma once
// Shared pieces of the benchmarks: an isolated git configuration, a process runner, and the generator of a large
// repository (by default 100,000 files in 2,000 folders, one commit, checked out).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ruvo::bench {

namespace fs = std::filesystem;

struct Shape {
  int folders = 2000;
  int files_per_folder = 50;
  int lines_per_file = 25;
};

// Points HOME and the XDG folders at `home` and hides the system configuration from both git and libgit2, so the
// user's settings (fsmonitor, untracked cache ...) never skew a run. Call before libgit2 is initialised.
void isolate_environment(const fs::path& home);

struct ProcessResult {
  int status = -1;  // exit code, -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs a program found on PATH without a shell; `input` is written to its standard input.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {});
// The same, failing loudly (exception) when the program does not exit with 0.
std::string run_checked(const std::vector<std::string>& argv, const std::string& input = {});

// `dir` (created) holding "repo": a repository of one empty commit, for drivers that time short commands in one.
void generate_one_commit_repository(const fs::path& dir);

std::string file_path(int folder, int file);
std::string file_content(const std::string& path, int lines);

// Creates the repository at `dir` (which must not exist yet): blobs, trees and the commit go through one
// `git fast-import` stream, then one checkout writes the work tree and the index.
void generate_repository(const fs::path& dir, const Shape& shape);

// A tree shaped like a large kernel source tree: `files` files in `folders` folders (the top-level ones included) of
// varying depth, one top-level folder holding `largest_share` of both, a few files at the top. Every path starts
// with `prefix` ("" or "name/", which puts the whole tree under one top-level folder). Deterministic.
struct TreeShape {
  int files = 70000;
  int folders = 4700;
  double largest_share = 0.4;
  std::string prefix;
  int lines_per_file = 25;
};

std::vector<std::string> kernel_like_paths(const TreeShape& shape);

// Like generate_repository, for the given file paths (each file's content made by file_content).
void generate_repository_from_paths(const fs::path& dir, const std::vector<std::string>& paths, int lines_per_file);

// Creates a repository at `dir` (which must not exist yet) with `branches` local branches b00000, b00001, ... on top
// of one base commit on main, each 1 to 3 commits ahead of and 1 to 3 behind its upstream refs/remotes/origin/<same
// name>, configured as in a clone. All commits go through one `git fast-import` stream; references stay loose.
void generate_branch_repository(const fs::path& dir, int branches);

// The branch name of `index` and how far it is ahead of and behind its upstream.
std::string branch_name(int index);
int branch_ahead(int index);
int branch_behind(int index);

struct HistoryShape {
  int commits = 1000000;
  int lanes = 40;           // lines of development that fork from and merge into each other
  int branches = 1000;      // local branches at random commits
  int remote_branches = 200;
  int tags = 800;           // every other one annotated
};

// Creates a repository at `dir` (which must not exist yet) whose history is made by one `git fast-import` stream:
// `commits` commits over `lanes` lines of development with merges between them (committer times rising, with noise
// so that some parents are newer than their children), main at the first lane's tip, and branches, remote-tracking
// branches and tags at random commits, all packed (packed-refs). No work tree is checked out.
void generate_history(const fs::path& dir, const HistoryShape& shape);

struct TeamHistoryShape {
  int commits = 50000;
  int files = 3000;           // in 100 folders, each about 30 lines long at first
  int authors = 40;
  int merge_every = 150;      // a short side line (2 to 4 commits) merged back into main
  std::int64_t first_time = 0;  // committer time of the first commit; every later one is 10 s newer
};

// Creates a repository at `dir` (which must not exist yet) for the team metrics: one `git fast-import` stream of
// `commits` commits on main (the first adds every file; each later one changes 1 to 4 files by a few lines, now and
// then adding or removing lines), with side lines merged back, by `authors` authors; HEAD on main, nothing checked out.
void generate_team_history(const fs::path& dir, const TeamHistoryShape& shape);

}  // namespace ruvo::bench
