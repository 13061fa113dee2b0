// The packs read without libgit2 against libgit2's own reads: every object of repositories whose commits, trees and
// blobs are stored whole and as deltas (by offset and by id, chains up to 50 deep), read in listing order and again
// in reverse (kept bases and fresh chains), and once more through a reader sharing the maps of packs already gone,
// gives libgit2's type and bytes; what no pack lists is not found.
#include "git/mapped_packs.hpp"

#include <git2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;

TEST(MappedPacks, EveryObjectReadsAsLibgit2ReadsIt) {
  for (const bool offsets : {true, false}) {
    SCOPED_TRACE(offsets ? "deltas by offset" : "deltas by id");
    TestRepo repo;
    const std::string use_offsets = std::string("repack.useDeltaBaseOffset=") + (offsets ? "true" : "false");
    for (int round = 0; round < 40; ++round) {
      for (int file = 0; file < 4; ++file) {
        std::string text;
        for (int line = 0; line < 60; ++line) text += "line " + std::to_string(line * (line == round ? 7 : 1)) + "\n";
        repo.write("d" + std::to_string(file % 2) + "/f" + std::to_string(file) + ".txt", text + std::to_string(round));
      }
      // Long, nearly equal messages: the commits themselves become deltas of one another.
      std::string message = "Round " + std::to_string(round) + "\n\n";
      for (int line = 0; line < 12; ++line) message += "A long explanation of the change, line " + std::to_string(line) + ".\n";
      repo.commit_all(message);
      if (round == 20) repo.git({"-c", use_offsets, "repack", "-q", "-a", "-d", "-f", "--depth=50", "--window=50"});
    }
    repo.git({"tag", "-a", "-m", "tagged", "v1"});
    repo.git({"-c", use_offsets, "repack", "-q", "-f", "--depth=50", "--window=50"});
    repo.write("loose.txt", "only loose\n");
    repo.git({"add", "loose.txt"});
    const std::string loose = trimmed(repo.git({"rev-parse", ":loose.txt"}));

    const std::string listing = repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype) %(deltabase)"});
    std::vector<std::string> ids;
    int commit_deltas = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      ids.push_back(line.substr(0, 40));
      if (line.find(" commit ") != std::string::npos && line.substr(line.size() - 40) != std::string(40, '0')) {
        ++commit_deltas;
      }
    }
    EXPECT_GT(ids.size(), 200u);
    EXPECT_GT(commit_deltas, 10) << "the commits were not stored as deltas";

    auto opened = open_repo(repo.path().string());
    ASSERT_TRUE(opened.has_value());
    auto odb = acquire(git_repository_odb, opened->get());
    ASSERT_TRUE(odb.has_value());
    const MappedPacks first((repo.path() / ".git/objects").string());
    std::unique_ptr<MappedPacks> sharing;
    {
      const MappedPacks gone((repo.path() / ".git/objects").string());
      sharing = gone.sharing_maps();
    }
    std::string bytes;
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 1) std::reverse(ids.begin(), ids.end());
      const MappedPacks& packs = pass < 2 ? first : *sharing;
      for (const auto& hex : ids) {
        git_oid id;
        ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
        const auto entry = packs.find(id);
        if (hex == loose) {
          EXPECT_FALSE(entry.has_value());
          continue;
        }
        ASSERT_TRUE(entry.has_value()) << hex;
        auto object = acquire(git_odb_read, odb->get(), &id);
        ASSERT_TRUE(object.has_value()) << hex;
        const std::string expected(static_cast<const char*>(git_odb_object_data(object->get())),
                                   git_odb_object_size(object->get()));
        EXPECT_EQ(packs.type_at(*entry), std::optional(git_odb_object_type(object->get()))) << hex;
        EXPECT_EQ(packs.read_at(*entry, bytes), std::optional(git_odb_object_type(object->get()))) << hex;
        EXPECT_EQ(bytes, expected) << hex;
      }
    }
    git_oid missing;
    ASSERT_EQ(git_oid_fromstr(&missing, "0123456789abcdef0123456789abcdef01234567"), 0);
    EXPECT_FALSE(first.find(missing).has_value());
    EXPECT_FALSE(sharing->find(missing).has_value());
  }
}

}  // namespace
}  // namespace ruvo::git
