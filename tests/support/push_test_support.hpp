#pragma once
// Bare repositories as push targets, and a server-side update hook that declines chosen refs.
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace ruvo::testing {

// A bare repository `servers`/<name>.git, empty unless `from` is given (then a bare clone of it).
inline fs::path make_bare(const TempDir& servers, const std::string& name, const fs::path& from = {}) {
  const fs::path bare = servers / (name + ".git");
  if (from.empty()) {
    run_command({"git", "init", "-q", "--bare", "-b", "main", bare.string()});
  } else {
    run_command({"git", "clone", "-q", "--bare", from.string(), bare.string()});
  }
  return bare;
}

// The id `ref` names in a bare repository, or "" when it does not exist.
inline std::string ref_of(const fs::path& bare, const std::string& ref) {
  return trimmed(run_command({"git", "--git-dir=" + bare.string(), "rev-parse", "--verify", "-q", ref}).out);
}

// Sets a ref of a bare repository (or deletes it when `id` is empty).
inline void set_ref(const fs::path& bare, const std::string& ref, const std::string& id) {
  if (id.empty()) {
    run_command({"git", "--git-dir=" + bare.string(), "update-ref", "-d", ref});
  } else {
    run_command({"git", "--git-dir=" + bare.string(), "update-ref", ref, id});
  }
}

// The server's update hook declines every update of `refs` (deletions included); other refs are accepted.
inline void decline_on_server(const fs::path& bare, const std::vector<std::string>& refs) {
  std::string script = "#!/bin/sh\ncase \"$1\" in\n";
  for (const auto& ref : refs) script += "  " + ref + ") exit 1 ;;\n";
  script += "esac\nexit 0\n";
  write_file(bare / "hooks" / "update", script);
  fs::permissions(bare / "hooks" / "update", fs::perms::owner_all);
}

}  // namespace ruvo::testing
