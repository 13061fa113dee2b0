/*
 * Works out the caps for a command's processes, memory and scratch space, and provides two ways to
 * hold the first two: cgroups and prlimit. CommandCgroup::create reads the process's own groups
 * and mounts, makes a group folder near them and records which caps could be written. The object
 * owns its folders: procs_files names the files through which processes enter, and destruction
 * kills what is left inside. limit_words builds a prlimit prefix for the caps its caller selects.
 */
#include "terminal/command_limits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include <fmt/core.h>

#include "platform/file_io.hpp"
#include "platform/search_path.hpp"
#include "base/text.hpp"

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// sweep_stale_groups reads the process id straight after this prefix, so the name built in
// CommandCgroup::create must keep that order.
constexpr std::string_view kGroupPrefix = "ruvo-vevudo-";

std::mutex test_limits_mutex;
std::optional<CommandLimits> test_limits;
// Keeps group names distinct within one process, also when several threads make groups at once.
std::atomic<unsigned> groups_made{0};

std::uint64_t machine_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // When the system cannot tell, 2 GiB is assumed; command_limits halves that to its lower bound
  // of 1 GiB.
  if (pages <= 0 || page_size <= 0) return 2 * kGiB;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// "/a/b" gives "/a"; "/a" and a path without a slash both give "/".
std::string parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// mountinfo writes a space, tab, line feed and backslash in a path as "\040" and so on.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // Three octal digits make one byte: "\040" is 0 * 64 + 4 * 8 + 0 = 32, a space. A
        // backslash without three octal digits after it is copied as it stands.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= keeps empty parts, the last one included: "a,b," gives "a", "b" and "", and an empty
  // text gives one empty part.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

struct CgroupMount {
  std::string root;   // the hierarchy's folder mounted here
  std::string point;  // where
  bool version2 = false;
  std::vector<std::string> controllers;  // v1: the controllers of the hierarchy
};

std::vector<CgroupMount> cgroup_mounts(const std::string& mountinfo) {
  std::vector<CgroupMount> mounts;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    const auto fields = split(line, ' ');
    // The number of optional fields before the dash varies, so the type and options are found by
    // counting from the dash, while root and mount point have fixed places before it.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = *(dash + 1);
    if (type != "cgroup" && type != "cgroup2") continue;
    CgroupMount mount{.root = unescaped(fields[3]), .point = unescaped(fields[4]), .version2 = type == "cgroup2"};
    // These are the mount's super options, so words such as "rw" land in the list beside the
    // controllers; lookups by controller name pass over them.
    if (!mount.version2) mount.controllers = split(*(dash + 3), ',');
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The folder of the group at `path` (as /proc/self/cgroup names it) under `mount`, when the mount shows it.
std::optional<std::string> group_folder(const CgroupMount& mount, const std::string& path) {
  std::string below;
  if (mount.root == "/") {
    below = path;
  } else if (path == mount.root || path.starts_with(mount.root + "/")) {
    below = path.substr(mount.root.size());
  } else {
    return std::nullopt;
  }
  if (below == "/") below.clear();
  return mount.point + below;
}

bool writable_folder(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

// The kernel makes a group's files with the group; O_CREAT only matters in a folder that stands in for one in tests.
bool write_setting(const std::string& file, std::string_view value) {
  auto fd = platform::open_file(file, O_WRONLY | O_TRUNC | O_CREAT, 0644);
  return fd && !platform::write_all(fd->get(), value);
}

// A file that cannot be read gives an empty string, which callers take as no controllers, no
// processes or no mounts.
std::string read_setting(const std::string& file) {
  auto text = platform::read_record_file(file, 64 * 1024);
  return text ? *text : std::string();
}

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// Groups of ours whose program is gone (it ended before it could remove them) are removed when it next makes one.
void sweep_stale_groups(const std::string& parent) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kGroupPrefix)) continue;
    const std::string rest = name.substr(kGroupPrefix.size());
    // Parsing stops at the second dash: "1234-5" gives 1234.
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH proves it gone;
    // a refusal for lack of permission means it lives. Our own id is skipped because other
    // commands of this process may be using their groups.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::rmdir(it->path().c_str());
  }
}

std::optional<std::string> make_group(const std::string& parent, const std::string& name) {
  sweep_stale_groups(parent);
  const std::string folder = parent + "/" + name;
  // An existing folder is accepted because two v1 controllers may share a hierarchy, and the
  // second then asks for the same name again.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  return folder;
}

// Kills what is still in the group, then removes its folder; a group the kernel still holds busy after that is left
// for the next sweep.
void remove_group(const std::string& folder) {
  // A group with no processes left goes at once, without any killing.
  if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return;
  // With the 2 ms pause below, the tries add up to about one second of blocking before giving up.
  constexpr int kTries = 500;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Where cgroup.kill cannot be written, as in cgroup v1, the listed processes are killed one by
    // one. A process forked after the list was read is caught on a later try.
    if (!write_setting(folder + "/cgroup.kill", "1")) {
      std::istringstream pids(read_setting(folder + "/cgroup.procs"));
      for (long pid = 0; pids >> pid;) {
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    // EBUSY means processes are still leaving; waiting would not help with another error.
    if (::rmdir(folder.c_str()) == 0 || errno != EBUSY) return;
    // The killed processes leave the group as the kernel finishes them off.
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

CommandLimits command_limits() {
  {
    std::lock_guard lock(test_limits_mutex);
    if (test_limits) return *test_limits;
  }
  // Memory is half the machine's, held between 1 and 8 GiB: 4 GiB gives 2, 32 GiB gives 8 and 1
  // GiB still gives 1.
  return CommandLimits{
      .processes = 1024,
      .memory_bytes = std::clamp(machine_memory() / 2, kGiB, 8 * kGiB),
      .tmp_bytes = kGiB,
      .home_bytes = 512 * kMiB,
  };
}

void set_test_command_limits(std::optional<CommandLimits> limits) {
  std::lock_guard lock(test_limits_mutex);
  test_limits = limits;
}

CgroupSystem CgroupSystem::of_this_process() {
  return CgroupSystem{.own_groups = read_setting("/proc/self/cgroup"), .mounts = read_setting("/proc/self/mountinfo")};
}

// Tries v2 first and then v1 for whichever cap is still open, so one command may be in groups of
// both kinds. Returns none when no cap could be set.
std::optional<CommandCgroup> CommandCgroup::create(const CommandLimits& limits, const CgroupSystem& system) {
  CommandCgroup group;
  const std::string name = fmt::format("{}{}-{}", kGroupPrefix, ::getpid(), ++groups_made);
  const auto mounts = cgroup_mounts(system.mounts);
  std::optional<std::string> unified_path;
  std::map<std::string, std::string> hierarchy_paths;  // v1: controller, the group's path in its hierarchy
  std::istringstream lines(system.own_groups);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    // Just the first two colons separate fields, so a path may contain more. "4:memory:/a" maps
    // memory to "/a", while "0::/a" is the v2 group.
    const auto second = line.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string path = line.substr(second + 1);
    if (line.compare(0, second + 1, "0::") == 0) {
      unified_path = path;
    } else {
      for (const auto& controller : split(std::string_view(line).substr(first + 1, second - first - 1), ',')) {
        hierarchy_paths[controller] = path;
      }
    }
  }
  const std::string processes = std::to_string(limits.processes);
  const std::string memory = std::to_string(limits.memory_bytes);

  // cgroup v2: beside the program's own group, where the controllers are handed down to it and the user may move a
  // process between the two.
  for (const auto& mount : mounts) {
    if (!mount.version2 || !unified_path) continue;
    auto own = group_folder(mount, *unified_path);
    if (!own) continue;
    // In v2 a group other than the root cannot hold processes and hand these controllers to
    // children as well, so the new group becomes a sibling: for "/m/a/b" it is made in "/m/a".
    const std::string parent = *unified_path == "/" ? *own : parent_folder(*own);
    std::istringstream enabled(read_setting(parent + "/cgroup.subtree_control"));
    std::vector<std::string> controllers;
    for (std::string word; enabled >> word;) controllers.push_back(word);
    const auto has = [&](const std::string& controller) {
      return std::find(controllers.begin(), controllers.end(), controller) != controllers.end();
    };
    // One of the two controllers is enough to go on. Moving a process between siblings also needs
    // write access to the parent's cgroup.procs. Failing this, the loop ends and v1 is tried.
    if ((!has("pids") && !has("memory")) || !writable_folder(parent) ||
        ::access((parent + "/cgroup.procs").c_str(), W_OK) != 0) {
      break;
    }
    auto folder = make_group(parent, name);
    if (!folder) break;
    // The flag is set only if the write succeeded, so a refused cap stays open for v1.
    group.caps_processes_ = has("pids") && write_setting(*folder + "/pids.max", processes);
    if (has("memory") && write_setting(*folder + "/memory.max", memory)) {
      group.caps_memory_ = true;
      // No swapping past the cap, and the whole command ends when it is reached.
      if (exists(*folder + "/memory.swap.max")) write_setting(*folder + "/memory.swap.max", "0");
      if (exists(*folder + "/memory.oom.group")) write_setting(*folder + "/memory.oom.group", "1");
    }
    // A group that caps nothing is removed here, since a folder missing from folders_ would not be
    // removed by the destructor.
    if (group.caps_processes_ || group.caps_memory_) {
      group.folders_.push_back(*folder);
    } else {
      ::rmdir(folder->c_str());
    }
    break;
  }

  // cgroup v1: a group below the program's own in each hierarchy the user may write.
  const auto add_v1 = [&](const std::string& controller, const std::string& setting,
                          const std::string& value) -> std::optional<std::string> {
    const auto path = hierarchy_paths.find(controller);
    if (path == hierarchy_paths.end()) return std::nullopt;
    for (const auto& mount : mounts) {
      if (mount.version2 || std::find(mount.controllers.begin(), mount.controllers.end(), controller) ==
                                mount.controllers.end()) {
        continue;
      }
      auto own = group_folder(mount, path->second);
      if (!own || !writable_folder(*own)) return std::nullopt;
      auto folder = make_group(*own, name);
      if (!folder) return std::nullopt;
      // Two controllers may share one hierarchy, and so one folder.
      const bool known = std::find(group.folders_.begin(), group.folders_.end(), *folder) != group.folders_.end();
      if (!write_setting(*folder + "/" + setting, value)) {
        // A folder already in the list carries the other controller's cap and must stay; only one
        // made for this controller is taken back.
        if (!known) ::rmdir(folder->c_str());
        return std::nullopt;
      }
      if (!known) group.folders_.push_back(*folder);
      return folder;
    }
    return std::nullopt;
  };
  if (!group.caps_processes_) group.caps_processes_ = add_v1("pids", "pids.max", processes).has_value();
  if (!group.caps_memory_) {
    if (auto folder = add_v1("memory", "memory.limit_in_bytes", memory)) {
      group.caps_memory_ = true;
      // Swap counts too where the kernel keeps account of it.
      const std::string swap = *folder + "/memory.memsw.limit_in_bytes";
      // The kernel refuses a combined memory and swap limit below the memory limit, so this is
      // written second. Equal values leave no extra room for swap.
      if (exists(swap)) write_setting(swap, memory);
    }
  }
  if (group.folders_.empty()) return std::nullopt;
  return group;
}

// The source is left without folders; otherwise its destructor would kill the processes in the
// group that has just changed hands.
CommandCgroup::CommandCgroup(CommandCgroup&& other) noexcept
    : folders_(std::exchange(other.folders_, {})),
      caps_processes_(other.caps_processes_),
      caps_memory_(other.caps_memory_) {}

CommandCgroup& CommandCgroup::operator=(CommandCgroup&& other) noexcept {
  if (this != &other) {
    // The group held so far is ended first, processes included, which can block while they leave.
    remove();
    folders_ = std::exchange(other.folders_, {});
    caps_processes_ = other.caps_processes_;
    caps_memory_ = other.caps_memory_;
  }
  return *this;
}

// Whatever still runs in the group is killed here, so the object must outlive the command it caps.
CommandCgroup::~CommandCgroup() { remove(); }

void CommandCgroup::remove() {
  for (const auto& folder : folders_) remove_group(folder);
  folders_.clear();
}

// There can be two files, when v1 keeps pids and memory in separate hierarchies; a process must be
// entered in each for both caps to hold.
std::vector<std::string> CommandCgroup::procs_files() const {
  std::vector<std::string> files;
  for (const auto& folder : folders_) files.push_back(folder + "/cgroup.procs");
  return files;
}

ruvo::Result<std::vector<std::string>, std::string> limit_words(const CommandLimits& limits, bool cap_processes,
                                                               bool cap_memory) {
  // With no cap asked for, prlimit is not looked up, so its absence does not matter.
  if (!cap_processes && !cap_memory) return std::vector<std::string>{};
  const auto program = platform::find_on_absolute_search_path("prlimit");
  if (!program) {
    return std::unexpected(std::string(
        "Commands cannot run: their process and memory caps need the program prlimit, which was not found. Install "
        "it (apt-get install util-linux); commands never run without their caps."));
  }
  std::vector<std::string> words = {*program};
  // These limits are looser than a group's: nproc counts the user's processes as a whole, and data
  // applies to each process separately.
  if (cap_processes) words.push_back(fmt::format("--nproc={}", limits.processes));
  if (cap_memory) words.push_back(fmt::format("--data={}", limits.memory_bytes));
  // Ends prlimit's own options, so that the words of the command appended after it are not read as
  // such.
  words.push_back("--");
  return words;
}

}  // namespace ruvo::terminal
