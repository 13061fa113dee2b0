#include "terminal/home_view.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "git/user_config_copy.hpp"
#include "platform/canonical_path.hpp"
#include "platform/search_path.hpp"

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

class ViewBuilder {
 public:
  ViewBuilder(HomeView& view, std::string home_text, std::optional<std::string> config,
              const std::vector<std::string>& masked)
      : view_(view), home_text_(std::move(home_text)), config_(std::move(config)), masked_(masked) {}

  // Shows the folder the command finds at `where` (a path under the home folder, as the program's environment names
  // it) when it exists and shows no secret: bound read-only there, from its real place, unless that real place is
  // or holds the home folder, is, holds or lies in the configuration folder or a masked place, or lies elsewhere in
  // the home folder, reached through a symbolic link (~/bin -> ~, ~/bin -> ~/.aws): there the masks and the hidden
  // home would not apply.
  void show_folder(const std::string& where) {
    auto source = platform::canonical_path(where);
    auto place = in_home(where);
    if (!source || !place) return;
    if (platform::path_within(view_.home, *source)) return;
    if (*source != *place && platform::path_within(*source, view_.home)) return;
    const auto touches = [&](const std::string& kept) {
      return platform::path_within(*source, kept) || platform::path_within(kept, *source);
    };
    if ((config_ && touches(*config_)) || std::any_of(masked_.begin(), masked_.end(), touches)) return;
    add(*source, *place);
  }

  // Shows the file `real` at `where` unless it lies in a masked place, or in the configuration folder outside its
  // git folder.
  void show_file(const std::string& real, const std::string& where) {
    auto source = platform::canonical_path(real);
    auto place = in_home(where);
    if (!source || !place) return;
    if (config_ && platform::path_within(*source, *config_) && !platform::path_within(*source, *config_ + "/git")) {
      return;
    }
    const auto inside = [&](const std::string& kept) { return platform::path_within(*source, kept); };
    if (std::any_of(masked_.begin(), masked_.end(), inside)) return;
    add(*source, *place);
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
  void add(const std::string& source, const std::string& place) {
    if (place == view_.home) return;
    const auto known = std::find_if(view_.shown.begin(), view_.shown.end(),
                                    [&](const auto& shown) { return shown.second == place; });
    if (known == view_.shown.end()) view_.shown.emplace_back(source, place);
  }

  HomeView& view_;
  std::string home_text_;
  std::optional<std::string> config_;  // canonical
  const std::vector<std::string>& masked_;
};

}  // namespace

std::optional<HomeView> plan_home_view(const std::string& work_tree, const std::vector<std::string>& masked) {
  const char* home_text = std::getenv("HOME");
  if (home_text == nullptr || home_text[0] != '/') return std::nullopt;
  auto home = platform::canonical_path(home_text);
  struct stat info{};
  if (!home || *home == "/" || ::stat(home->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;

  HomeView view{.home = *home};
  std::string named = fs::path(home_text).lexically_normal().string();
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  // git in the sandbox looks for its files under the home folder it is given, whatever XDG_CONFIG_HOME says here.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : view.home + "/.config";
  auto config_place = platform::canonical_path(config);
  ViewBuilder builder(view, named, config_place ? std::optional<std::string>(*config_place) : std::nullopt, masked);

  for (const auto& folder : platform::absolute_search_path()) {
    auto place = builder.in_home(folder);
    if (!place) continue;
    builder.show_folder(folder);
    const fs::path entry(*place);
    if (entry.filename() == "bin" && entry.parent_path() != view.home) {
      for (const char* beside : {"lib", "lib64", "libexec"}) {
        builder.show_folder((entry.parent_path() / beside).string());
      }
    }
  }
  for (const char* toolchain :
       {".rustup", ".cargo/registry", ".cargo/git", "go/pkg/mod", ".pyenv", ".rbenv", ".nvm"}) {
    builder.show_folder(view.home + "/" + toolchain);
  }

  for (const char* file : {"ignore", "attributes"}) {
    builder.show_file(config + "/git/" + file, view.home + "/.config/git/" + file);
  }
  if (auto copy = git::user_config_copy(work_tree)) {
    view.git_config = std::move(copy->text);
    for (const auto& file : copy->ignore_files) builder.show_file(file, file);
  }
  return view;
}

}  // namespace ruvo::terminal
