// The graph's own walk against libgit2's topological, time-sorted walk on generated histories: merges, an octopus,
// equal commit times, parents newer than their children, tips sharing a commit, a tag outside every branch; without a
// commit-graph file, with a full one and with a stale one. Every page, by offset or by afterHash, from a kept walk or
// a fresh one, is a slice of the same whole walk.
#include <git2.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "git/history/commit_graph_file.hpp"
#include "git/history/commit_walk.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/history/history.hpp"
#include "git/repo_objects.hpp"
#include "git/history/walk_cache.hpp"
#include "git/mapped_packs.hpp"
#include "history_fixture.hpp"

namespace ruvo::testing {
namespace {

using git::oid_hex;

struct Shape {
  unsigned seed;
  bool distinct_times;
};

// Adds `count` random commits on top of `marks` (parents picked among recent commits, times either all distinct or
// drawn from a handful of values, often older than a parent's) and points branches and tags at some of them.
void grow(HistoryBuilder& history, std::vector<int>& marks, std::mt19937& rng, int count, bool distinct,
          std::set<std::int64_t>& used_times, int round) {
  auto pick = [&](int window) {
    const int span = std::min<int>(window, static_cast<int>(marks.size()));
    return marks[marks.size() - 1 - std::uniform_int_distribution<int>(0, span - 1)(rng)];
  };
  for (int i = 0; i < count; ++i) {
    std::vector<int> parents;
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (!marks.empty() && roll >= 4) {
      const int wanted = roll < 75 ? 1 : roll < 95 ? 2 : 4;  // plain, merge, octopus
      for (int p = 0; p < wanted * 2 && static_cast<int>(parents.size()) < wanted; ++p) {
        const int parent = pick(12);
        if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
      }
    }
    std::int64_t time;
    if (distinct) {
      do {
        time = std::uniform_int_distribution<std::int64_t>(1000000, 1000000 + 50 * count * (round + 1))(rng);
      } while (!used_times.insert(time).second);
    } else {
      time = 1000000 + 10 * std::uniform_int_distribution<std::int64_t>(0, 4)(rng);
    }
    marks.push_back(history.commit(parents, time));
  }
  for (int b = 0; b < 6; ++b) history.branch(fmt::format("b{}-{}", round, b), pick(40));
  history.ref(fmt::format("refs/remotes/origin/r{}", round), pick(40));
  history.branch(fmt::format("shared{}", round), marks.back());  // tips sharing a commit
  history.branch(round == 0 ? "main" : fmt::format("tip{}", round), marks.back());
  history.tag(fmt::format("t{}", round), pick(60));
  history.annotated_tag(fmt::format("a{}", round), pick(60));
}

// libgit2's own walk over the same tips.
std::vector<std::string> libgit2_walk(git_repository* repo, const std::vector<git_oid>& tips) {
  auto walk = git::acquire(git_revwalk_new, repo);
  EXPECT_TRUE(walk);
  git_revwalk_sorting(walk->get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  for (const auto& tip : tips) EXPECT_EQ(git_revwalk_push(walk->get(), &tip), 0);
  std::vector<std::string> order;
  git_oid id;
  while (git_revwalk_next(&id, walk->get()) == 0) order.push_back(oid_hex(id));
  return order;
}

// The rules where times tie: same commits; each one out only after all its children, and never while a commit
// whose children are all out has a more recent commit time.
void expect_rules(git_repository* repo, const std::vector<std::string>& reference, const std::vector<std::string>& ours) {
  ASSERT_EQ(std::set<std::string>(reference.begin(), reference.end()), std::set<std::string>(ours.begin(), ours.end()));
  ASSERT_EQ(reference.size(), ours.size());
  std::map<std::string, std::vector<std::string>> parents;
  std::map<std::string, std::int64_t> time;
  std::map<std::string, int> children;
  for (const auto& hex : ours) {
    git_oid id;
    git_oid_fromstr(&id, hex.c_str());
    auto commit = git::acquire(git_commit_lookup, repo, &id);
    ASSERT_TRUE(commit);
    time[hex] = git_commit_time(commit->get());
    for (unsigned i = 0; i < git_commit_parentcount(commit->get()); ++i) {
      const std::string parent = oid_hex(*git_commit_parent_id(commit->get(), i));
      parents[hex].push_back(parent);
      ++children[parent];
    }
  }
  std::multiset<std::int64_t> ready;
  for (const auto& hex : ours) {
    if (children[hex] == 0) ready.insert(time[hex]);
  }
  for (const auto& hex : ours) {
    ASSERT_EQ(children[hex], 0) << hex << " came out before a child";
    ASSERT_EQ(time[hex], *ready.rbegin()) << hex << " came out before a more recent commit";
    ready.erase(ready.find(time[hex]));
    for (const auto& parent : parents[hex]) {
      if (--children[parent] == 0) ready.insert(time[parent]);
    }
  }
}

std::vector<std::string> page_hashes(const git::GitResult<std::vector<git::CommitInfo>>& page) {
  EXPECT_TRUE(page) << (page ? "" : page.error().display());
  std::vector<std::string> out;
  if (page) {
    for (const auto& info : *page) out.push_back(info.hash);
  }
  return out;
}

// Every page of `size`, by offset and by afterHash, with a kept walk and without, is the matching slice.
void expect_pages(const std::string& path, const std::vector<std::string>& whole, std::size_t size) {
  git::WalkCache by_offset_cache, by_hash_cache;
  std::string after;
  for (std::size_t start = 0; start <= whole.size(); start += size) {
    const std::vector<std::string> slice(whole.begin() + static_cast<long>(start),
                                         whole.begin() + static_cast<long>(std::min(whole.size(), start + size)));
    git::GraphPageRequest by_offset{.skip = start, .after_hash = std::nullopt, .limit = size};
    EXPECT_EQ(page_hashes(git::get_commit_graph(path, by_offset)), slice) << "offset " << start;
    EXPECT_EQ(page_hashes(git::get_commit_graph(path, by_offset, &by_offset_cache)), slice) << "kept, offset " << start;
    if (start > 0) {
      git::GraphPageRequest by_hash{.skip = std::nullopt, .after_hash = whole[start - 1], .limit = size};
      EXPECT_EQ(page_hashes(git::get_commit_graph(path, by_hash, &by_hash_cache)), slice) << "kept, after " << start;
      EXPECT_EQ(page_hashes(git::get_commit_graph(path, by_hash)), slice) << "after " << start;
    }
  }
}

// `commits` commits in one line, one a second, on "main", imported into `repo`; answers the tip's mark.
int import_line(const TestRepo& repo, HistoryBuilder& history, int commits) {
  int previous = history.commit({}, 1000);
  for (int i = 1; i < commits; ++i) previous = history.commit({previous}, 1000 + i);
  history.branch("main", previous);
  history.import(repo);
  return previous;
}

void check_repository(const TestRepo& repo, bool distinct) {
  const std::string path = repo.workdir();
  auto opened = git::open_repo(path);
  ASSERT_TRUE(opened);
  auto tips = git::collect_graph_tips(opened->get());
  ASSERT_TRUE(tips);
  const auto reference = libgit2_walk(opened->get(), tips->pushed);
  auto walk = git::CommitWalk::start(opened->get(), tips->pushed);
  ASSERT_TRUE(walk) << walk.error().display();
  ASSERT_TRUE((*walk)->advance_to(opened->get(), 100000));
  std::vector<std::string> ours;
  for (std::size_t i = 0; i < (*walk)->emitted(); ++i) ours.push_back(oid_hex((*walk)->id_at(i)));
  if (distinct) {
    EXPECT_EQ(ours, reference);
  } else {
    expect_rules(opened->get(), reference, ours);
  }
  git::GraphPageRequest all{.skip = 0, .after_hash = std::nullopt, .limit = 1000};
  ASSERT_LT(ours.size(), 1000u);
  EXPECT_EQ(page_hashes(git::get_commit_graph(path, all)), ours);
  expect_pages(path, ours, 23);
}

class CommitWalkDifferential : public ::testing::TestWithParam<Shape> {};

TEST_P(CommitWalkDifferential, MatchesLibgit2WithoutFullAndStaleGraph) {
  const Shape shape = GetParam();
  std::mt19937 rng(shape.seed);
  TestRepo repo;
  HistoryBuilder history;
  std::vector<int> marks;
  std::set<std::int64_t> used;
  grow(history, marks, rng, 220, shape.distinct_times, used, 0);
  const int lone = history.commit({}, 999999);  // a root only a tag reaches
  history.commit({lone}, 2000000);
  history.tag("outside", lone + 1);
  history.import(repo);
  repo.git({"update-ref", "-d", "refs/x/build"});

  SCOPED_TRACE("no commit-graph");
  check_repository(repo, shape.distinct_times);
  repo.git({"commit-graph", "write", "--reachable"});
  {
    SCOPED_TRACE("full commit-graph");
    check_repository(repo, shape.distinct_times);
  }
  grow(history, marks, rng, 60, shape.distinct_times, used, 1);
  history.import(repo);
  repo.git({"update-ref", "-d", "refs/x/build"});
  {
    SCOPED_TRACE("stale commit-graph");
    check_repository(repo, shape.distinct_times);
  }
  // A split chain of two files, the newer one written after more commits, then stale again.
  fs::remove(repo.path() / ".git/objects/info/commit-graph");
  repo.git({"commit-graph", "write", "--reachable", "--split"});
  grow(history, marks, rng, 40, shape.distinct_times, used, 2);
  history.import(repo);
  repo.git({"update-ref", "-d", "refs/x/build"});
  repo.git({"commit-graph", "write", "--reachable", "--split=no-merge"});
  auto chain = git::CommitGraphFile::open((repo.path() / ".git/objects/").string());
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->files(), 2u);
  {
    SCOPED_TRACE("split commit-graph chain");
    check_repository(repo, shape.distinct_times);
  }
  grow(history, marks, rng, 30, shape.distinct_times, used, 3);
  history.import(repo);
  repo.git({"update-ref", "-d", "refs/x/build"});
  {
    SCOPED_TRACE("stale split chain");
    check_repository(repo, shape.distinct_times);
  }
  // Repacked hard, without a commit-graph file: the commits are read from deltas of one another.
  fs::remove_all(repo.path() / ".git/objects/info/commit-graphs");
  repo.git({"repack", "-q", "-a", "-d", "-f", "--depth=50", "--window=250"});
  {
    SCOPED_TRACE("repacked, no commit-graph");
    check_repository(repo, shape.distinct_times);
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, CommitWalkDifferential,
                         ::testing::Values(Shape{1, true}, Shape{2, true}, Shape{3, false}, Shape{4, false}));

// Without a commit-graph file the whole history is read before the first page, part of it on a second thread: a
// packed history wide enough for both threads to read, under loose commits (which the second thread leaves to the
// walk) with merges into it; a loose commit gone missing is an error, not a hang.
TEST(CommitWalk, WithoutAGraphReadsPackedAndLooseCommitsAndReportsAMissingOne) {
  TestRepo repo;
  HistoryBuilder history;
  std::mt19937 rng(11);
  std::vector<int> marks;
  std::set<std::int64_t> used;
  grow(history, marks, rng, 300, true, used, 0);
  history.import(repo);
  repo.git({"update-ref", "-d", "refs/x/build"});
  const std::string tree = trimmed(repo.git({"rev-parse", "main^{tree}"}));
  std::string tip = trimmed(repo.git({"rev-parse", "main"}));
  std::vector<std::string> loose;
  for (int i = 0; i < 24; ++i) {
    std::string text = "tree " + tree + "\nparent " + tip + "\n";
    if (i % 6 == 0) text += "parent " + trimmed(repo.git({"rev-parse", fmt::format("b0-{}", i / 6)})) + "\n";
    text += fmt::format("author A <a@example.com> {} +0000\ncommitter C <c@example.com> {} +0000\n\nloose {}\n",
                        3000000 + i, 3000000 + i, i);
    repo.write("commit.txt", text);
    tip = trimmed(repo.git({"hash-object", "-t", "commit", "-w", "commit.txt"}));
    loose.push_back(tip);
  }
  repo.git({"update-ref", "refs/heads/main", tip});
  ASSERT_TRUE(fs::exists(repo.path() / ".git/objects" / loose[10].substr(0, 2) / loose[10].substr(2)));
  check_repository(repo, true);

  fs::remove(repo.path() / ".git/objects" / loose[10].substr(0, 2) / loose[10].substr(2));
  auto opened = git::open_repo(repo.workdir());
  ASSERT_TRUE(opened);
  auto tips = git::collect_graph_tips(opened->get());
  ASSERT_TRUE(tips);
  auto walk = git::CommitWalk::start(opened->get(), tips->pushed);
  ASSERT_TRUE(walk) << walk.error().display();
  EXPECT_FALSE((*walk)->advance_to(opened->get(), 100));
  git::GraphPageRequest first{.skip = 0, .after_hash = std::nullopt, .limit = 100};
  EXPECT_FALSE(git::get_commit_graph(repo.workdir(), first));
}

// A chunk's offset in a commit-graph file, from the chunk table (which comes before any chunk); none without it.
std::optional<std::size_t> chunk_offset(const std::string& bytes, const char* id) {
  for (std::size_t row = 8; row + 12 <= bytes.size() && bytes.compare(row, 4, std::string(4, '\0')) != 0; row += 12) {
    if (bytes.compare(row, 4, id) != 0) continue;
    std::size_t offset = 0;
    for (int i = 0; i < 8; ++i) offset = offset << 8 | static_cast<unsigned char>(bytes[row + 4 + i]);
    return offset;
  }
  return std::nullopt;
}

std::uint32_t be32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A file that contradicts itself in the generations the walk stops by: the page is still right, the walk starting
// over without the file, and a cache does not offer that file again while it is the same file.
TEST(CommitWalk, UsesTheGraphFileAndIgnoresABrokenOne) {
  struct Case {
    const char* name;
    bool corrected_dates;  // false: written without them, so generations are topological levels
    void (*damage)(std::string& bytes, std::size_t data, std::size_t offsets);
  };
  const Case cases[] = {
      {"levels that do not fall from child to parent", false,
       [](std::string& bytes, std::size_t data, std::size_t) {
         for (std::size_t row = data; row + 36 <= data + 50 * 36; row += 36) {
           put_be32(bytes, row + 28, be32_at(bytes, row + 28) & 3u);  // level 0, the time's top bits kept
         }
       }},
      {"corrected dates that do not fall from child to parent", true,
       [](std::string& bytes, std::size_t data, std::size_t offsets) {
         for (std::size_t i = 0; i < 50; ++i) {
           put_be32(bytes, offsets + 4 * i, 5000 - be32_at(bytes, data + 36 * i + 32));  // every date 5000
         }
       }},
      {"corrected dates in large offsets the file does not have", true,
       [](std::string& bytes, std::size_t, std::size_t offsets) {
         for (std::uint32_t i = 0; i < 50; ++i) put_be32(bytes, offsets + 4 * i, 0x80000000u | i);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestRepo repo;
    HistoryBuilder history;
    import_line(repo, history, 50);
    if (test.corrected_dates) {
      repo.git({"commit-graph", "write", "--reachable"});
    } else {
      repo.git({"-c", "commitGraph.generationVersion=1", "commit-graph", "write", "--reachable"});
    }
    const std::string objects = (repo.path() / ".git/objects/").string();
    auto graph = git::CommitGraphFile::open(objects);
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->corrected_dates(), test.corrected_dates);
    auto opened = git::open_repo(repo.workdir());
    ASSERT_TRUE(opened);
    auto tips = git::collect_graph_tips(opened->get());
    ASSERT_TRUE(tips);
    const auto reference = libgit2_walk(opened->get(), tips->pushed);
    auto walk = git::CommitWalk::start(opened->get(), tips->pushed);
    ASSERT_TRUE(walk);
    EXPECT_TRUE((*walk)->uses_graph());

    const auto file = repo.path() / ".git/objects/info/commit-graph";
    const std::string bytes = read_file(file);
    const auto data = chunk_offset(bytes, "CDAT");
    const auto offsets = chunk_offset(bytes, "GDA2");
    ASSERT_TRUE(data);
    ASSERT_EQ(offsets.has_value(), test.corrected_dates);
    std::string damaged = bytes;
    test.damage(damaged, *data, offsets.value_or(0));
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    write_file(file, damaged);
    git::GraphPageRequest all{.skip = 0, .after_hash = std::nullopt, .limit = 1000};
    EXPECT_EQ(page_hashes(git::get_commit_graph(repo.workdir(), all)), reference);
    git::WalkCache cache;
    EXPECT_EQ(page_hashes(git::get_commit_graph(repo.workdir(), all, &cache)), reference);
    EXPECT_EQ(cache.commit_graph(objects), nullptr);
    cache.clear();
    git::GraphPageRequest later{.skip = 10, .after_hash = std::nullopt, .limit = 1000};
    EXPECT_EQ(page_hashes(git::get_commit_graph(repo.workdir(), later, &cache)),
              std::vector<std::string>(reference.begin() + 10, reference.end()));

    // A damaged header: the file is not used and the walk is still right.
    damaged = bytes;
    damaged[4] = 9;
    write_file(file, damaged);
    auto plain = git::CommitWalk::start(opened->get(), tips->pushed);
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*plain)->uses_graph());
    ASSERT_TRUE((*plain)->advance_to(opened->get(), 1000));
    std::vector<std::string> ours;
    for (std::size_t i = 0; i < (*plain)->emitted(); ++i) ours.push_back(oid_hex((*plain)->id_at(i)));
    EXPECT_EQ(ours, reference);
  }
}

// Corrected dates too large for their four bytes, which git keeps in the large offsets: a commit 95 years older
// than its parent. The walk takes them from there and keeps the file.
TEST(CommitWalk, ReadsCorrectedDatesFromTheLargeOffsets) {
  TestRepo repo;
  HistoryBuilder history;
  const int future = history.commit({}, 3000000000);
  int previous = history.commit({future}, 1000);
  const int side = history.commit({future}, 1500);
  for (int i = 1; i < 20; ++i) {
    previous = history.commit(i == 10 ? std::vector<int>{previous, side} : std::vector<int>{previous}, 1000 + i);
  }
  history.branch("main", previous);
  history.branch("side", side);
  history.import(repo);
  repo.git({"commit-graph", "write", "--reachable"});
  const std::string objects = (repo.path() / ".git/objects/").string();
  const std::string bytes = read_file(repo.path() / ".git/objects/info/commit-graph");
  ASSERT_TRUE(chunk_offset(bytes, "GDO2"));
  auto graph = git::CommitGraphFile::open(objects);
  ASSERT_TRUE(graph);
  EXPECT_TRUE(graph->corrected_dates());

  auto opened = git::open_repo(repo.workdir());
  ASSERT_TRUE(opened);
  auto tips = git::collect_graph_tips(opened->get());
  ASSERT_TRUE(tips);
  const auto reference = libgit2_walk(opened->get(), tips->pushed);
  git::WalkCache cache;
  for (std::size_t size : {1u, 3u, 1000u}) {
    cache.clear();
    std::vector<std::string> ours;
    for (std::size_t start = 0; start < reference.size(); start += size) {
      git::GraphPageRequest page{.skip = start, .after_hash = std::nullopt, .limit = size};
      const auto hashes = page_hashes(git::get_commit_graph(repo.workdir(), page, &cache));
      ours.insert(ours.end(), hashes.begin(), hashes.end());
    }
    EXPECT_EQ(ours, reference) << "pages of " << size;
    EXPECT_NE(cache.commit_graph(objects), nullptr);
  }
  auto walk = git::CommitWalk::start(opened->get(), tips->pushed, std::move(graph));
  ASSERT_TRUE(walk);
  EXPECT_TRUE((*walk)->uses_graph());
  ASSERT_TRUE((*walk)->advance_to(opened->get(), 1000));
  EXPECT_FALSE((*walk)->graph_failed());
  EXPECT_EQ((*walk)->emitted(), reference.size());
}

// Pages through a cache share one mapping of the commit-graph file while it is the same file, and take up the file
// git writes next (a new file renamed into place), a chain in its place, or none, at the next page.
TEST(CommitWalk, ACacheKeepsTheGraphFileWhileItIsTheSameFile) {
  TestRepo repo;
  HistoryBuilder history;
  int previous = import_line(repo, history, 40);
  repo.git({"update-ref", "-d", "refs/x/build"});
  repo.git({"commit-graph", "write", "--reachable"});
  const std::string objects = (repo.path() / ".git/objects/").string();
  git::WalkCache cache;
  const git::GraphPageRequest first_page{.skip = 0, .after_hash = std::nullopt, .limit = 1000};
  auto expect_page = [&](const char* what) {
    SCOPED_TRACE(what);
    auto opened = git::open_repo(repo.workdir());
    ASSERT_TRUE(opened);
    auto tips = git::collect_graph_tips(opened->get());
    ASSERT_TRUE(tips);
    EXPECT_EQ(page_hashes(git::get_commit_graph(repo.workdir(), first_page, &cache)),
              libgit2_walk(opened->get(), tips->pushed));
  };

  expect_page("first file");
  const auto kept = cache.commit_graph(objects);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->count(), 40u);
  expect_page("first file, again");
  EXPECT_EQ(cache.commit_graph(objects), kept);

  // New commits: outside the kept file until git writes a new one.
  for (int i = 0; i < 10; ++i) previous = history.commit({previous}, 2000 + i);
  history.branch("main", previous);
  history.import(repo);
  repo.git({"update-ref", "-d", "refs/x/build"});
  expect_page("stale file");
  EXPECT_EQ(cache.commit_graph(objects), kept);
  repo.git({"commit-graph", "write", "--reachable"});
  expect_page("rewritten file");
  const auto rewritten = cache.commit_graph(objects);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten, kept);
  EXPECT_EQ(rewritten->count(), 50u);

  // The same file written over in place (git never does; a copy or a restore can): it is read again. The bytes come
  // from git's next file, after which the kept one is put back under its name for the page that keeps it.
  for (int i = 0; i < 5; ++i) previous = history.commit({previous}, 3000 + i);
  history.branch("main", previous);
  history.import(repo);
  repo.git({"update-ref", "-d", "refs/x/build"});
  const auto file = repo.path() / ".git/objects/info/commit-graph";
  const auto aside = repo.path() / ".git/objects/info/commit-graph-aside";
  fs::create_hard_link(file, aside);
  repo.git({"commit-graph", "write", "--reachable"});
  const std::string next_bytes = read_file(file);
  fs::rename(aside, file);
  expect_page("the file put back");
  const auto put_back = cache.commit_graph(objects);
  ASSERT_TRUE(put_back);
  EXPECT_EQ(put_back->count(), 50u);
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  write_file(file, next_bytes);
  expect_page("written over in place");
  const auto written_over = cache.commit_graph(objects);
  ASSERT_TRUE(written_over);
  EXPECT_NE(written_over, put_back);
  EXPECT_EQ(written_over->count(), 55u);

  fs::remove(repo.path() / ".git/objects/info/commit-graph");
  repo.git({"commit-graph", "write", "--reachable", "--split"});
  expect_page("chain");
  const auto chain = cache.commit_graph(objects);
  ASSERT_TRUE(chain);
  EXPECT_NE(chain, rewritten);
  EXPECT_EQ(chain->files(), 1u);
  EXPECT_EQ(chain->count(), 55u);

  fs::remove_all(repo.path() / ".git/objects/info/commit-graphs");
  expect_page("no file");
  EXPECT_EQ(cache.commit_graph(objects), nullptr);

  // The packs the records are read from are kept while the pack folder is unchanged.
  auto packs = cache.take_packs(objects);
  const git::MappedPacks* mapped = packs.mapped.get();
  cache.keep_packs(std::move(packs));
  packs = cache.take_packs(objects);
  EXPECT_EQ(packs.mapped.get(), mapped);
  // Two pages in flight across a fetch (a new pack): the packs mapped before it are not kept, whichever page ends
  // last.
  previous = history.commit({previous}, 4000);
  history.branch("main", previous);
  history.import(repo);  // a small import leaves loose objects
  repo.git({"update-ref", "-d", "refs/x/build"});
  repo.git({"repack", "-q", "-d"});
  auto after_fetch = cache.take_packs(objects);
  const git::MappedPacks* mapped_after = after_fetch.mapped.get();
  cache.keep_packs(std::move(after_fetch));
  cache.keep_packs(std::move(packs));
  packs = cache.take_packs(objects);
  EXPECT_EQ(packs.mapped.get(), mapped_after);
  git_oid fetched;
  ASSERT_EQ(git_oid_fromstr(&fetched, history.id(previous).c_str()), 0);
  EXPECT_TRUE(packs.mapped->find(fetched));
  cache.keep_packs(std::move(packs));
  expect_page("fetched");
  // A repack replaces them.
  repo.git({"repack", "-q", "-a", "-d", "-f"});
  expect_page("repacked");
  cache.clear();
  expect_page("after the repository was closed");
}


// Pages asked from several threads at once through one cache, while git repacks and writes the commit-graph file
// anew under them: fresh walks share the kept file, pages hand the kept packs on, and every page is the same slice of
// the same history.
TEST(CommitWalk, PagesFromSeveralThreadsShareOneCacheWhileGitRewritesFiles) {
  TestRepo repo;
  HistoryBuilder history;
  std::vector<int> marks{history.commit({}, 1000)};
  for (int i = 1; i < 300; ++i) {
    std::vector<int> parents{marks.back()};
    if (i % 7 == 0 && marks.size() > 5) parents.push_back(marks[marks.size() - 5]);
    marks.push_back(history.commit(parents, 1000 + i));
    if (i % 50 == 0) history.branch(fmt::format("b{}", i), marks.back());
  }
  history.branch("main", marks.back());
  history.import(repo);
  repo.git({"update-ref", "-d", "refs/x/build"});
  repo.git({"commit-graph", "write", "--reachable"});
  auto opened = git::open_repo(repo.workdir());
  ASSERT_TRUE(opened);
  auto tips = git::collect_graph_tips(opened->get());
  ASSERT_TRUE(tips);
  const auto whole = libgit2_walk(opened->get(), tips->pushed);
  ASSERT_EQ(whole.size(), 300u);

  git::WalkCache cache;
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const std::size_t start = static_cast<std::size_t>((t + i) % 3) * 100;
        const git::GraphPageRequest request{.skip = start, .after_hash = std::nullopt, .limit = 100};
        auto page = git::get_commit_graph(repo.workdir(), request, &cache);
        const std::vector<std::string> slice(whole.begin() + start, whole.begin() + start + 100);
        if (!page) {
          failures[t].push_back(page.error().display());
          continue;
        }
        std::vector<std::string> hashes;
        for (const auto& info : *page) hashes.push_back(info.hash);
        if (hashes != slice) failures[t].push_back(fmt::format("page at {} differs", start));
      }
    });
  }
  repo.git({"repack", "-q", "-a", "-d"});
  repo.git({"commit-graph", "write", "--reachable"});
  repo.git({"repack", "-q", "-a", "-d", "-f"});
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
}

}  // namespace
}  // namespace ruvo::testing
