#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/read_file.hpp"
#include "shell/opener.hpp"
#include "support/temp_dir.hpp"

namespace tessaly::shell {
namespace {

namespace fs = std::filesystem;

// A scratch folder with the program's data folder, its assets folder and a folder outside both.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    data = root / "data";
    assets = root / "assets";
    outside = root / "outside";
    for (const auto& d : {data / "logs", assets / "fonts", outside}) fs::create_directories(d);
    write(data / "logs" / "a.txt", "data file");
    write(assets / "fonts" / "f.bin", "font");
    write(outside / "secret.txt", "secret");
    // The two links differ only in where they lead, so a check on the link's own path could not
    // tell them apart.
    fs::create_symlink(outside / "secret.txt", data / "link_out");
    fs::create_symlink(data / "logs" / "a.txt", data / "link_in");
    ::mkfifo((data / "fifo").c_str(), 0600);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before anyone
  // reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  tessaly::testing::TempDir dir{"shell_opener"};
  // Initialised from dir, which therefore has to be declared before it.
  fs::path root = dir.path(), data, assets, outside;
};

TEST_F(Folders, ReadFileStaysBelowItsRoots) {
  const fs::path roots[] = {data, assets};
  struct Case {
    const char* name;
    fs::path path;
    const char* content;  // null: refused
  };
  // Paths are judged by where they lead, not by how they are spelled: "dot dot in" starts below
  // assets but ends in data and is read, while "dot dot out" starts below data and is refused. The
  // FIFO has no writer, so an ordinary blocking open for reading would hang the test.
  const Case cases[] = {
      {"data file", data / "logs" / "a.txt", "data file"},
      {"assets file", assets / "fonts" / "f.bin", "font"},
      {"symlink inside", data / "link_in", "data file"},
      {"dot dot out", data / "logs" / ".." / ".." / "outside" / "secret.txt", nullptr},
      {"dot dot in", assets / ".." / "data" / "logs" / "a.txt", "data file"},
      {"symlink out", data / "link_out", nullptr},
      {"outside", outside / "secret.txt", nullptr},
      {"a root itself", data, nullptr},
      {"a directory", data / "logs", nullptr},
      {"a fifo", data / "fifo", nullptr},
      {"missing", data / "missing.txt", nullptr},
      {"relative", fs::path("logs/a.txt"), nullptr},
      {"sibling with a root's name as prefix", root / "data2" / "x", nullptr},
  };
  // The sibling file really exists, so its refusal cannot come from a missing file. Its path
  // begins with the same characters as the data root, which a plain string prefix test would
  // accept.
  fs::create_directories(root / "data2");
  write(root / "data2" / "x", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = read_page_file(c.path, roots);
    if (c.content == nullptr) {
      EXPECT_FALSE(bytes.has_value());
    } else {
      // Stops the test on a refusal, because the next line dereferences the result.
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display_text();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content);
    }
  }
  EXPECT_FALSE(read_page_file(data / "logs" / "a.txt", {}).has_value()) << "no root admits nothing";
}

TEST_F(Folders, ReadFileRefusesFilesOverTheCap) {
  const auto big = data / "big.bin";
  { std::ofstream(big).put('x'); }
  // One byte over the cap, the smallest size that must be refused.
  fs::resize_file(big, kReadFileMaxBytes + 1);  // sparse: no disk space used
  const fs::path roots[] = {data};
  const auto bytes = read_page_file(big, roots);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(error_chain_text(bytes.error()).find("is larger than"), std::string::npos);
  // The same path is accepted once it is small, so the refusal above came from the size alone.
  fs::resize_file(big, 3);
  EXPECT_TRUE(read_page_file(big, roots).has_value());
}

TEST_F(Folders, OpenUrlSchemesAndOwnFolders) {
  const fs::path screenshots = data / "frames";
  fs::create_directories(screenshots / "sub");
  // Only this folder is openable. It lies inside data, but data itself is not in the list, and
  // going up two levels from it reaches the scratch root, which is refused.
  const fs::path openable[] = {screenshots};
  struct Case {
    const char* name;
    std::string url;
    bool allowed;
    // Rows that leave this out are checked only for being allowed or refused.
    const char* named = nullptr;  // a text the refusal names
  };
  const Case cases[] = {
      {"https", "https://example.com/a?b=c", true},
      {"http upper case", "HTTP://example.com/", true},
      {"mailto", "mailto:someone@example.com", true},
      {"tel", "tel:+123456", true},
      {"own folder", "file://" + screenshots.string(), true},
      {"below own folder", "file://" + (screenshots / "sub").string(), true},
      {"other folder", "file://" + outside.string(), false},
      {"dot dot out of own folder", "file://" + (screenshots / ".." / "..").string(), false},
      {"a file in own folder", "file://" + (data / "logs" / "a.txt").string(), false},
      {"javascript", "javascript:alert(1)", false, "`javascript`"},
      {"data", "data:text/html,hi", false, "`data`"},
      {"smb", "smb://host/share", false, "`smb`"},
      {"no scheme", "example.com", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_url_to_open(c.url, openable);
    EXPECT_EQ(r.has_value(), c.allowed) << (r ? "" : r.error().display_text());
    if (c.named != nullptr) {
      // The error may only be read from a refused result, so an allowed one ends the test here.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display_text().find(c.named), std::string::npos) << r.error().display_text();
    }
  }
}

// A fake xdg-open on PATH writes its arguments, NUL-separated, into a FIFO; reading the FIFO to its end
// waits for exactly that run.
TEST_F(Folders, OpenUrlRunsXdgOpenWithOneArgument) {
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  const fs::path fifo = root / "argv.fifo";
  // The FIFO must exist before the script runs; otherwise the shell's redirection would create a
  // regular file, and reading it would not wait for the script.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // The block closes the script before it is run: its text must be flushed, and Linux refuses to
    // execute a file still open for writing.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" << fifo.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  // Spaces, quotes and operators that a shell would act on; they must arrive unchanged as a single
  // argument.
  const std::string url = "https://example.com/?q=a;rm -rf $(id) `id` & b|c";
  ASSERT_TRUE(open_url(url, {}).has_value());
  // Returns once the script has closed its end, so PATH is restored only after the fake program
  // was found and run.
  const std::string got = tessaly::testing::read_text(fifo);
  ::setenv("PATH", old_path.c_str(), 1);
  // The separators are built as one-character strings because appending the literal "\0" would add
  // nothing. The first entry is the script's own path, found through PATH.
  EXPECT_EQ(got, (bin / "xdg-open").string() + std::string(1, '\0') + url + std::string(1, '\0'));

  // A refused URL runs nothing (the FIFO would hold a writer otherwise).
  EXPECT_FALSE(open_url("javascript:alert(1)", {}).has_value());
}

}  // namespace
}  // namespace tessaly::shell
