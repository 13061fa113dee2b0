#pragma once
// Histories made with `git fast-import`: commits with chosen parents and times (equal times, parents newer than
// children, octopus merges), raw author bytes, branches and tags, and the marks turned into commit ids.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {

class HistoryBuilder {
 public:
  struct Options {
    std::string author = "Ann Author";
    std::string email = "ann@example.com";
    std::string message;  // default: "commit <mark>\n"
  };

  // Adds a commit whose parents are earlier marks (first parent first); answers its mark.
  int commit(const std::vector<int>& parents, std::int64_t time, const Options& options) {
    const int mark = ++marks_;
    if (parents.empty()) stream_ += "reset refs/x/build\n";
    const std::string message = options.message.empty() ? fmt::format("commit {}\n", mark) : options.message;
    stream_ += fmt::format("commit refs/x/build\nmark :{}\n", mark);
    stream_ += fmt::format("author {} <{}> {} +0000\n", options.author, options.email, time);
    stream_ += fmt::format("committer Cy Committer <cy@example.com> {} +0000\n", time);
    stream_ += fmt::format("data {}\n{}\n", message.size(), message);
    for (size_t i = 0; i < parents.size(); ++i) stream_ += fmt::format("{} :{}\n", i == 0 ? "from" : "merge", parents[i]);
    const std::string content = fmt::format("content {}\n", mark);
    stream_ += fmt::format("M 100644 inline f.txt\ndata {}\n{}\n", content.size(), content);
    return mark;
  }
  int commit(const std::vector<int>& parents, std::int64_t time) { return commit(parents, time, Options{}); }

  void ref(const std::string& name, int mark) { stream_ += fmt::format("reset {}\nfrom :{}\n\n", name, mark); }
  void branch(const std::string& name, int mark) { ref("refs/heads/" + name, mark); }
  void tag(const std::string& name, int mark) { ref("refs/tags/" + name, mark); }
  void annotated_tag(const std::string& name, int mark) {
    stream_ += fmt::format("tag {}\nfrom :{}\ntagger Tia Tagger <tia@example.com> 1600000000 +0000\ndata 4\nnote\n",
                           name, mark);
  }

  // Runs the stream through `git fast-import` (refs are forced) and learns the new marks' ids.
  void import(const TestRepo& repo) {
    const std::string marks = (repo.path() / ".git" / "test-marks").string();
    platform::ProcessOptions options;
    options.program = "git";
    options.args = {"-C", repo.path().string(), "fast-import", "--quiet", "--force", "--import-marks-if-exists=" + marks,
                    "--export-marks=" + marks};
    auto ran = platform::run_process(options, stream_ + "done\n");
    ASSERT_TRUE(ran && ran->status.code == 0) << (ran ? ran->err : ran.error().message());
    stream_.clear();
    std::istringstream in(read_file(marks));
    std::string mark, id;
    while (in >> mark >> id) ids_[std::stoi(mark.substr(1))] = id;
  }

  const std::string& id(int mark) const { return ids_.at(mark); }

 private:
  int marks_ = 0;
  std::string stream_;
  std::map<int, std::string> ids_;
};

}  // namespace ruvo::testing
