#pragma once
// The blame benchmark's repositories: one long file with a long history of small edits.
#include <filesystem>
#include <optional>
#include <string>

namespace ruvo::bench {

enum class BlameHistory {
  // Each commit replaces one to four lines; one in five also inserts or deletes a line (the file stays near its
  // first size).
  edits,
  // Each commit inserts one line and replaces one to four; one in five also moves a block of 2 to 20 lines elsewhere
  // (the file grows by one line a commit).
  growing,
};

struct BlameShape {
  int lines = 5000;    // lines of the file at the first commit
  int commits = 2000;  // commits of kBlamedFile
  BlameHistory history = BlameHistory::edits;
};

// The two shapes the benchmark knows: "edits" (5,000 lines at the start, 5,004 at the end) and "growing" (3,066 at
// the start, 5,065 at the end); none for another name.
std::optional<BlameShape> blame_shape_named(const std::string& name);

inline constexpr const char* kBlamedFile = "src/engine.txt";

// Creates a repository at `dir` (which must not exist yet) whose main branch has `shape.commits` commits of
// kBlamedFile (plus a README touched now and then), by one `git fast-import` stream; then packs it as `git gc` does
// and checks main out.
void generate_blame_repository(const std::filesystem::path& dir, const BlameShape& shape);

}  // namespace ruvo::bench
