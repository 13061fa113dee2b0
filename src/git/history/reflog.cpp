/*
 * Copies the newest part of HEAD's reflog into records that hold their own strings, replacing text
 * that is not UTF-8 with fixed substitutes so that one bad entry does not fail the whole list.
 */
#include "git/history/reflog.hpp"

#include <git2.h>

#include <algorithm>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "git/utf8_fields.hpp"
#include "base/result.hpp"

namespace ruvo::git {

RUVO_JSON_RECORD(ReflogEntry, index, new_oid, old_oid, message, committer, email, timestamp)

GitResult<std::vector<ReflogEntry>> get_reflog(const std::string& repo_path, std::size_t limit) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(reflog, acquire(git_reflog_read, repo->get(), "HEAD"));

  // The smallest of the three bounds limits the entries examined, not those returned: a limit of
  // 5000 on a reflog of 1200 entries examines 1000, and each all-zero new id among them makes the
  // list one shorter.
  const size_t examined = std::min({limit, kMaxReflogEntries, git_reflog_entrycount(reflog->get())});
  std::vector<ReflogEntry> entries;
  for (size_t index = 0; index < examined; ++index) {
    const git_reflog_entry* entry = git_reflog_entry_byindex(reflog->get(), index);
    if (entry == nullptr) break;
    const git_oid* new_id = git_reflog_entry_id_new(entry);
    if (git_oid_is_zero(new_id)) continue;  // nothing to show or recover, but it keeps its position
    ReflogEntry& out = entries.emplace_back();
    out.index = index;
    out.new_oid = oid_hex(*new_id);
    out.old_oid = oid_hex(*git_reflog_entry_id_old(entry));
    out.message = utf8_or(git_reflog_entry_message(entry), "");
    if (const git_signature* committer = git_reflog_entry_committer(entry); committer != nullptr) {
      out.committer = utf8_or(committer->name, "Unknown");
      out.email = utf8_or(committer->email, "");
      out.timestamp = committer->when.time;
    } else {
      // Without a signature, `email` stays empty and `timestamp` stays 0, the record's defaults.
      out.committer = "Unknown";
    }
  }
  return entries;
}

}  // namespace ruvo::git
