// Listing, reading and writing project files behind the path guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "files/file_types.hpp"
#include "files/project_files.hpp"
#include "support/files_test_support.hpp"

namespace ruvo::testing {
namespace {

using files::kOutsideProject;

// The lookup takes the last component of the path, with a trailing slash dropped and case ignored.
// An extension needs a name before the dot and at least one character after it: "build.Dockerfile"
// has one, while "Dockerfile", ".bashrc" and "name." have none and get no language.
TEST(FileTypes, LanguagesAndBinaryExtensionsFollowTheLastNameOfThePath) {
  const std::pair<const char*, const char*> languages[] = {
      {"src/main.rs", "Rust"},        {"a/b.HPP", "C/C++ Header"}, {"x.tsx", "TypeScript (TSX)"},
      {"build.Dockerfile", "Dockerfile"}, {"README.markdown", "Markdown"}, {"s.BASH", "Shell"},
      {"deep.dir/main.rs/", "Rust"},  {"Dockerfile", nullptr},      {".bashrc", nullptr},
      {"name.", nullptr},             {"a/..", nullptr},             {"", nullptr},
      {"notes.txt", nullptr},         {"x.\xff", nullptr},
  };
  for (const auto& [path, language] : languages) {
    const auto found = files::language_for_path(path);
    if (language == nullptr) {
      EXPECT_EQ(found, std::nullopt) << path;
    } else {
      EXPECT_EQ(found, std::optional<std::string>(language)) << path;
    }
  }
  const std::pair<const char*, bool> binary[] = {
      {"photo.PNG", true},  {"lib/x.so", true},  {"font.woff2", true},  {"A.Class", true},  {"x.7z", true},
      {"photo.png.txt", false}, {"png", false}, {".png", false}, {"x.pngx", false}, {"a.tar.gz", true},
      {"film.m\u212Av", true},  // the Kelvin sign lower-cases to k
  };
  for (const auto& [path, expected] : binary) EXPECT_EQ(files::has_binary_extension(path), expected) << path;
}

TEST(ProjectFiles, EveryOperationNeedsAProject) {
  files::FileService service(files::default_refused_names());
  EXPECT_EQ(files::list_project_files(service, "").error(), "No project loaded");
  EXPECT_EQ(files::read_project_file(service, "a.txt", {}, {}).error(), "No project loaded");
  EXPECT_EQ(files::write_project_file(service, "a.txt", "x").error(), "No project loaded");
  EXPECT_FALSE(files::is_allowed_project_path(service, "/"));
  EXPECT_FALSE(files::is_writable_project_path(service, "/tmp/x"));
}

std::vector<std::string> names_of(const std::vector<files::FileEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.path);
  return out;
}

// Folders come first, and within each group case is ignored: "a.txt" stands before "B.txt",
// although a plain byte comparison would put the capital first (0x42 against 0x61).
TEST(ProjectFiles, ListingsPutFoldersFirstAndLeaveRefusedNamesOut) {
  FilesProject project;
  project.write("a.txt", "alpha\n");
  project.write("B.txt", "beta\n");
  project.write("b/inner.rs", "fn main() {}\n");
  fs::create_directories(project.root() / "c");
  for (const char* refused : {"node_modules/x.js", "NODE_MODULES/y.js", ".Git/z", "b/target/t.rs"}) {
    project.write(refused, "hidden\n");
  }

  for (const char* root : {"", "."}) {
    auto rows = files::list_project_files(project.service, root);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(names_of(*rows), (std::vector<std::string>{"b", "c", "a.txt", "B.txt"})) << '"' << root << '"';
  }
  auto inner = files::list_project_files(project.service, "b");
  ASSERT_TRUE(inner) << inner.error();
  ASSERT_EQ(inner->size(), 1u);
  // Comparing the whole text fixes the order of the keys as well. The size is 13 because "fn
  // main() {}" has 12 characters plus the line feed. The modification time differs between runs,
  // so it is taken from the row itself.
  EXPECT_EQ(files::to_json(inner->front()).dump(),
            fmt::format(R"({{"path":"b/inner.rs","name":"inner.rs","path_is_utf8":true,"is_directory":false,"size":13,)"
                        R"("modified":{},"language":"Rust"}})",
                        *inner->front().modified));
  auto top = files::list_project_files(project.service, "");
  EXPECT_TRUE(top->front().is_directory);
  EXPECT_EQ(top->front().language, std::nullopt);

  // Refused names, a parent, an absolute path and a missing folder give one and the same sentence,
  // so a caller cannot learn from the answer which of these it hit.
  for (const char* below : {"node_modules", "NODE_MODULES", ".Git", "b/target", "..", "/tmp", "missing"}) {
    auto refused = files::list_project_files(project.service, below);
    EXPECT_EQ(refused ? "listed" : refused.error(), kOutsideProject) << below;
  }
  for (const char* below : {"node_modules/x.js", "NODE_MODULES/y.js", ".Git/z", "../outside.txt", "missing.txt"}) {
    auto refused = files::read_project_file(project.service, below, {}, {});
    EXPECT_EQ(refused ? "read" : refused.error(), kOutsideProject) << below;
  }
}

TEST(ProjectFiles, LinksAreListedAsPlainEntriesAndMayNotLeadOutside) {
  FilesProject project;
  TempDir outside;
  write_file(outside / "secret.txt", "secret\n");
  project.write("docs/guide.md", "# Guide\n");
  ASSERT_EQ(::symlink("docs", (project.root() / "inside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (project.root() / "away").c_str()), 0);
  ASSERT_EQ(::symlink("docs/guide.md", (project.root() / "guide-link.md").c_str()), 0);

  auto rows = files::list_project_files(project.service, "");
  ASSERT_TRUE(rows) << rows.error();
  // "inside" and "away" point to folders but are sorted among the files, after "docs": the listing
  // judges the link itself and does not follow it.
  EXPECT_EQ(names_of(*rows), (std::vector<std::string>{"docs", "away", "guide-link.md", "inside"}));
  for (const auto& row : *rows) {
    if (row.name == "docs") continue;
    EXPECT_FALSE(row.is_directory) << row.name;
    EXPECT_EQ(row.size, 0u) << row.name;
    EXPECT_EQ(row.modified, std::nullopt) << row.name;
    EXPECT_EQ(files::to_json(row)["modified"], nullptr);
  }

  // Going through a link is allowed as long as it ends inside the project. The rows keep the path
  // as it was asked for, "inside/guide.md" and not "docs/guide.md".
  auto through_inside = files::list_project_files(project.service, "inside");
  ASSERT_TRUE(through_inside) << through_inside.error();
  EXPECT_EQ(names_of(*through_inside), (std::vector<std::string>{"inside/guide.md"}));
  EXPECT_EQ(files::list_project_files(project.service, "away").error(), kOutsideProject);
  EXPECT_EQ(files::read_project_file(project.service, "away/secret.txt", {}, {}).error(), kOutsideProject);
  auto linked = files::read_project_file(project.service, "guide-link.md", {}, {});
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->content, "# Guide\n");
  EXPECT_EQ(linked->language, "Markdown");
}

// Both folders hold a "file.txt" with different text, and only the outer one holds
// "outside-only.txt". What a read or a listing returns therefore tells which folder it came from.
TEST(ProjectFiles, AFolderSwappedForALinkMeanwhileNeverLeadsOutside) {
  FilesProject project;
  TempDir outside;
  write_file(outside / "file.txt", "OUTSIDE\n");
  write_file(outside / "outside-only.txt", "x\n");
  project.write("d/file.txt", "inside\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), (project.root() / "swap").c_str()), 0);

  // Another process exchanges the folder and the link as fast as it can.
  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const auto folder = project.root() / "d";
    const auto link = project.root() / "swap";
    while (!done.load()) {
      // RENAME_EXCHANGE trades the two names in one step, so "d" exists at each moment, either as
      // the real folder or as the link. Ordinary renames would leave gaps without a "d", and calls
      // would then fail for that reason alone.
      if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  int reads = 0, listings = 0, writes = 0, outside_seen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Calls may fail here, since a refusal is a right answer while "d" is a link; only successes are
  // counted. The loop uses no ASSERT macro, because returning from the test before join would
  // destroy a running thread object and end the whole program.
  while (std::chrono::steady_clock::now() < until) {
    if (auto read = files::read_project_file(project.service, "d/file.txt", {}, {}); read) {
      ++reads;
      if (read->content.find("OUTSIDE") != std::string::npos) ++outside_seen;
    }
    if (auto rows = files::list_project_files(project.service, "d"); rows) {
      ++listings;
      for (const auto& row : *rows) {
        if (row.name == "outside-only.txt") ++outside_seen;
      }
    }
    // One write puts a file straight into "d", the other also needs a new folder. If either went
    // through the link, it would leave "new.txt" or "sub" in the outer folder, which is listed
    // after the loop.
    if (files::write_project_file(project.service, "d/new.txt", "new\n")) ++writes;
    if (files::write_project_file(project.service, "d/sub/deep.txt", "deep\n")) ++writes;
  }
  done = true;
  swapper.join();

  EXPECT_EQ(outside_seen, 0) << reads << " reads, " << listings << " listings";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(outside.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"file.txt", "outside-only.txt"})) << writes << " writes";
  // The commands did run while the names were changing hands.
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(reads + listings + writes, 20);
}

TEST(ProjectFiles, ListingNamesThatAreNotUtf8AreReplacedAndFlagged) {
  FilesProject project;
  project.write("odd\xff.txt", "x\n");
  auto rows = files::list_project_files(project.service, "");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // The single byte 0xFF is not valid UTF-8 and is shown as U+FFFD, which takes three bytes (EF BF
  // BD). The flag tells the caller that the path shown is not the name on disk.
  EXPECT_EQ(rows->front().path, "odd\xEF\xBF\xBD.txt");
  EXPECT_EQ(rows->front().name, "odd\xEF\xBF\xBD.txt");
  EXPECT_FALSE(rows->front().path_is_utf8);
}

struct ReadCase {
  const char* name;
  std::string content;
  std::optional<std::uint64_t> max_lines;
  std::optional<std::uint64_t> start_line;
  std::string expected;  // the content, or the error sentence when `error`
  // Counts the lines given out, plus one when a further line was found, and not the lines of the
  // file: 3 lines read with limit 0 give 1.
  std::uint64_t line_count = 0;
  bool truncated = false;
  bool error = false;
};

// A preview has 1000 lines by default and at most 10000 however many are asked for, and its text
// is cut at kContentLimit bytes. A start line one past the end gives an empty preview, two past it
// an error: with 3 lines, 4 passes and 5 fails.
TEST(ProjectFiles, ReadingGivesABoundedPreview) {
  const std::string note = "\n\n[... truncated ...]";
  const std::string nine_mib_line(9 * 1024 * 1024, 'x');
  // 5 MiB of "é" (two bytes each) preceded by one "a": the 4 MiB cut falls inside a character.
  const std::string five_mib = "a" + [] {
    std::string s;
    for (int i = 0; i < 5 * 1024 * 1024 / 2; ++i) s += "\xC3\xA9";
    return s;
  }();
  // After the "a", 4194303 bytes remain up to the cut. That is an odd number, so the last two-byte
  // character would be split. It is dropped whole, which leaves one byte less than the limit.
  const std::string cut_five_mib = five_mib.substr(0, files::kContentLimit - 1);

  // The indexes in the UTF-8 errors are byte offsets: "good" and its line feed take 0 to 4, "bad "
  // takes 5 to 8, so the broken byte is at 9. A character left unfinished by the end of the file
  // is an error, while one split by the size cut is just dropped.
  const ReadCase cases[] = {
      {"1000 lines", numbered_lines(1000), {}, {}, numbered_lines(1000), 1000, false},
      {"1001 lines", numbered_lines(1001), {}, {}, numbered_lines(1000) + note, 1001, true},
      {"limit above the largest", numbered_lines(10001), 50000, {}, numbered_lines(10000) + note, 10001, true},
      {"limit 0", numbered_lines(3), 0, {}, note, 1, true},
      {"limit 0, empty file", "", 0, {}, "", 0, false},
      {"start line 0 reads from the first", numbered_lines(2), {}, 0, numbered_lines(2), 2, false},
      {"start line in the middle", numbered_lines(3), 2, 2, "line 2\nline 3\n", 2, false},
      {"start line N+1", numbered_lines(3), {}, 4, "", 0, false},
      {"start line N+2", numbered_lines(3), {}, 5, "Requested line 5 is beyond the end of the file", 0, false, true},
      {"seek limit", nine_mib_line + "\nsecond\n", {}, 2,
       "Requested line is beyond the 8388608-byte preview seek limit", 0, false, true},
      {"last line without line feed", "one\ntwo", {}, {}, "one\ntwo", 2, false},
      {"CR LF kept", "a\r\nb\r\n", {}, {}, "a\r\nb\r\n", 2, false},
      {"5 MiB without newline", five_mib, {}, {}, cut_five_mib + note, 1, true},
      {"invalid UTF-8", "good\nbad \xff here\n", {}, {},
       "Failed to read file as UTF-8: invalid utf-8 sequence of 1 bytes from index 9", 0, false, true},
      {"cut character in a small file", "ok \xE2\x82", {}, {},
       "Failed to read file as UTF-8: incomplete utf-8 byte sequence from index 3", 0, false, true},
  };
  FilesProject project;
  for (const auto& c : cases) {
    project.write("case.txt", c.content);
    auto read = files::read_project_file(project.service, "case.txt", c.max_lines, c.start_line);
    if (c.error) {
      EXPECT_EQ(read ? "read" : read.error(), c.expected) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    // EXPECT_TRUE with the two sizes keeps texts of several megabytes out of the failure message,
    // where EXPECT_EQ would print them.
    EXPECT_TRUE(read->content == c.expected) << c.name << ": " << read->content.size() << " bytes, expected "
                                             << c.expected.size();
    EXPECT_EQ(read->line_count, c.line_count) << c.name;
    EXPECT_EQ(read->truncated, c.truncated) << c.name;
    EXPECT_FALSE(read->is_binary) << c.name;
    EXPECT_EQ(read->path, "case.txt");
    EXPECT_EQ(read->language, "");
  }
}

TEST(ProjectFiles, BinaryFilesAreJudgedByExtensionFirstBytesAndKind) {
  FilesProject project;
  const std::string binary_answer =
      R"({"content":"[Binary file]","language":"binary","line_count":0,"is_binary":true,"truncated":false})";
  auto answer_of = [&](const std::string& path) {
    auto read = files::read_project_file(project.service, path, {}, {});
    if (!read) return read.error();
    Json json = files::to_json(*read);
    EXPECT_EQ(json["path"], path);
    json.erase("path");
    return json.dump();
  };

  project.write("photo.PNG", "plain text after all\n");
  EXPECT_EQ(answer_of("photo.PNG"), binary_answer);

  std::string nul_at_8192(8191, 'a');  // bytes 1..8191, then the NUL as byte 8192
  nul_at_8192 += '\0';
  nul_at_8192 += "tail\n";
  project.write("first.txt", nul_at_8192);
  EXPECT_EQ(answer_of("first.txt"), binary_answer);

  // One byte further on, the NUL lies outside the 8192 bytes that are examined. The file counts as
  // text, and the NUL comes back in the content.
  std::string nul_at_8193(8192, 'a');
  nul_at_8193 += '\0';
  project.write("second.txt", nul_at_8193);
  auto text = files::read_project_file(project.service, "second.txt", {}, {});
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(text->is_binary);
  EXPECT_EQ(text->content, nul_at_8193);

  // A FIFO or a socket would block the read forever (or fail): both are binary, answered at once.
  ASSERT_EQ(::mkfifo((project.root() / "pipe.txt").c_str(), 0644), 0);
  EXPECT_EQ(answer_of("pipe.txt"), binary_answer);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (project.root() / "s.sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(answer_of("s.sock"), binary_answer);
  ::close(sock);
  EXPECT_EQ(answer_of("/dev/null"), kOutsideProject);
  fs::create_directories(project.root() / "folder");
  EXPECT_EQ(answer_of("folder"), binary_answer);
}

TEST(ProjectFiles, WritesCreateFoldersAndStayInside) {
  // The project lies two levels down, so that every way out lands in this sandbox where it can be seen.
  TempDir sandbox;
  const fs::path root = fs::canonical(sandbox.path()) / "a/b";
  fs::create_directories(root);
  fs::create_directories(sandbox / "tmp");
  files::FileService service(files::default_refused_names());
  service.set_project_root(root);

  ASSERT_TRUE(files::write_project_file(service, "docs/new/readme.md", "# New\n"));
  EXPECT_EQ(read_file(root / "docs/new/readme.md"), "# New\n");
  ASSERT_TRUE(files::write_project_file(service, "docs/new/readme.md", "short"));
  EXPECT_EQ(read_file(root / "docs/new/readme.md"), "short");
  ASSERT_TRUE(files::write_project_file(service, "./top.txt", ""));
  EXPECT_TRUE(fs::exists(root / "top.txt"));

  ASSERT_EQ(::symlink((sandbox / "tmp").c_str(), (root / "away").c_str()), 0);
  const std::string absolute = (sandbox / "tmp/abs.txt").string();
  // "docs/../inside.txt" would end inside the project and is refused all the same, so for a write
  // the destination alone does not decide. The folder "nx" does not exist.
  const char* refused[] = {
      "build/out.txt", "src/Target/x", "Node_Modules/pkg/index.js", ".git/config", "away/x.txt",
      "nx/../../escape.txt", "nx/../../../tmp/x", "docs/../inside.txt", "..", absolute.c_str(),
  };
  for (const char* path : refused) {
    auto written = files::write_project_file(service, path, "x");
    EXPECT_EQ(written ? "written" : written.error(), kOutsideProject) << path;
  }
  // From "a/b", "nx/../../escape.txt" climbs to "a" and "nx/../../../tmp/x" to the sandbox itself,
  // so these are the places where an escaped write would land.
  EXPECT_FALSE(fs::exists(sandbox / "a/escape.txt"));
  EXPECT_TRUE(fs::is_empty(sandbox / "tmp"));
  // A refusal must leave nothing behind. "src" is not a refused name itself; it would be here if
  // folders were created before "Target" further down the path was checked.
  for (const char* never : {"nx", "build", "src", "Node_Modules", ".git", "inside.txt"}) {
    EXPECT_FALSE(fs::exists(root / never)) << never;
  }
}

TEST(ProjectFiles, WritesNeverGoThroughLinksOrIntoOtherKindsOfFile) {
  FilesProject project;
  project.write("target.txt", "original\n");
  ASSERT_EQ(::symlink("target.txt", (project.root() / "link.txt").c_str()), 0);
  // Reading follows a link that stays inside the project, but writing refuses it even then, and
  // the target keeps its text.
  EXPECT_EQ(files::write_project_file(project.service, "link.txt", "changed").error(),
            "Refusing to overwrite a symbolic link; open and edit its target file directly");
  EXPECT_EQ(read_file(project.root() / "target.txt"), "original\n");

  ASSERT_EQ(::mkfifo((project.root() / "pipe").c_str(), 0644), 0);
  fs::create_directories(project.root() / "folder");
  // The empty path names the project root, which is a folder, so it gets the same answer. Opening
  // a FIFO for writing normally waits for a reader, so the kind has to be found out without such
  // an open.
  for (const char* path : {"pipe", "folder", ""}) {
    auto written = files::write_project_file(project.service, path, "x");
    EXPECT_EQ(written ? "written" : written.error(), "Only regular files can be written") << path;
  }
  EXPECT_EQ(files::write_project_file(project.service, "target.txt/inner", "x").error(), kOutsideProject);
}

}  // namespace
}  // namespace ruvo::testing
