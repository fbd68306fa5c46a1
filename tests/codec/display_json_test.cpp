/*
 * Checks that the display-kind writer appends members to an object the caller opens and closes,
 * with a comma once the shared flag is set.
 */
#include "codec/json/display_json.hpp"

#include <gtest/gtest.h>

namespace tessaly::codec::json {
namespace {

TEST(DisplayKindJson, FirstAndLaterMembers) {
  std::string out = "{";
  bool has_members = false;
  write_display_kind_entry_json(DisplayKind::Monitor, out, has_members);
  EXPECT_TRUE(has_members);
  write_display_kind_entry_json(DisplayKind::Window, out, has_members);
  out.push_back('}');
  EXPECT_EQ(out, R"({"displayKind":"Monitor","displayKind":"Window"})");
}

}  // namespace
}  // namespace tessaly::codec::json
