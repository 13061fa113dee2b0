/*
 * Builds a blame history in memory and hands it to git as one stream. A vector holds the current
 * lines of the file; each commit after the first edits it in place, then writes the whole file out
 * as that commit's content. A single random generator drives the edits, so their order decides the
 * result. Packing and checkout follow once the import has succeeded.
 */
#include "blame_repo.hpp"

#include <fmt/core.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "bench_repo.hpp"

namespace ruvo::bench {

std::optional<BlameShape> blame_shape_named(const std::string& name) {
  if (name == "edits") return BlameShape{};
  // The 1,999 commits after the first each add one line and block moves keep the count, so 3066 +
  // 1999 = 5065.
  if (name == "growing") return BlameShape{.lines = 3066, .commits = 2000, .history = BlameHistory::growing};
  return std::nullopt;
}

void generate_blame_repository(const fs::path& dir, const BlameShape& shape) {
  if (fs::exists(dir)) throw std::runtime_error(fmt::format("{} exists already", dir.string()));
  fs::create_directories(dir);
  const std::string repo = dir.string();
  run_checked({"git", "init", "-q", "-b", "main", repo});
  // The fixed seed makes runs repeatable. Adding, removing or reordering a draw changes everything
  // generated after it.
  std::mt19937 rng(20261214);
  // Yields 0 to n - 1, so n must be at least 1.
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(shape.lines) + 1000);
  for (int i = 0; i < shape.lines; ++i) lines.push_back(fmt::format("v{:05} = f{:04}(a, b);\n", i, below(10000)));

  const char* authors[] = {"Ann Author <ann@example.com>", "Bo Builder <bo@example.com>",
                           "Cy Coder <cy@example.com>",    "Di Dev <di@example.com>",
                           "Ed Editor <ed@example.com>",   "Flo Fixer <flo@example.com>"};
  std::string stream;
  for (int mark = 1; mark <= shape.commits; ++mark) {
    if (mark > 1) {
      const int replaced = 1 + below(4);
      for (int i = 0; i < replaced; ++i) {
        lines[static_cast<size_t>(below(static_cast<int>(lines.size())))] =
            fmt::format("w{:05} = g{:04}(c, {});\n", mark, below(10000), i);
      }
      if (shape.history == BlameHistory::growing) {
        // The + 1 lets the new line land after the last one.
        const auto at = static_cast<std::ptrdiff_t>(below(static_cast<int>(lines.size()) + 1));
        lines.insert(lines.begin() + at, fmt::format("n{:05} = h(d);\n", mark));
        if (below(5) == 0) {
          const int length = 2 + below(19);
          // length is 2 to 20, so the file must hold more lines than that for the range to be
          // valid.
          const auto from = static_cast<std::ptrdiff_t>(below(static_cast<int>(lines.size()) - length));
          std::vector<std::string> block(lines.begin() + from, lines.begin() + from + length);
          lines.erase(lines.begin() + from, lines.begin() + from + length);
          // Drawn after the erase, because the valid positions have shrunk by length.
          const auto to = static_cast<std::ptrdiff_t>(below(static_cast<int>(lines.size()) + 1));
          lines.insert(lines.begin() + to, block.begin(), block.end());
        }
      } else if (below(5) == 0) {
        const auto at = static_cast<size_t>(below(static_cast<int>(lines.size())));
        // Below 10 lines it always inserts, which keeps the file from running empty and below()
        // from getting 0.
        if (below(2) == 0 || lines.size() < 10) {
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), fmt::format("n{:05} = h(d);\n", mark));
        } else {
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    }
    std::string content;
    for (const auto& line : lines) content += line;
    const char* who = authors[below(6)];
    const long time = 1500000000L + mark * 3600L;
    stream += fmt::format("commit refs/heads/main\nmark :{}\nauthor {} {} +0000\ncommitter {} {} +0000\n", mark, who,
                          time, who, time);
    const std::string message = fmt::format("Edit {}\n", mark);
    // fast-import reads exactly the announced number of bytes, newline included: "Edit 7\n" is 7.
    stream += fmt::format("data {}\n{}", message.size(), message);
    if (mark > 1) stream += fmt::format("from :{}\n", mark - 1);
    stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", kBlamedFile, content.size(), content);
    // True for marks 1, 51, 101 and so on.
    if (mark % 50 == 1) {
      const std::string readme = fmt::format("release {}\n", mark);
      stream += fmt::format("M 100644 inline README\ndata {}\n{}\n", readme.size(), readme);
    }
    stream += '\n';
  }
  // With --done, git fails if this line is missing, so a stream cut short is not taken as
  // complete.
  stream += "done\n";
  run_checked({"git", "-C", repo, "fast-import", "--quiet", "--done"}, stream);
  // As a repository usually is: packed by gc, main checked out.
  run_checked({"git", "-C", repo, "gc", "--quiet"});
  // fast-import writes objects and references only; this fills the index and the work tree.
  run_checked({"git", "-C", repo, "reset", "-q", "--hard", "main"});
}

}  // namespace ruvo::bench
