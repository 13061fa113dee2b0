// The file service's project root and its refused folder names.
#include <gtest/gtest.h>

#include "files/file_service.hpp"

namespace ruvo::testing {
namespace {

namespace fs = std::filesystem;

TEST(FileServiceRoot, IsSetAndClearedByTheProjectSession) {
  files::FileService service(files::default_refused_names());
  EXPECT_EQ(service.project_root(), std::nullopt);
  service.set_project_root("/work/one");
  service.set_project_root("/work/two");  // a switch replaces the root
  EXPECT_EQ(service.project_root(), fs::path("/work/two"));
  service.clear_project_root();
  EXPECT_EQ(service.project_root(), std::nullopt);
  EXPECT_EQ(service.forbidden_names(),
            (std::vector<std::string>{".git", "node_modules", "__pycache__", ".venv", "venv", "target", "dist", "build"}));
}

TEST(FileServiceRoot, ForbiddenPathsAreOutsideTheRootOrBelowARefusedName) {
  const auto names = files::default_refused_names();
  const fs::path root = "/work/repo";
  const std::pair<const char*, bool> cases[] = {
      {"/work/repo", false},
      {"/work/repo/", false},
      {"/work/repo/src/main.rs", false},
      {"/work/repo/.gitignore", false},
      {"/work/repo/.github/ci.yml", false},
      {"/work/repo/buildx", false},
      {"/work/repo/.idea/x", false},  // the file service's list is shorter than the watcher's
      {"/work/repo/.git/config", true},
      {"/work/repo/.GIT/config", true},
      {"/work/repo/web/NODE_MODULES/x.js", true},
      {"/work/repo/Target", true},
      {"/work/repo/a/__pycache__", true},
      {"/work/repo/.venv", true},
      {"/work/repo/venv/bin", true},
      {"/work/repo/dist/app.js", true},
      {"/work/repository/file", true},  // a longer name is not inside the root
      {"/work/other/file", true},
      {"relative/file", true},
  };
  for (const auto& [path, forbidden] : cases) {
    EXPECT_EQ(files::is_forbidden_project_path(names, path, root), forbidden) << path;
  }
  // The root's own location does not count, only what lies below it.
  EXPECT_FALSE(files::is_forbidden_project_path(names, "/tmp/build/repo/src", "/tmp/build/repo"));
}

}  // namespace
}  // namespace ruvo::testing
