/*
 * Pins the fixed values and the yes-or-no decisions of the desktop shell: policy header, window
 * and identity, the page's own origin, responses built from assets, asset lookups, and the filter
 * for addresses that may be opened. The tests call free functions and compare whole results, so a
 * reworded message or a reordered directive fails here. Lookups return an optional, and an empty
 * one is what becomes a 404 response. The page-folder test builds its files in a temporary folder
 * of its own.
 */
#include <gtest/gtest.h>

#include "platform/page_files.hpp"
#include "desktop/shell_settings.hpp"
#include "platform/url_policy.hpp"
#include "support/test_env.hpp"

namespace ruvo::platform {
namespace {

TEST(ShellSettings, PolicyHeaderHasEveryDirectiveInOrder) {
  // The header is compared as one string, so order and separators count too. Both spellings of the
  // local backend are listed because a content policy matches the host as written, not the address
  // it resolves to.
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; connect-src 'self' ipc: http://localhost:9846 http://127.0.0.1:9846; "
            "img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'");
}

TEST(ShellSettings, WindowAndIdentity) {
  const auto& window = desktop::main_window_settings();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Ruvo - Git Client");
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(1400, 900));
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(1000, 700));
  EXPECT_EQ(app_identity().identifier, "com.ruvo.vevudo");
  EXPECT_EQ(app_identity().version, "1.0.4");
}

TEST(ShellSettings, AppOriginIsExact) {
  EXPECT_EQ(desktop::app_url("/index.html"), "ruvo://app/index.html");
  const std::pair<const char*, bool> cases[] = {
      {"ruvo://app/index.html", true},  {"ruvo://app", true},          {"ruvo://app/?x=1", true},
      {"ruvo://app#top", true},         {"ruvo://app.evil/x", false},  {"ruvo://app:8080/", false},
      {"ruvo://other/index.html", false}, {"RUVO://app/", false},     {"http://app/", false},
      {"file:///etc/passwd", false},    {"about:blank", false},        {"ruvo://appx/", false},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(desktop::is_app_url(uri), expected) << uri;
}

TEST(ShellSettings, ResponsesCarryThePolicyAndUnknownPathsAre404) {
  auto found = desktop::app_response(LoadedAsset{"text/css; charset=utf-8", "body{}"}, content_security_policy());
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.content_type, "text/css; charset=utf-8");
  EXPECT_EQ(found.body, "body{}");
  auto missing = desktop::app_response(std::nullopt, content_security_policy());
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  for (const auto* response : {&found, &missing}) {
    // Stops the test here if the count is wrong, since the next lines index the first header.
    ASSERT_EQ(response->headers.size(), 1u);
    EXPECT_EQ(response->headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(response->headers[0].second, content_security_policy());
  }
}

TEST(ShellSettings, EmbeddedTableServesOnlyItsOwnPaths) {
  EXPECT_FALSE(load_embedded_asset("/no/such/file.js"));
  EXPECT_FALSE(load_embedded_asset("/../CMakeLists.txt"));
  for (const auto& asset : embedded_assets()) {
    // An entry may carry no data; it is passed over, so nothing is claimed about loading it.
    if (asset.data == nullptr) continue;
    auto loaded = load_embedded_asset(asset.path);
    ASSERT_TRUE(loaded) << asset.path;
    EXPECT_EQ(loaded->body.size(), asset.size);
    EXPECT_EQ(loaded->content_type, content_type_for_path(asset.path));
  }
}

TEST(PageFiles, ReadsInsideTheFolderOnly) {
  testing::TempDir dir;
  testing::write_file(dir / "page/index.html", "<p>hi</p>");
  testing::write_file(dir / "page/app/core.js", "1");
  // Lies beside the page folder, so "/../secret.txt" names a file that exists and its refusal
  // cannot be put down to a missing file.
  testing::write_file(dir / "secret.txt", "no");
  auto index = load_page_file(dir / "page", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<p>hi</p>");
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(load_page_file(dir / "page", "/app/core.js")->content_type, "text/javascript; charset=utf-8");
  // In turn: a direct climb out, a climb after going down one folder, a folder instead of a file,
  // an absent file, and an existing file asked for without the leading slash.
  for (const char* path : {"/../secret.txt", "/app/../../secret.txt", "/app", "/missing.css", "index.html"}) {
    EXPECT_FALSE(load_page_file(dir / "page", path)) << path;
  }
}

TEST(UrlPolicy, OpensOnlyWebMailAndPhoneAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/docs/vevudo/", true},
      {"http://example.com", true},
      {"mailto:support@example.com", true},
      {"tel:+123", false},  // a word character must follow the prefix
      {"tel:0123", true},
      {"https://ü.example", true},  // word characters are Unicode
      {"https://a", false},         // one more character is needed after the first word character
      {"https://ab", true},
      {"https://a\nb", false},
      {"https:///etc/passwd", false},
      {"https://-x.example", false},
      {"HTTPS://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"", false},
      {"https://\xff\xfe", false},
  };
  for (const auto& [url, expected] : cases) {
    // The plain and the explaining form must agree on each address. A slash, a dash or invalid
    // UTF-8 right after the prefix is refused, and a line feed does not count as the needed second
    // character.
    EXPECT_EQ(url_may_be_opened(url), expected) << url;
    EXPECT_EQ(check_url_may_be_opened(url).has_value(), expected) << url;
  }
  EXPECT_EQ(check_url_may_be_opened("file:///x").error(),
            "Not allowed to open this address: only http, https, mailto and tel addresses can be opened");
}

}  // namespace
}  // namespace ruvo::platform
