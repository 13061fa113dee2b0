// Browser-style URL parsing of configured addresses.
#include <gtest/gtest.h>

#include "platform/web_url.hpp"

namespace {

using ruvo::platform::parse_web_url;
using ruvo::platform::UrlErrorKind;

struct ParsedCase {
  std::string input;
  std::string scheme;
  std::string host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(WebUrl, NormalisesSchemeHostPortAndPath) {
  const ParsedCase cases[] = {
      {"http://localhost:9846", "http", "localhost", 9846, "/", {}, {}},
      {"HTTP://LocalHost:9846/", "http", "localhost", 9846, "/", {}, {}},
      {"https://Example.COM:443/a", "https", "example.com", {}, "/a", {}, {}},
      {"http://example.com:80", "http", "example.com", {}, "/", {}, {}},
      {"http://127.5.6.7:1/ai/", "http", "127.5.6.7", 1, "/ai/", {}, {}},
      {"http://127.1", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://0x7f.0.0.1", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://0177.0.0.1", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://2130706433", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://[::1]:9846", "http", "[::1]", 9846, "/", {}, {}},
      {"http://[0:0:0:0:0:0:0:1]", "http", "[::1]", {}, "/", {}, {}},
      {"http://[::ffff:127.0.0.1]", "http", "[::ffff:7f00:1]", {}, "/", {}, {}},
      {"http://[1:0:0:2:0:0:0:3]", "http", "[1:0:0:2::3]", {}, "/", {}, {}},
      {"  http://h/\t\n ", "http", "h", {}, "/", {}, {}},
      {"http:\\\\h\\a\\b", "http", "h", {}, "/a/b", {}, {}},
      {"http:h:8080", "http", "h", 8080, "/", {}, {}},
      {"http://h/a/./b/../c", "http", "h", {}, "/a/c", {}, {}},
      {"http://h/a/%2e%2E", "http", "h", {}, "/", {}, {}},
      {"http://h/a b", "http", "h", {}, "/a%20b", {}, {}},
      {"http://h?", "http", "h", {}, "/", "", {}},
      {"http://h#", "http", "h", {}, "/", {}, ""},
      {"http://h/p?q=1#f", "http", "h", {}, "/p", "q=1", "f"},
      {"http://%6Cocalhost", "http", "localhost", {}, "/", {}, {}},
      {"http://ＬＯＣＡＬＨＯＳＴ", "http", "localhost", {}, "/", {}, {}},
      {"http://bücher.example", "http", "xn--bcher-kva.example", {}, "/", {}, {}},
      {"http://localhost.", "http", "localhost.", {}, "/", {}, {}},
      {"ws://h:80", "ws", "h", {}, "/", {}, {}},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port ? std::optional<int>(*url->port) : std::nullopt, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
    EXPECT_EQ(url->query, c.query) << c.input;
    EXPECT_EQ(url->fragment, c.fragment) << c.input;
  }
}

TEST(WebUrl, SplitsCredentialsAtTheLastAtSign) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://user@h", "user", ""},
      {"http://:pw@h", "", "pw"},
      {"http://u:p:q@h", "u", "p%3Aq"},
      {"http://a@b@h", "a%40b", ""},
      {"http://@h", "", ""},
      {"http://:@h", "", ""},
  };
  for (const auto& [input, username, password] : cases) {
    auto url = parse_web_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->host, "h") << input;
    EXPECT_EQ(url->username, username) << input;
    EXPECT_EQ(url->password, password) << input;
  }
  // A backslash ends the authority before a later "@".
  auto url = parse_web_url("http://127.0.0.1\\@evil.example");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_FALSE(url->has_credentials());
}

TEST(WebUrl, SaysWhetherLibcurlReadsTheTextAsWritten) {
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:9846", true},
      {"HTTP://LocalHost:9846/", true},
      {"http://127.1", true},
      {"http://%6Cocalhost", true},
      {"http://[0:0:0:0:0:0:0:1]/a/../b?q#f", true},
      {"http://user:pw@h", true},
      {" http://h", false},
      {"http://h/\t", false},
      {"http:h", false},
      {"http:///h", false},
      {"http:\\\\h", false},
      {"http://127.0.0.1\\@evil.example", false},
      {"http://a@b@h", false},
      {"http://h/a b", false},
      {"http://h/a/%2e%2E", false},
      {"http://h/?a b", false},
      {"http://ＬＯＣＡＬＨＯＳＴ", false},
  };
  for (const auto& [input, as_written] : cases) {
    auto url = parse_web_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error().message;
    EXPECT_EQ(url->as_written, as_written) << input;
  }
}

TEST(WebUrl, RefusesMalformedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:9846", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@", "empty host"},
      {"http://:80", "empty host"},
      {"http://h:99999", "invalid port number"},
      {"http://h:8a", "invalid port number"},
      {"http://256.0.0.1", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://1.2.3.09", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"http://[::1::2]", "invalid IPv6 address"},
      {"http://[::1%25eth0]", "invalid IPv6 address"},
      {"http://h%20x", "invalid domain character"},
      {"http://a<b", "invalid domain character"},
      {"http://xn--a.example", "invalid international domain name"},
  };
  for (const auto& [input, message] : cases) {
    auto url = parse_web_url(input);
    ASSERT_FALSE(url) << input << " parsed as host " << url->host;
    EXPECT_EQ(url.error().kind, UrlErrorKind::invalid) << input;
    EXPECT_EQ(url.error().message, message) << input;
  }
}

TEST(WebUrl, LeavesOtherSchemesToTheCaller) {
  for (const std::string input : {"ftpx://h", "localhost:9846", "file:///etc/passwd", "mailto:a@b"}) {
    auto url = parse_web_url(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error().kind, UrlErrorKind::unsupported_scheme) << input;
  }
}

TEST(WebUrl, RecognisesLoopbackHosts) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},  {"LOCALHOST", true}, {"127.0.0.1", true},    {"127.255.1.2", true}, {"127.1", true},
      {"[::1]", true},      {"128.0.0.1", false}, {"[::2]", false},      {"localhost.", false}, {"0.0.0.0", false},
      {"[::ffff:127.0.0.1]", false}, {"localhost.example", false}, {"127.example", false},
      {"127.0.0.1.example", false},
  };
  for (const auto& [text, loopback] : cases) {
    auto host = ruvo::platform::parse_url_host(text);
    ASSERT_TRUE(host) << text;
    EXPECT_EQ(ruvo::platform::is_loopback_host(*host), loopback) << text;
    EXPECT_EQ(ruvo::platform::is_loopback_host(std::string_view(text)), loopback) << text;
  }
  for (const std::string text : {"", "localhost:80", "u@localhost", "localhost/x", "[::1"}) {
    EXPECT_FALSE(ruvo::platform::is_loopback_host(std::string_view(text))) << text;
  }
}

}  // namespace
