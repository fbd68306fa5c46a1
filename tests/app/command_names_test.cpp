// The host answers exactly the commands that the page's contract lists: the program's router the page's
// own commands, the shell the framework's. The lists are read from the page's source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../support/read_file.hpp"
#include "app/commands.hpp"
#include "shell/bridge.hpp"

namespace tessaly::app {
namespace {

// The values of `export const <object> = { key: 'value', … } as const;` in the contract's text.
std::vector<std::string> contract_values(const std::string& text, const std::string& object) {
  // The name follows `export const ` directly, so a search for `Command` does not stop at
  // `FrameworkCommand`.
  const std::string opening = "export const " + object + " = {";
  const auto begin = text.find(opening);
  if (begin == std::string::npos) return {};
  const auto end = text.find("} as const;", begin);
  if (end == std::string::npos) return {};
  const std::string body = text.substr(begin + opening.size(), end - begin - opening.size());
  // With `multiline`, `^` and `$` match at each line, so every entry must stand on a line of its
  // own. Comment lines do not match, and the comma is optional for the last entry.
  static const std::regex entry(R"(^\s*\w+:\s*'([^']*)',?\s*$)", std::regex::multiline);
  std::vector<std::string> values;
  // The iterator points into `body`, which is why that text is a named string that outlives the
  // loop.
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
    values.push_back((*it)[1]);
  return values;
}

// The sample covers an object before the wanted one, a comment between entries and a last entry
// without a comma. An object that is not there gives an empty list.
TEST(CommandNames, TheReaderFindsEveryEntryOfAnObject) {
  const std::string text =
      "export const Other = {\n  a: 'x',\n} as const;\n"
      "export const Command = {\n  /** {url} */\n  getState: 'get_state',\n  setState: 'set_state'\n} as const;\n";
  EXPECT_THAT(contract_values(text, "Command"), ::testing::ElementsAre("get_state", "set_state"));
  EXPECT_THAT(contract_values(text, "Missing"), ::testing::IsEmpty());
}

TEST(CommandNames, TheHostAnswersExactlyThePagesContract) {
  const std::string text = tessaly::testing::read_text(TESSALY_PAGE_CONTRACT);
  ASSERT_FALSE(text.empty()) << "cannot read " << TESSALY_PAGE_CONTRACT;
  struct Side {
    std::string object;
    std::vector<std::string_view> host;
  };
  const std::vector<Side> sides = {{"Command", page_command_names()},
                                   {"FrameworkCommand", shell::framework_command_names()}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.object);
    const auto page = contract_values(text, side.object);
    // An empty list means that the object was not found or that no entry had the expected form;
    // stopping here reports that instead of a long difference of names.
    ASSERT_FALSE(page.empty()) << "the contract lists no " << side.object;
    // The sets make the order irrelevant but would also hide duplicates, so their sizes are
    // compared with the lists first. The final comparison fails for a name that is missing on
    // either side.
    const std::set<std::string> page_names(page.begin(), page.end());
    const std::set<std::string> host_names(side.host.begin(), side.host.end());
    EXPECT_EQ(page_names.size(), page.size()) << "a name is listed twice in the contract";
    EXPECT_EQ(host_names.size(), side.host.size()) << "a name is listed twice on the host";
    EXPECT_EQ(page_names, host_names);
  }
}

}  // namespace
}  // namespace tessaly::app
