/*
 * Checks the asset table that the build embeds, both through lookups of known and unknown paths
 * and by walking the whole table. The walk ties the two together: the order that find_asset needs
 * is tested first, then each entry must be found by its own path.
 */
#include "web_assets/web_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace tessaly::web_assets {
namespace {

TEST(WebAssets, IndexIsHtmlThatLoadsThePageScript) {
  const Asset* index = find_asset("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime_type, "text/html");
  const std::string_view text(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  EXPECT_NE(text.find("<title>Tessaly</title>"), std::string_view::npos);
  EXPECT_NE(text.find("<script type=\"module\""), std::string_view::npos);
}

TEST(WebAssets, FindsAPathWithOrWithoutItsLeadingSlash) {
  const Asset* plain = find_asset("app.png");
  ASSERT_NE(plain, nullptr);
  // Compares addresses: both spellings must lead to the same table entry.
  EXPECT_EQ(find_asset("/app.png"), plain);
  EXPECT_EQ(plain->mime_type, "image/png");
  ASSERT_GE(plain->bytes.size(), 8U);
  // A PNG signature has 'P' as its second byte, after 0x89.
  EXPECT_EQ(plain->bytes[1], 'P');
}

TEST(WebAssets, UnknownPathsAreNotFound) {
  EXPECT_EQ(find_asset("no/such/file.js"), nullptr);
  EXPECT_EQ(find_asset(""), nullptr);
  EXPECT_EQ(find_asset("/"), nullptr);
  EXPECT_EQ(find_asset("index.htm"), nullptr);
}

TEST(WebAssets, EveryScriptAndStyleTheBuildMadeIsEmbeddedWithItsType) {
  const auto assets = all_assets();
  EXPECT_TRUE(
      std::is_sorted(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; }));
  int scripts = 0;
  int styles = 0;
  for (const Asset& a : assets) {
    EXPECT_FALSE(a.path.starts_with('/')) << a.path;
    if (a.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(a.mime_type, "text/javascript") << a.path;
    }
    if (a.path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(a.mime_type, "text/css") << a.path;
    }
    // `a` is a reference into the table, so its address can be compared; a duplicate path would
    // fail here, as the search returns the first.
    EXPECT_EQ(find_asset(a.path), &a);
  }
  // Without these counts, a table with no scripts or styles would pass the loop unnoticed.
  EXPECT_GT(scripts, 0);
  EXPECT_GT(styles, 0);
}

}  // namespace
}  // namespace tessaly::web_assets
