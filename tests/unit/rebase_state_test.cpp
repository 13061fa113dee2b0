// The rebase continuation record: exact bytes, durable saves, recovery from an interrupted save, strict decoding,
// validation against the repository, and the settling of a rebase that had in fact finished.
#include "git/rebase_state.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>

#include "git/git_manager.hpp"
#include "base/json.hpp"
#include "support/eventually.hpp"
#include "support/peak_memory.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using ruvo::testing::trimmed;

// Fixture for the tests that need a real repository. It gives them three commits on one file, an
// open handle and the Git directory itself, so a test can write through the save functions and
// inspect the resulting files, or write bytes by hand and see what loading makes of them.
class RebaseRecord : public ::testing::Test {
 protected:
  // The tree ID is read after the third commit, so it belongs to c3. A failed open is a fatal
  // failure here, and GoogleTest then skips the test body, so no test runs with an empty handle.
  void SetUp() override {
    repo.write("f.txt", "one\n");
    c1 = repo.commit_all("one");
    repo.write("f.txt", "two\n");
    c2 = repo.commit_all("two");
    repo.write("f.txt", "three\n");
    c3 = repo.commit_all("three");
    tree3 = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened.has_value());
    handle = std::move(*opened);
    git_dir = fs::path(repo.workdir()) / ".git";
  }

  // A record in the middle of a rebase of main onto c1: nothing replayed yet.
  ReplayState sample() const {
    ReplayState state;
    // With no step replayed, the expected head still equals onto. Tests that move next_step to 1
    // also move expected_head, which keeps the record consistent.
    state.onto = c1;
    state.original_head = c3;
    state.expected_head = c1;
    state.branch_ref = "refs/heads/main";
    // The first step is a pick because validation refuses a squash or fixup with nothing before
    // it. The message holds quotes and a non-ASCII letter, so every round trip of this sample also
    // exercises escaping and UTF-8.
    state.steps = {{c2, ReplayAction::pick()}, {c3, ReplayAction::reword("new \"msg\" é")}};
    return state;
  }

  // The names of the record's files present in the Git directory.
  std::vector<std::string> record_files() const {
    // Matching on the prefix also catches backups and temporary files. A comparison with the
    // single record name therefore proves that nothing was left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(git_dir)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("ruvo-studio-rebase-state")) names.push_back(name);
    }
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Both file names are spelled out here, so renaming either file in the implementation makes
  // these tests fail instead of silently orphaning records already on disk.
  fs::path record_path() const { return git_dir / "ruvo-studio-rebase-state.json"; }
  fs::path backup_path() const { return git_dir / "ruvo-studio-rebase-state.backup"; }

  // Members are destroyed in reverse order, so the handle is released while the repository object
  // it was opened from still exists.
  TestRepo repo;
  std::string c1, c2, c3, tree3;
  RepositoryPtr handle;
  fs::path git_dir;
};

// Pins the on-disk bytes. A changed key order, added whitespace or a different form for an action
// fails here even if the new code could still read its own output.
TEST_F(RebaseRecord, SavesExactCompactJsonInDeclaredKeyOrder) {
  auto state = sample();
  state.step_applied = true;
  state.pending_tree = tree3;
  state.pending_parents = std::vector<std::string>{c1};
  // Repeating c2 and c3 does no harm, since saving does not check the plan. The two extra steps
  // bring all four action kinds into the expected text.
  state.steps.push_back({c2, ReplayAction::squash()});
  state.steps.push_back({c3, ReplayAction::fixup()});
  ASSERT_TRUE(save_replay_state(handle.get(), state).has_value());

  // Actions without data are plain strings, while a reword is an object with one key that carries
  // the message. Quotes inside the message are escaped, but é stays as raw UTF-8.
  const std::string expected = "{\"onto\":\"" + c1 + "\",\"original_head\":\"" + c3 + "\",\"expected_head\":\"" + c1 +
                               "\",\"branch_ref\":\"refs/heads/main\",\"steps\":[[\"" + c2 + "\",\"Pick\"],[\"" + c3 +
                               "\",{\"Reword\":\"new \\\"msg\\\" é\"}],[\"" + c2 + "\",\"Squash\"],[\"" + c3 +
                               "\",\"Fixup\"]],\"next_step\":0,\"step_applied\":true,\"pending_tree\":\"" + tree3 +
                               "\",\"pending_parents\":[\"" + c1 + "\"]}";
  EXPECT_EQ(ruvo::testing::read_file(record_path()), expected);

  // Absent optional values are written as null rather than left out, and null must decode back to
  // an absent value for the round trip to compare equal.
  auto plain = sample();
  auto bytes = encode_replay_state(plain);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_THAT(*bytes, HasSubstr(",\"next_step\":0,\"step_applied\":false,\"pending_tree\":null,\"pending_parents\":null}"));
  auto back = decode_replay_state(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, plain);
  auto full = decode_replay_state(ruvo::testing::read_file(record_path()));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, state);
}

// Compares the encoder with a second one built on the JSON library. Twelve texts in eight slots
// give 96 comparisons, followed by a few record shapes that the slots cannot express.
TEST(RebaseRecordEncoding, WritesEveryTextExactlyAsTheJsonLibraryDoesOrFailsWithItsError) {
  // Pins the first and last action kinds to 0 and 3. Inserting a kind between them stops the test
  // here, a reminder that the steps built below use just the four known kinds.
  ASSERT_EQ(static_cast<int>(ReplayAction::Kind::Pick), 0);
  ASSERT_EQ(static_cast<int>(ReplayAction::Kind::Fixup), 3);
  // The string is built byte by byte because it starts with NUL, which would end a string made
  // from a plain C literal.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // The first six texts are valid UTF-8 and must encode; the last six are malformed and must fail.
  // For instance, C0 AF is a two-byte spelling of the slash 2F, ED A0 80 would be U+D800, and F4
  // 90 80 80 would be U+110000, one past the last code point.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"empty", ""},
      {"plain", "refs/heads/main"},
      {"quotes, backslashes, slash and DEL", "a \"b\" \\c\\ /d/ \x7f"},
      {"every control character", controls},
      {"message with paragraphs", "Subject\r\n\n\tbody\fend\b\n"},
      {"two-, three- and four-byte UTF-8", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf"},
      {"invalid byte", "a\xff"},
      {"truncated sequence", "a\xc3"},
      {"overlong encoding", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"stray continuation byte", "\x80z"},
  };
  // Encoding takes only the state and no repository, so this ID needs the right shape but does not
  // have to name an object.
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  // Every slot of the record in turn holds the text; the others hold ordinary values.
  const std::vector<std::pair<const char*, std::function<void(ReplayState&, const std::string&)>>> slots = {
      {"onto", [](ReplayState& s, const std::string& t) { s.onto = t; }},
      {"original_head", [](ReplayState& s, const std::string& t) { s.original_head = t; }},
      {"expected_head", [](ReplayState& s, const std::string& t) { s.expected_head = t; }},
      {"branch_ref", [](ReplayState& s, const std::string& t) { s.branch_ref = t; }},
      {"step commit", [](ReplayState& s, const std::string& t) { s.steps[1].commit = t; }},
      {"reword message", [](ReplayState& s, const std::string& t) { s.steps[2].action = ReplayAction::reword(t); }},
      {"pending tree", [](ReplayState& s, const std::string& t) { s.pending_tree = t; }},
      {"pending parent", [](ReplayState& s, const std::string& t) { s.pending_parents = {"p", t}; }},
  };
  for (const auto& [text_name, text] : texts) {
    for (const auto& [slot_name, set] : slots) {
      // The state is rebuilt for every slot, so a text placed by one setter cannot linger and hide
      // or cause a difference in the next.
      ReplayState state;
      state.onto = state.original_head = state.expected_head = id;
      state.branch_ref = "refs/heads/topic";
      state.steps = {{id, ReplayAction::pick()}, {id, ReplayAction::squash()}, {id, ReplayAction::reword("m")},
                     {id, ReplayAction::fixup()}};
      state.next_step = 2;
      state.step_applied = true;
      set(state, text);
      // The whole results are compared, so for malformed text the error has to match as well, not
      // just the fact of failure.
      EXPECT_EQ(encode_replay_state(state), encode_replay_state_with_library(state)) << text_name << " in " << slot_name;
    }
  }

  // The remaining shapes: no steps, the largest step index, nothing pending, an empty parent list.
  ReplayState empty;
  EXPECT_EQ(encode_replay_state(empty), encode_replay_state_with_library(empty));
  // The largest 64-bit value shows up a detour through another number type: as a signed integer it
  // would become -1, and as a double it would round to 18446744073709551616.
  empty.next_step = std::numeric_limits<std::uint64_t>::max();
  empty.pending_tree = id;
  // An empty parent list is not the same as an absent one: it is written as [] and not as null.
  empty.pending_parents = std::vector<std::string>{};
  EXPECT_EQ(encode_replay_state(empty), encode_replay_state_with_library(empty));
  // Two equal errors would satisfy the comparison above, so success is asserted separately before
  // the text is examined.
  ASSERT_TRUE(encode_replay_state(empty).has_value());
  EXPECT_THAT(*encode_replay_state(empty), HasSubstr("\"next_step\":18446744073709551615,"));
}

TEST_F(RebaseRecord, TwoSavesLeaveExactlyOneRecordAndNothingElse) {
  auto state = sample();
  ASSERT_TRUE(save_replay_state(handle.get(), state).has_value());
  EXPECT_EQ(record_files(), std::vector<std::string>{"ruvo-studio-rebase-state.json"});
  // The second save finds a record already in place, so it has to replace that file and then clear
  // whatever it set aside on the way.
  state.next_step = 1;
  state.expected_head = c2;
  ASSERT_TRUE(save_replay_state(handle.get(), state).has_value());
  EXPECT_EQ(record_files(), std::vector<std::string>{"ruvo-studio-rebase-state.json"});

  auto loaded = load_replay_state(handle.get());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // The result has two layers: the outer one says whether loading succeeded, the inner one whether
  // there is a record. A missing record is therefore a success with an empty inside, not an error.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, state);
}

TEST_F(RebaseRecord, LoadWithoutRecordUsesTheBackupOrReportsNone) {
  auto none = load_replay_state(handle.get());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // An unreadable backup (here a folder) means no record as well.
  fs::create_directory(backup_path());
  auto unreadable = load_replay_state(handle.get());
  ASSERT_TRUE(unreadable.has_value()) << unreadable.error().display();
  EXPECT_FALSE(unreadable->has_value());
  fs::remove(backup_path());

  auto state = sample();
  ASSERT_TRUE(save_replay_state(handle.get(), state).has_value());
  // Renaming the record to the backup name imitates a save that stopped after setting the old
  // record aside. Loading must return its content and also move it back under the record name, as
  // the file list below confirms.
  fs::rename(record_path(), backup_path());
  auto restored = load_replay_state(handle.get());
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  ASSERT_TRUE(restored->has_value());
  EXPECT_EQ(**restored, state);
  EXPECT_EQ(record_files(), std::vector<std::string>{"ruvo-studio-rebase-state.json"});
}

TEST_F(RebaseRecord, AcceptsOtherKeyOrderUnknownKeysAndAbsentOptionalFields) {
  // The three keys left out are step_applied, pending_tree and pending_parents, which default to
  // false and absent. The other six are required, and the unknown nested value has to be skipped
  // whole.
  const std::string text = "{\"extra\":[1,{\"x\":2}],\"steps\":[],\"next_step\":0,\"branch_ref\":\"refs/heads/main\","
                           "\"expected_head\":\"" + c1 + "\",\"original_head\":\"" + c3 + "\",\"onto\":\"" + c1 + "\"}";
  auto decoded = decode_replay_state(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->onto, c1);
  EXPECT_EQ(decoded->original_head, c3);
  EXPECT_FALSE(decoded->step_applied);
  EXPECT_FALSE(decoded->pending_tree.has_value());
  EXPECT_FALSE(decoded->pending_parents.has_value());

  ruvo::testing::write_file(record_path(), text);
  // The empty plan is complete at index 0, yet the record is still returned: main is at c3 while
  // the record expects c1, so it does not count as a finished rebase.
  auto loaded = load_replay_state(handle.get());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(loaded->has_value());
}

TEST_F(RebaseRecord, DecodingErrorsNameTheKey) {
  // Four valid fields shared by most cases, so that the fault added in each is the one reported.
  const std::string ids = "\"onto\":\"" + c1 + "\",\"original_head\":\"" + c3 + "\",\"expected_head\":\"" + c1 +
                          "\",\"branch_ref\":\"refs/heads/main\"";
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages lead from the outside in: the field, then the zero-based step or element, then the
  // action, then the type found and the type expected. When several fields are missing, the first
  // in declared order is named, and a repeated key is an error even if both values agree.
  const std::vector<Case> cases = {
      {"{" + ids + ",\"steps\":[]}", "missing field `next_step`"},
      {"{\"steps\":[],\"next_step\":0}", "missing field `onto`"},
      {"{" + ids + ",\"onto\":\"" + c1 + "\",\"steps\":[],\"next_step\":0}", "duplicate field `onto`"},
      {"{" + ids + ",\"steps\":[],\"next_step\":0,\"step_applied\":false,\"step_applied\":true}",
       "duplicate field `step_applied`"},
      {"{" + ids + ",\"steps\":[],\"next_step\":1.5}",
       "field `next_step`: invalid type: floating point `1.5`, expected an unsigned integer"},
      {"{" + ids + ",\"steps\":[],\"next_step\":-1}",
       "field `next_step`: invalid value: integer `-1`, expected an unsigned integer"},
      {"{" + ids + ",\"steps\":[],\"next_step\":\"0\"}",
       "field `next_step`: invalid type: string \"0\", expected an unsigned integer"},
      {"{" + ids + ",\"steps\":[],\"next_step\":0,\"step_applied\":1}",
       "field `step_applied`: invalid type: integer `1`, expected a boolean"},
      {"{" + ids + ",\"steps\":[[\"" + c2 + "\",\"Drop\"]],\"next_step\":0}",
       "field `steps`: step 0: unknown action string \"Drop\", expected one of `Pick`, `Reword`, `Squash`, `Fixup`"},
      {"{" + ids + ",\"steps\":[[\"" + c2 + "\",\"Pick\",1]],\"next_step\":0}",
       "field `steps`: step 0: invalid length 3, expected a pair of commit id and action"},
      {"{" + ids + ",\"steps\":[[\"" + c2 + "\",\"Pick\"],[\"" + c3 + "\",{\"Reword\":5}]],\"next_step\":0}",
       "field `steps`: step 1: action `Reword`: invalid type: integer `5`, expected a string"},
      {"{" + ids + ",\"steps\":[],\"next_step\":0,\"pending_parents\":[\"a\",2]}",
       "field `pending_parents`: element 1: invalid type: integer `2`, expected a string"},
      {"[]", "invalid type: sequence, expected a rebase continuation record"},
  };
  for (const auto& c : cases) {
    // The text is written straight to the record path, since the encoder could not produce most of
    // these faults.
    ruvo::testing::write_file(record_path(), c.text);
    auto loaded = load_replay_state(handle.get());
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded.error().display(),
              "Cannot decode Ruvo rebase continuation state at " + record_path().string() + ": " + c.message)
        << c.text;
  }

  // For broken JSON only the start of the message is fixed, because the rest is the parser's own
  // wording.
  ruvo::testing::write_file(record_path(), "{\"onto\":");
  auto truncated = load_replay_state(handle.get());
  ASSERT_FALSE(truncated.has_value());
  EXPECT_THAT(truncated.error().display(),
              StartsWith("Cannot decode Ruvo rebase continuation state at " + record_path().string() + ": parse error"));
  // A record that does not decode stays for the user to repair.
  EXPECT_TRUE(fs::exists(record_path()));
}

TEST_F(RebaseRecord, ValidationRulesApplyInOrder) {
  // Well-formed hex that names no object, so it parses and then fails the lookup. That separates
  // the "Missing" messages from the "Invalid" ones.
  const std::string absent = "1111111111111111111111111111111111111111";
  struct Case {
    const char* name;
    std::function<void(ReplayState&)> change;
    std::string message;  // exact, or the start when it ends with ": "
  };
  // Several cases carry a second, later fault to fix the order of the checks. With refs/heads/ and
  // next_step 9, the branch is reported before the index; with next_step 3 of 2 steps and onto
  // "zz", the index is reported before the ID. Pending data comes next, then onto, original head,
  // expected head, step commits and finally the first action.
  const std::vector<Case> cases = {
      {"branch ref without a name", [&](ReplayState& s) { s.branch_ref = "refs/heads/"; s.next_step = 9; },
       "Invalid branch reference in Ruvo rebase continuation state"},
      {"tag ref", [&](ReplayState& s) { s.branch_ref = "refs/tags/v1"; }, "Invalid branch reference in Ruvo rebase continuation state"},
      {"malformed ref", [&](ReplayState& s) { s.branch_ref = "refs/heads/a..b"; }, "Invalid branch reference in Ruvo rebase continuation state"},
      {"index beyond steps", [&](ReplayState& s) { s.next_step = 3; s.onto = "zz"; }, "Invalid step index in Ruvo rebase continuation state"},
      {"applied after the last step", [&](ReplayState& s) { s.next_step = 2; s.step_applied = true; },
       "Invalid step index in Ruvo rebase continuation state"},
      {"applied with tree but no parents", [&](ReplayState& s) { s.step_applied = true; s.pending_tree = tree3; },
       "Invalid step index in Ruvo rebase continuation state"},
      {"applied with unparsable tree",
       [&](ReplayState& s) { s.step_applied = true; s.pending_tree = "xyz"; s.pending_parents = std::vector<std::string>{"q"}; },
       "Invalid pending tree ID in Ruvo rebase state: "},
      {"applied with a commit as tree",
       [&](ReplayState& s) { s.step_applied = true; s.pending_tree = c2; s.pending_parents = std::vector<std::string>{"q"}; },
       "Missing pending tree in Ruvo rebase state: "},
      {"applied with unparsable parent",
       [&](ReplayState& s) { s.step_applied = true; s.pending_tree = tree3; s.pending_parents = std::vector<std::string>{c1, ""}; },
       "Invalid pending parent ID in Ruvo rebase state: "},
      {"applied with absent parent",
       [&](ReplayState& s) { s.step_applied = true; s.pending_tree = tree3; s.pending_parents = std::vector<std::string>{absent}; },
       "Missing pending parent commit in Ruvo rebase state: "},
      {"not applied but a pending tree", [&](ReplayState& s) { s.pending_tree = tree3; }, "Invalid step index in Ruvo rebase continuation state"},
      {"not applied but pending parents", [&](ReplayState& s) { s.pending_parents = std::vector<std::string>{}; },
       "Invalid step index in Ruvo rebase continuation state"},
      {"unparsable onto", [&](ReplayState& s) { s.onto = "not hex"; s.original_head = "x"; },
       "Invalid onto object ID in Ruvo rebase continuation state: "},
      {"absent original head", [&](ReplayState& s) { s.original_head = absent; s.steps[0].commit = "x"; },
       "Missing original HEAD commit in Ruvo rebase continuation state: "},
      {"expected head is a tree", [&](ReplayState& s) { s.expected_head = tree3; },
       "Missing expected HEAD commit in Ruvo rebase continuation state: "},
      {"unparsable step commit", [&](ReplayState& s) { s.steps[1].commit = c3 + "0"; s.steps[0].action = ReplayAction::fixup(); },
       "Invalid replay commit ID in Ruvo rebase continuation state: "},
      {"absent step commit", [&](ReplayState& s) { s.steps[1].commit = absent; },
       "Missing replay commit in Ruvo rebase continuation state: "},
      {"first step squashes", [&](ReplayState& s) { s.steps[0].action = ReplayAction::squash(); },
       "Invalid first replay action in Ruvo rebase continuation state"},
      {"first step fixes up", [&](ReplayState& s) { s.steps[0].action = ReplayAction::fixup(); },
       "Invalid first replay action in Ruvo rebase continuation state"},
  };
  for (const auto& c : cases) {
    auto state = sample();
    c.change(state);
    // Saving does not validate, which lets the test plant an invalid record through the normal
    // path. The checks belong to loading.
    ASSERT_TRUE(save_replay_state(handle.get(), state).has_value()) << c.name;
    auto loaded = load_replay_state(handle.get());
    ASSERT_FALSE(loaded.has_value()) << c.name;
    // The code stays the generic -1 with class 0 even when the cause is a failed libgit2 lookup,
    // so callers cannot tell these cases apart by code.
    EXPECT_EQ(loaded.error().code, -1) << c.name;
    EXPECT_EQ(loaded.error().klass, 0) << c.name;
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(loaded.error().display(), StartsWith(c.message)) << c.name;
      // A message ending in a colon promises a detail after it, so the full text must be longer
      // than the prefix.
      EXPECT_GT(loaded.error().display().size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(loaded.error().display(), c.message) << c.name;
    }
    // An invalid record is never removed by loading.
    EXPECT_TRUE(fs::exists(record_path())) << c.name;
  }

  // Valid shapes: an empty plan, a rewording first step, a pending commit whose step was applied.
  const std::vector<std::function<void(ReplayState&)>> valid = {
      [](ReplayState& s) { s.steps.clear(); s.next_step = 0; },
      [](ReplayState& s) { s.steps[0].action = ReplayAction::reword("m"); },
      [&](ReplayState& s) { s.step_applied = true; s.pending_tree = tree3; s.pending_parents = std::vector<std::string>{c1}; },
      [&](ReplayState& s) { s.step_applied = true; },
  };
  // These records must come back unchanged. Pending tree and parents go together: both present or
  // both absent is valid once a step is applied, and having just one is refused above.
  for (const auto& change : valid) {
    auto state = sample();
    change(state);
    ASSERT_TRUE(save_replay_state(handle.get(), state).has_value());
    auto loaded = load_replay_state(handle.get());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, state);
  }
}

TEST_F(RebaseRecord, FinishedRebaseIsSettledOnLoad) {
  auto finished = sample();
  // Index 2 equals the number of steps, so nothing is left to replay. A rebase counts as finished
  // only if, in addition, the branch names expected_head and HEAD is on that branch or detached at
  // that same commit.
  finished.next_step = 2;
  finished.expected_head = c3;  // main already names the rebased tip

  // HEAD detached at the rebased tip: re-attached to the branch.
  repo.git({"checkout", "-q", "--detach", "main"});
  ASSERT_TRUE(save_replay_state(handle.get(), finished).has_value());
  auto loaded = load_replay_state(handle.get());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_FALSE(loaded->has_value());
  // Settling is more than deleting the record: loading has repaired HEAD, so a function that reads
  // state also writes to the repository here.
  EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_TRUE(record_files().empty());

  // HEAD on the branch: only the record goes.
  ASSERT_TRUE(save_replay_state(handle.get(), finished).has_value());
  ASSERT_TRUE(save_replay_state(handle.get(), finished).has_value());
  loaded = load_replay_state(handle.get());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(record_files().empty());

  // All steps run but the branch not yet moved: still awaiting recovery.
  auto pending = finished;
  // The index still says that all steps ran, but main names c3 and not c2, so the record must
  // survive.
  pending.expected_head = c2;
  ASSERT_TRUE(save_replay_state(handle.get(), pending).has_value());
  loaded = load_replay_state(handle.get());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, pending);

  // HEAD detached somewhere else: not finished either.
  repo.git({"checkout", "-q", "--detach", c2});
  // Here main does match the record, and only HEAD, detached at c2, differs. Reattaching it would
  // move the user away from the commit they checked out.
  ASSERT_TRUE(save_replay_state(handle.get(), finished).has_value());
  loaded = load_replay_state(handle.get());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->has_value());
  // With -q, git symbolic-ref prints nothing for a detached HEAD, so empty output shows that
  // loading left HEAD where it was.
  EXPECT_TRUE(trimmed(repo.try_git({"symbolic-ref", "-q", "HEAD"}).out).empty());
}

TEST_F(RebaseRecord, AnInterruptedSaveAlwaysLeavesOneReadableRecord) {
  const auto old_state = sample();
  auto new_state = sample();
  new_state.next_step = 1;
  new_state.expected_head = c2;

  // Stops the save after each of its four steps in turn and then loads, as a restarted program
  // would.
  for (auto stop_at : {SaveStep::TempWritten, SaveStep::OldBackupCleared, SaveStep::RecordPreserved,
                       SaveStep::RecordInstalled}) {
    SCOPED_TRACE(static_cast<int>(stop_at));
    // Removing a missing file is not an error for this call, so the first round, which has neither
    // file, passes through here too.
    fs::remove(record_path());
    fs::remove(backup_path());
    ASSERT_TRUE(save_replay_state(handle.get(), old_state).has_value());

    std::vector<SaveStep> seen;
    // Returning false makes the save give up on the spot and report failure, leaving the files as
    // they are at that point.
    auto crash = [&](SaveStep step) {
      seen.push_back(step);
      return step != stop_at;
    };
    ASSERT_FALSE(save_replay_state(handle.get(), new_state, crash).has_value());
    EXPECT_EQ(seen.back(), stop_at);

    // What a restarted program finds: the record, else the backup, holds one complete record.
    const bool has_record = fs::exists(record_path());
    const bool has_backup = fs::exists(backup_path());
    EXPECT_TRUE(has_record || has_backup);
    auto loaded = load_replay_state(handle.get());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    // The new state counts only once its record is installed. At the three earlier stops the old
    // state must be found, whether in the record or in the backup.
    EXPECT_EQ(**loaded, stop_at == SaveStep::RecordInstalled ? new_state : old_state);
    // Loading puts the record back under its own name, even after a stop where only the backup
    // might have held it.
    EXPECT_TRUE(fs::exists(record_path()));

    // The next complete save tidies up: one record, no backup.
    ASSERT_TRUE(save_replay_state(handle.get(), new_state).has_value());
    EXPECT_TRUE(fs::exists(record_path()));
    EXPECT_FALSE(fs::exists(backup_path()));
  }

  // Every step is reached, in order, by a save that is not interrupted.
  std::vector<SaveStep> seen;
  // A record already exists from the last round, so this save has an old one to preserve and
  // passes through all four steps.
  ASSERT_TRUE(save_replay_state(handle.get(), old_state, [&](SaveStep step) {
                seen.push_back(step);
                return true;
              }).has_value());
  EXPECT_EQ(seen, (std::vector<SaveStep>{SaveStep::TempWritten, SaveStep::OldBackupCleared, SaveStep::RecordPreserved,
                                         SaveStep::RecordInstalled}));
}

TEST_F(RebaseRecord, FileFailuresAreReportedWithTheSystemError) {
  // A record that cannot be read (a folder in its place).
  fs::create_directory(record_path());
  // The inner folder keeps the directory from being empty, so a removal that also accepts empty
  // directories could not succeed either. Error 21 is EISDIR, which Linux gives for reading or
  // unlinking a directory.
  fs::create_directory(record_path() / "inner");
  auto loaded = load_replay_state(handle.get());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Cannot read Ruvo rebase continuation state: Is a directory (os error 21)");

  auto removed = remove_replay_state(handle.get());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().display(), "Cannot remove rebase continuation state: Is a directory (os error 21)");
  fs::remove_all(record_path());

  // Text that JSON cannot carry.
  auto state = sample();
  // The byte FF never occurs in UTF-8, so encoding fails, and the empty file list below shows that
  // the failed save left no temporary file.
  state.steps[1].action = ReplayAction::reword("bad \xff byte");
  auto saved = save_replay_state(handle.get(), state);
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().display(), StartsWith("Cannot encode rebase state: "));
  EXPECT_TRUE(record_files().empty());

  // Removing what is not there is fine.
  EXPECT_TRUE(remove_replay_state(handle.get()).has_value());
}

TEST_F(RebaseRecord, WhatIsNoRecordIsRefusedAtOnceWithoutFillingMemory) {
  const std::string shown = record_path().string();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string expected;
  };
  // Three ways a simple read would go wrong: opening a FIFO blocks until a writer comes, /dev/zero
  // never ends, and the sparse file claims 2147483648 bytes while using almost no disk. In the
  // last case the comma expression creates the file first and then passes its path to be resized.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record_path().c_str(), 0600), 0); },
       "Cannot read Ruvo rebase continuation state: " + shown + " is not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", record_path()); },
       "Cannot read Ruvo rebase continuation state: " + shown + " is not a regular file"},
      {"a sparse 2 GiB file", [&] { fs::resize_file((std::ofstream(record_path()), record_path()), std::uintmax_t{2} << 30); },
       "Cannot read Ruvo rebase continuation state: " + shown + " is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // Created before the load starts, so that the growth it reports includes whatever the load
    // allocates.
    ruvo::testing::PeakMemoryGrowth growth;
    // Loading runs on its own thread so that a hang can be timed. The future's destructor waits
    // for that thread, so a blocked load has to be released before the test can end.
    auto loading = std::async(std::launch::async, [&] { return load_replay_state(handle.get()); });
    if (loading.wait_for(ruvo::testing::kHangGuard) != std::future_status::ready) {
      // A reader blocked on the FIFO: a writer that leaves at once lets it go, then the case fails.
      const int writer = ::open(record_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "loading the record did not return";
    }
    auto loaded = loading.get();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), c.expected);
    // The limit is 104857600 bytes, far below the 2 GiB that reading the whole sparse file would
    // take, yet with room for ordinary allocations.
    EXPECT_LT(growth.bytes(), std::uint64_t{100} << 20) << "peak memory growth in bytes";
    std::cout << c.what << ": peak memory growth " << (growth.bytes() >> 10) << " KiB\n";
    // Recovery can set it aside like any unusable record.
    auto recovery = load_replay_state_for_recovery(handle.get());
    ASSERT_TRUE(recovery.has_value()) << recovery.error().display();
    EXPECT_EQ(recovery->unusable, c.expected);
    // Clears the path for the next case. For the link this removes only the link and leaves its
    // target alone.
    fs::remove(record_path());
  }
}

TEST_F(RebaseRecord, ASaveNeverRemovesATemporaryFileItDidNotCreate) {
  // Another writer's file under the very name this save picks (the seam fixes the name).
  const auto clash = git_dir / "ruvo-studio-rebase-state.tmp-clash";
  ruvo::testing::write_file(clash, "another writer's bytes");
  ScopedRecordFileSeam seam({.temp_extension = [] { return std::string("tmp-clash"); }});
  auto saved = save_replay_state(handle.get(), sample());
  ASSERT_FALSE(saved.has_value());
  // Error 17 is EEXIST: the temporary file has to be created exclusively, so a name already taken
  // ends the save instead of overwriting the other file.
  EXPECT_EQ(saved.error().display(), "Cannot durably save rebase state: File exists (os error 17)");
  EXPECT_EQ(ruvo::testing::read_file(clash), "another writer's bytes");
  EXPECT_EQ(record_files(), std::vector<std::string>{"ruvo-studio-rebase-state.tmp-clash"});
}

TEST_F(RebaseRecord, PendingCommitIsRecordedAndSaved) {
  auto state = sample();
  // Must be set before the pending commit is recorded, since loading refuses pending data on a
  // step that was not applied.
  state.step_applied = true;
  git_oid tree;
  ASSERT_EQ(git_oid_fromstr(&tree, tree3.c_str()), 0);
  // This one call both fills in the pending fields of the caller's state and writes the record. No
  // save follows, so the load below can only find what was stored here.
  ASSERT_TRUE(record_pending_commit(handle.get(), state, tree, {c1}).has_value());
  EXPECT_EQ(state.pending_tree, tree3);
  EXPECT_EQ(state.pending_parents, std::vector<std::string>{c1});
  auto loaded = load_replay_state(handle.get());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, state);
}

TEST_F(RebaseRecord, LinkedWorktreeKeepsItsOwnRecord) {
  const auto linked = repo.path() / "linked";
  // Git keeps a linked worktree's private data under .git/worktrees, in a folder named after the
  // last part of its path, here linked.
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  auto opened = open_repo(linked.string());
  ASSERT_TRUE(opened.has_value());
  auto state = sample();
  state.branch_ref = "refs/heads/side";
  ASSERT_TRUE(save_replay_state(opened->get(), state).has_value());
  EXPECT_TRUE(fs::exists(git_dir / "worktrees" / "linked" / "ruvo-studio-rebase-state.json"));
  // The record must follow the worktree's own Git directory and not the shared one, otherwise a
  // rebase in one worktree would appear as interrupted in the other.
  EXPECT_TRUE(record_files().empty());
  auto main_view = load_replay_state(handle.get());
  ASSERT_TRUE(main_view.has_value());
  EXPECT_FALSE(main_view->has_value());
}

}  // namespace
}  // namespace ruvo::git
