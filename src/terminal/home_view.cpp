#include "terminal/home_view.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "git/user_config_copy.hpp"
#include "platform/canonical_path.hpp"
#include "platform/search_path.hpp"

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

class ViewBuilder {
 public:
  ViewBuilder(HomeView& view, std::string home_text) : view_(view), home_text_(std::move(home_text)) {}

  // Shows what the command finds at `where` (a path under the home folder, as the program's environment names it)
  // when it exists: the real file or folder, bound read-only there.
  void show(const std::string& where) { show_at(where, where); }

  void show_at(const std::string& real, const std::string& where) {
    auto source = platform::canonical_path(real);
    auto place = in_home(where);
    if (!source || !place || *place == view_.home) return;
    const auto known = std::find_if(view_.shown.begin(), view_.shown.end(),
                                    [&](const auto& shown) { return shown.second == *place; });
    if (known == view_.shown.end()) view_.shown.emplace_back(*source, *place);
  }

  // `path` moved onto the canonical home folder, when it lies under the home folder as named or as canonical.
  std::optional<std::string> in_home(const std::string& path) const {
    const std::string normal = fs::path(path).lexically_normal().string();
    for (const std::string& base : {view_.home, home_text_}) {
      if (platform::path_within(normal, base)) return view_.home + normal.substr(base.size());
    }
    return std::nullopt;
  }

 private:
  HomeView& view_;
  std::string home_text_;
};

}  // namespace

std::optional<HomeView> plan_home_view(const std::string& work_tree) {
  const char* home_text = std::getenv("HOME");
  if (home_text == nullptr || home_text[0] != '/') return std::nullopt;
  auto home = platform::canonical_path(home_text);
  struct stat info{};
  if (!home || *home == "/" || ::stat(home->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;

  HomeView view{.home = *home};
  std::string named = fs::path(home_text).lexically_normal().string();
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  ViewBuilder builder(view, named);

  for (const auto& folder : platform::absolute_search_path()) {
    auto place = builder.in_home(folder);
    if (!place) continue;
    builder.show(folder);
    const fs::path entry(*place);
    if (entry.filename() == "bin" && entry.parent_path() != view.home) {
      for (const char* beside : {"lib", "lib64", "libexec"}) builder.show((entry.parent_path() / beside).string());
    }
  }
  for (const char* toolchain :
       {".rustup", ".cargo/registry", ".cargo/git", "go/pkg/mod", ".pyenv", ".rbenv", ".nvm"}) {
    builder.show(view.home + "/" + toolchain);
  }

  // git in the sandbox looks for these under the home folder it is given, whatever XDG_CONFIG_HOME says here.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : view.home + "/.config";
  for (const char* file : {"ignore", "attributes"}) {
    builder.show_at(config + "/git/" + file, view.home + "/.config/git/" + file);
  }
  if (auto copy = git::user_config_copy(work_tree)) {
    view.git_config = std::move(copy->text);
    for (const auto& file : copy->ignore_files) builder.show(file);
  }
  return view;
}

}  // namespace ruvo::terminal
