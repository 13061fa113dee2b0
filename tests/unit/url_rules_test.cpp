// URL redaction and the remote URL rules.
#include <gtest/gtest.h>

#include <string>

#include "git/remote_url.hpp"
#include "platform/url_redaction.hpp"

namespace ruvo::git {
namespace {

struct RedactCase {
  const char* input;
  const char* expected;
};

TEST(RedactUrl, HidesUserInformationQueryAndFragment) {
  const RedactCase cases[] = {
      {"https://u:p@h/x?t=1#f", "https://***@h/x?***"},
      {"https://user:secret@github.com/o/r.git", "https://***@github.com/o/r.git"},
      {"https://a@b:pw@host:8443/repo", "https://***@host:8443/repo"},  // hidden up to the authority's last "@"
      {"https://host/path/a@b", "https://host/path/a@b"},               // "@" in the path is no user information
      {"ssh://git@host/repo.git", "ssh://***@host/repo.git"},
      {"https://host/repo?token=abc", "https://host/repo?***"},
      {"https://host/repo#frag", "https://host/repo#***"},
      {"https://host/repo?q=1#frag", "https://host/repo?***"},           // the first of "?" and "#" decides
      {"https://host/repo#frag?q=1", "https://host/repo#***"},
      {"https://host?x", "https://host?***"},
      {"https://user@host?x#y", "https://***@host?***"},
      {"git@h:o/r", "***@h:o/r"},
      {"git@github.com:owner/repo.git", "***@github.com:owner/repo.git"},
      {"u:p@h:o/r", "***@h:o/r"},
      {"github.com:owner/repo.git", "github.com:owner/repo.git"},        // scp form without a user
      {"/home/me/repos/project", "/home/me/repos/project"},              // plain path
      {"dir/user@host:x", "dir/user@host:x"},                            // ":" only after the first "/"
      {"user@host", "user@host"},                                        // "@" without a ":" after it
      {"plain words", "plain words"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::redact_url(c.input), c.expected) << c.input;
}

TEST(RedactUrl, ReplacesEveryOccurrenceInsideAMessage) {
  const std::string url = "https://u:p@h/x?t=1";
  EXPECT_EQ(platform::redact_url_in_text("fetch " + url + " failed; retry " + url, url),
            "fetch https://***@h/x?*** failed; retry https://***@h/x?***");
  EXPECT_EQ(platform::redact_url_in_text("no url here", url), "no url here");
  EXPECT_EQ(platform::redact_url_in_text("HTTPS://U:P@H/X?T=1", url), "HTTPS://U:P@H/X?T=1");  // exact text only
  EXPECT_EQ(platform::redact_url_in_text("message", ""), "message");
  EXPECT_EQ(platform::redact_url_in_text("aaaa", "aa"), "aaaa");  // a URL that redacts to itself changes nothing
}

TEST(RedactUrl, MasksPartsOfTheUrlThatAMessageQuotesAlone) {
  struct Case {
    std::string message;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      // git daemon echoes the path with its query
      {"access denied or repository not exported: /repo.git?x=secret", "git://127.0.0.1:9418/repo.git?x=secret",
       "access denied or repository not exported: /repo.git?***"},
      // libgit2 quotes a file:// remote as the path it resolved
      {"failed to resolve path '/srv/repo.git#frag1234': No such file or directory", "file:///srv/./repo.git#frag1234",
       "failed to resolve path '/srv/repo.git#***': No such file or directory"},
      // user information, and the whole URL next to a quoted part
      {"user alice:hunter2 refused at ssh://alice:hunter2@h/x", "ssh://alice:hunter2@h/x",
       "user *** refused at ssh://***@h/x"},
      {"no scp-user ben:pass1 for ben:pass1@h:o/r", "ben:pass1@h:o/r", "no scp-user *** for ***@h:o/r"},
      // query and fragment each on their own; the longer one first where one holds the other
      {"q a=1&tok=zz f frag!", "https://h/x?a=1&tok=zz#frag!", "q *** f ***"},
      {"cdef and ab?cdef", "https://h/x#ab?cdef", "*** and ***"},  // the fragment holds the query
      // shorter parts are ordinary words and stay; so do other cases of the same text
      {"git said x=1 for git", "ssh://git@h/x?x=1#top", "git said x=1 for git"},
      {"X=SECRET", "https://h/x?x=secret", "X=SECRET"},
      // four characters counted as code points, not bytes
      {"über", "https://h/x#über", "***"},
      {"äöü", "https://h/x#äöü", "äöü"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::redact_url_in_text(c.message, c.url), c.expected) << c.message;
}

struct ValidateCase {
  std::string url;
  const char* error;  // nullptr: accepted
};

constexpr const char* kEmpty = "Remote URL must not be empty";
constexpr const char* kControl = "Remote URL must not contain control characters";
constexpr const char* kCredentials =
    "Remote URLs must not contain embedded credentials; use a Git credential helper, SSH agent, or Ruvo sign-in "
    "instead";

TEST(ValidateRemoteUrl, ChecksEmptinessThenControlCharactersThenCredentials) {
  const ValidateCase cases[] = {
      {"", kEmpty},
      {" \t ", kEmpty},                                  // blanks only: empty, not control characters
      {"\u3000\u00a0", kEmpty},                          // Unicode white space counts too
      {"https://host/repo.git\n", kControl},             // trimming serves only the emptiness test
      {"https://host/\x7f", kControl},
      {"https://host/a\u0085b", kControl},
      {"https://host/a\u009fb", kControl},
      {"https://host/a\u00a0b", nullptr},
      {std::string("https://host/a\0b", 16), kControl},
      {"https://user:pw@host/\n", kControl},              // control characters are checked before credentials
      {"https://user@host/repo.git", kCredentials},
      {" https://host/repo.git", nullptr},               // accepted as passed, leading space included
      {"https://host/repo.git", nullptr},
      {"git@github.com:owner/repo.git", nullptr},
      {"/srv/git/repo.git", nullptr},
  };
  for (const auto& c : cases) {
    auto result = validate_remote_url(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.url << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error(), c.error) << c.url;
    }
  }
}

struct CredentialCase {
  const char* url;
  bool credentials;
};

TEST(UrlHasEmbeddedCredentials, RecognisesUserInformationAndSecretParameters) {
  const CredentialCase cases[] = {
      {"https://user@host/repo.git", true},
      {"HTTPS://user@host/repo.git", true},
      {"Http://@host/repo.git", true},  // empty user information over http still counts
      {"https://host/repo.git", false},
      {"https://host/path/a@b", false},
      {"ssh://git@host/repo.git", false},
      {"ssh://git:pw@host/repo.git", true},
      {"ssh://a:b@c@host/repo.git", true},
      {"git@github.com:owner/repo.git", false},
      {"git:pw@github.com:owner/repo.git", true},
      {"/local/path", false},
      {"/local/user:pw@dir", false},  // "@" after the first "/": no user part
      {"https://host/r?access_token=x", true},
      {"https://host/r?X-Api-Key=x", true},
      {"https://host/r?Private-Token=x", true},
      {"https://host/r?ref=main&depth=1", false},
      {"https://host/r?auth", true},              // a piece without "=" is judged by its whole text
      {"https://host/r?&&ref=1&&sig=2", true},    // empty pieces skipped
      {"https://host/r?%74oken=1", true},         // %74 is "t"
      {"https://host/r?api+key=1", false},        // "+" decodes to a space: "api key"
      {"https://host/r?my%5Fkey=1", true},        // "_key" ending
      {"https://host/r?_sig=1", true},            // a name equal to an ending counts
      {"https://host/r?jwtx=1", false},
      {"https://host/r?passwd=", true},
      {"https://host/r?Bearer=1", true},
      {"https://host/r?client-secret=1", true},
      {"https://host/r?credentials=1", true},
      {"https://host/r?value=token", false},      // values are never examined
      {"https://host/r#token=1", true},
      {"https://host/r#readme", false},
      {"https://host/r?ref=1#signature", true},
      {"https://host/r?a=1#b=2", false},
      {"git@host:o/r.git?token=1", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_has_embedded_credentials(c.url), c.credentials) << c.url;
}

}  // namespace
}  // namespace ruvo::git
