#pragma once
// The blame benchmark's repository: one long file with a long history of small edits.
#include <filesystem>
#include <string>

namespace ruvo::bench {

struct BlameShape {
  int lines = 5000;     // lines of the file at the first commit (edits keep it near this size)
  int commits = 2000;   // commits, each changing a few lines here and there
};

inline constexpr const char* kBlamedFile = "src/engine.txt";

// Creates a repository at `dir` (which must not exist yet) whose main branch has `shape.commits` commits of
// kBlamedFile (plus a README touched now and then), by one `git fast-import` stream; then packs it as `git gc` does
// and checks main out. Each commit replaces one to four lines, and one in five also inserts or deletes a line.
void generate_blame_repository(const std::filesystem::path& dir, const BlameShape& shape);

}  // namespace ruvo::bench
