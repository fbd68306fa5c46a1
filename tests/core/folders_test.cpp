/*
 * Checks where the program looks for the user's folders and for its own files. The user's folders
 * come from environment variables, a user-dirs file or a default below HOME, so those tests set
 * the variables before each lookup. The program's own folders depend on the executable's folder
 * and on what exists around it, which the last test builds in a temporary tree.
 */
#include "core/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../support/env_guard.hpp"
#include "../support/temp_dir.hpp"

namespace tessaly::core {
namespace {

using tessaly::testing::EnvGuard;

TEST(KnownFolders, XdgVariablesWinWhenAbsolute) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(known_folder(KnownFolder::ConfigHome).value(), "/cfg");
  EXPECT_EQ(known_folder(KnownFolder::DataHome).value(), "/home/u/.local/share");
}

TEST(KnownFolders, PicturesFromUserDirsElseHome) {
  const tessaly::testing::TempDir temp("tessaly-folders");
  const auto& dir = temp.path();
  EnvGuard env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", dir.c_str());
  EXPECT_EQ(known_folder(KnownFolder::Pictures).value(), "/home/u/Pictures");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the next lookup. That lookup must read it afresh: the same call gave the default a moment ago.
  std::ofstream(dir / "user-dirs.dirs") << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  EXPECT_EQ(known_folder(KnownFolder::Pictures).value(), "/home/u/Bilder");
}

TEST(KnownFolders, NoHomeIsAPlatformError) {
  EnvGuard env;
  env.set("HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  const auto result = known_folder(KnownFolder::ConfigHome);
  // There is no folder to fall back on, so the lookup has to fail instead of returning a relative
  // or empty path.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::Windows);
  EXPECT_EQ(result.error().display_text(), "System error");
}

TEST(KnownFolders, ExecutableDirHoldsTheTestBinary) {
  const auto dir = executable_dir().value();
  EXPECT_TRUE(std::filesystem::exists(dir / executable_path().value().filename()));
}

// The program's files beside the executable in the build; once the installed layout's data folder is there,
// the folders of that layout, each found relative to the executable's folder wherever the tree was put.
TEST(ProgramFolders, BesideTheExecutableUnlessTheInstalledLayoutIsThere) {
  const tessaly::testing::TempDir tree;
  // The same checks at two depths show that the result follows the given folder and not a fixed
  // location.
  for (const auto* prefix : {"a", "moved/b"}) {
    const auto bin = tree.path() / prefix / "bin";
    std::filesystem::create_directories(bin);
    EXPECT_EQ(program_folders_for(bin), (ProgramFolders{bin, bin})) << prefix;

    const auto installed = installed_program_folders(bin);
    for (const auto& folder : {installed.data, installed.helpers}) {
      // Works on the path text alone, so the folders need not exist yet. A first part of `..`
      // would mean a folder outside the prefix.
      const auto relative = folder.lexically_relative(tree.path() / prefix);
      EXPECT_TRUE(!relative.empty() && *relative.begin() != ".." && relative.begin()->string() != "bin")
          << folder << " is not a folder of its own in " << prefix;
    }
    std::filesystem::create_directories(installed.data);
    EXPECT_EQ(program_folders_for(bin), installed) << prefix;
  }
}

}  // namespace
}  // namespace tessaly::core
