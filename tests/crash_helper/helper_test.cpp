/*
 * Calls the crash helper's exported callbacks within the test process, against a forked child that
 * stands in for the crashed one. A report test first makes a TempHome, so that the environment
 * points into a fresh folder, then fills a record through record_for whose callback_data is a
 * Calls. The helper's two callbacks write into that Calls, and once report has returned the test
 * reads the events, the folder and the dump itself, which core_notes and note_as take apart. The
 * Calls and the child must outlive the report, since the record holds only a pointer and a process
 * id.
 */
#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "../support/read_file.hpp"
#include "core/folders.hpp"
#include "crash_helper/dump_folder.hpp"
#include "crash_helper/runtime_exception_helper.h"
#include "crash_test_support.hpp"

namespace tessaly::crash_helper {
namespace {

using tessaly::testing::read_text;
using testing::EnvGuard;
using testing::TempHome;

constexpr char kTitle[] = "Tessaly - Crash Report";
// Ends in a newline, so the dump's path stands on a line of its own; the tests compare the whole
// text, so nothing may follow the path.
constexpr char kTextStart[] =
    "Tessaly has encountered an unhandled exception.\n\nPlease contact the developers and provide them with the "
    "crash dump at the following path to get assistance:\n";

// The error code fills the low bits: ENOENT, which is 2, gives 0x80070002, a negative number once
// cast to a signed 32-bit value.
std::int32_t hresult_of(int error) { return static_cast<std::int32_t>(0x80070000u | static_cast<unsigned>(error)); }

// A process standing in for the crashed one: it waits on a pipe until the test lets it go.
class WaitingChild {
 public:
  WaitingChild() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    // The child must drop its own copy of the write end: while it held one, its read could never
    // see the end of the pipe.
    if (pid_ == 0) {
      ::close(fds[1]);
      // Nothing is ever written to the pipe. The read blocks until the write end is closed, then
      // returns 0 and ends the loop; only an error, such as an interrupting signal, makes it try
      // again.
      char byte;
      while (::read(fds[0], &byte, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  // Closing comes first, as it is what lets the child exit; waiting before that would block
  // forever. The wait then reaps the child, so no zombie is left for later tests.
  ~WaitingChild() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int release_ = -1;
};

// A process id that is gone: a child that has ended and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // An ended child keeps its process id as a zombie until it is waited for, so this wait is what
  // makes the process gone.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// What the helper's callbacks saw, in order. A test that compares events with "closed" must set
// dump before it reports.
struct Calls {
  std::filesystem::path dump;  // the dump as it must exist when on_dump_closed runs
  std::vector<std::string> events;
  std::vector<std::pair<std::string, std::string>> messages;
};

// Looks at the disk at the moment of the call, so the recorded event tells whether the dump
// already lay under its final name by then.
void on_dump_closed(void* data) {
  auto* calls = static_cast<Calls*>(data);
  calls->events.push_back(std::filesystem::is_regular_file(calls->dump) ? "closed" : "closed-without-dump");
}

void show_message(void* data, const char* title, const char* text) {
  auto* calls = static_cast<Calls*>(data);
  calls->events.push_back("message");
  // Copies both texts, so the test can read them after the helper's own strings are gone.
  calls->messages.emplace_back(title, text);
}

// Builds a record of a segmentation fault that never happened. Process and thread get the same
// number because the main thread's id equals the process id. The record borrows `calls`, so the
// caller keeps it alive.
std::unique_ptr<TessalyRuntimeExceptionInformation> record_for(pid_t pid, Calls& calls) {
  auto info = std::make_unique<TessalyRuntimeExceptionInformation>();
  // Whatever is not set below, the register context included, reads as zero.
  std::memset(info.get(), 0, sizeof *info);
  info->process = pid;
  info->thread = pid;
  info->exception_record.si_signo = SIGSEGV;
  info->exception_record.si_code = SEGV_MAPERR;
  info->callback_data = &calls;
  info->show_message = &show_message;
  info->on_dump_closed = &on_dump_closed;
  return info;
}

// Passes null for the output arguments, so the callback has to work without them;
// WritesTheDumpThenShowsWhereItLies passes real ones instead.
std::int32_t report(const TessalyRuntimeExceptionInformation* info) {
  return OutOfProcessExceptionEventCallback(nullptr, info, nullptr, nullptr, nullptr, nullptr);
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // With the error code a folder that does not exist gives an empty set instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().filename());
  return names;
}

void write_text(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

struct Note {
  std::uint32_t type;
  std::string desc;
};

// The notes of a core file, in order; empty when it is not a core with one note segment first.
std::vector<Note> core_notes(const std::string& core) {
  std::vector<Note> notes;
  Elf64_Ehdr header;
  if (core.size() < sizeof header) return notes;
  // Copied out rather than cast in place, since the bytes of a string need not be aligned for the
  // structure.
  std::memcpy(&header, core.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_CORE || header.e_phnum == 0)
    return notes;
  Elf64_Phdr segment;
  if (core.size() < header.e_phoff + sizeof segment) return notes;
  std::memcpy(&segment, core.data() + header.e_phoff, sizeof segment);
  // Only the first program header is looked at, and its segment must lie wholly within the file.
  if (segment.p_type != PT_NOTE || core.size() < segment.p_offset + segment.p_filesz) return notes;
  std::size_t at = segment.p_offset;
  // Rounds up to a multiple of 4, the padding of note names and contents: "CORE" with its
  // terminator is 5 bytes and takes (5 + 3) & ~3 = 8.
  const auto align = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  while (at + sizeof(Elf64_Nhdr) <= segment.p_offset + segment.p_filesz) {
    Elf64_Nhdr nh;
    std::memcpy(&nh, core.data() + at, sizeof nh);
    at += sizeof nh;
    // One note under another name discards the whole list, so a test that gets notes also knows
    // that all of them are named "CORE".
    if (std::string(core.data() + at) != "CORE") return {};
    at += align(nh.n_namesz);
    // The contents are kept at their exact length; only the step to the next note includes the
    // padding.
    notes.push_back({nh.n_type, core.substr(at, nh.n_descsz)});
    at += align(nh.n_descsz);
  }
  return notes;
}

template <class T>
T note_as(const Note& note) {
  T value{};
  // A note shorter than T leaves the rest zero, and a longer one is cut, so neither side is
  // overrun. T has to be trivially copyable.
  std::memcpy(&value, note.desc.data(), std::min(sizeof value, note.desc.size()));
  return value;
}

// Sets a modification time `seconds` before now (after it, when negative), without following links.
void set_age(const std::filesystem::path& file, int seconds) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const timespec when{std::chrono::duration_cast<std::chrono::seconds>(now).count() - seconds, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Two separate functions must agree on the data folder. No expected path is written down: each
// case only sets the variables and compares the two answers.
TEST(CrashHelperFolder, LocalDataFolderMatchesKnownFolders) {
  struct Case {
    const char* name;
    const char* data;
    const char* home;
  };
  const Case cases[] = {
      {"data variable", "/x/data", "/h"},
      {"data variable with slash", "/x/data/", "/h"},
      {"relative data variable", "data", "/h"},
      {"no data variable", nullptr, "/h/"},
      {"empty data variable", "", "/h"},
      {"relative home only", nullptr, "home"},
      {"neither", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard for each case, so its variables are put back before the next case sets its own.
    EnvGuard env;
    env.set("XDG_DATA_HOME", c.data);
    env.set("HOME", c.home);
    const auto ours = local_data_folder();
    const auto known = core::known_folder(core::KnownFolder::DataHome);
    ASSERT_EQ(ours.has_value(), known.has_value());
    if (ours) {
      // Compares the raw text, because path equality would overlook a doubled slash, such as one
      // left by joining onto "/h/".
      EXPECT_EQ(ours->native(), known->native());
    }
  }
}

TEST(CrashHelperExports, NullRecordAndTheOtherExports) {
  // The data folder does not exist at the start, so its absence at the end shows that nothing was
  // written.
  TempHome home;
  EXPECT_EQ(report(nullptr), TESSALY_S_OK);
  EXPECT_FALSE(std::filesystem::exists(home.data()));

  EXPECT_EQ(OutOfProcessExceptionEventSignatureCallback(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            TESSALY_E_FAIL);
  EXPECT_EQ(OutOfProcessExceptionEventDebuggerLaunchCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            TESSALY_E_FAIL);
  // With real arguments nothing is written either.
  Calls calls;
  const auto info = record_for(::getpid(), calls);
  // Known values in every output: a write to any of them would show in the checks below.
  char name[8] = "keep", value[8] = "keep";
  std::uint32_t name_size = 7, value_size = 7;
  int custom = 5, autolaunch = 6;
  EXPECT_EQ(OutOfProcessExceptionEventSignatureCallback(nullptr, info.get(), 0, name, &name_size, value, &value_size),
            TESSALY_E_FAIL);
  EXPECT_EQ(
      OutOfProcessExceptionEventDebuggerLaunchCallback(nullptr, info.get(), &custom, name, &name_size, &autolaunch),
      TESSALY_E_FAIL);
  EXPECT_STREQ(name, "keep");
  EXPECT_STREQ(value, "keep");
  EXPECT_EQ(name_size, 7u);
  EXPECT_EQ(value_size, 7u);
  EXPECT_EQ(custom, 5);
  EXPECT_EQ(autolaunch, 6);
  EXPECT_TRUE(calls.events.empty());
  EXPECT_FALSE(std::filesystem::exists(home.data()));
}

TEST(CrashHelperReport, WritesTheDumpThenShowsWhereItLies) {
  TempHome home;
  WaitingChild child;
  Calls calls;
  const auto dump = home.dumps() / ("tessaly.exe." + std::to_string(child.pid()) + ".dmp");
  calls.dump = dump;
  const auto info = record_for(child.pid(), calls);
  // Neither 0 nor 1, so storing either truth value here would be noticed.
  int claimed = 7;
  char event_name[8] = "keep";
  std::uint32_t size = 3, count = 4;
  ASSERT_EQ(OutOfProcessExceptionEventCallback(nullptr, info.get(), &claimed, event_name, &size, &count), TESSALY_S_OK);
  EXPECT_EQ(claimed, 7);  // never claimed
  EXPECT_STREQ(event_name, "keep");
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(count, 4u);

  // "closed" rather than "closed-without-dump" shows that the file was in place when the callback
  // ran, and the message came after it.
  EXPECT_EQ(calls.events, (std::vector<std::string>{"closed", "message"}));
  ASSERT_EQ(calls.messages.size(), 1u);
  EXPECT_EQ(calls.messages[0].first, kTitle);
  EXPECT_EQ(calls.messages[0].second, kTextStart + dump.string());

  EXPECT_EQ(names_in(home.dumps()), std::set<std::string>{dump.filename()});
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  // The mask keeps only the permission bits, as st_mode holds the file type too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.dumps().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string core = read_text(dump);
  ASSERT_GE(core.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, core.data(), sizeof header);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header.e_type, ET_CORE);
  EXPECT_EQ(header.e_machine, EM_X86_64);

  // The crashing thread first, with the signal; the process, the signal's details, auxv and the mapped files.
  const auto notes = core_notes(core);
  std::vector<std::uint32_t> types;
  for (const auto& n : notes) types.push_back(n.type);
  // Fixes both the kinds and their order. The child has a single thread, so there is one
  // NT_PRSTATUS and one NT_FPREGSET.
  EXPECT_EQ(types, (std::vector<std::uint32_t>{NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE, NT_FPREGSET}));
  ASSERT_EQ(notes.size(), 6u);
  const auto status = note_as<elf_prstatus>(notes[0]);
  EXPECT_EQ(status.pr_pid, child.pid());
  EXPECT_EQ(status.pr_cursig, SIGSEGV);
  EXPECT_EQ(note_as<elf_prpsinfo>(notes[1]).pr_pid, child.pid());
  // The child never faulted, so this code can only have come from the record.
  EXPECT_EQ(note_as<siginfo_t>(notes[2]).si_code, SEGV_MAPERR);
  EXPECT_FALSE(notes[3].desc.empty());
  EXPECT_NE(notes[4].desc.find("/crash_helper_tests"), std::string::npos);  // the child's image
}

// A thread that cannot be attached (here: another tracer holds it) still leaves a dump with the crashing
// thread's registers, from the received context, and its signal.
TEST(CrashHelperReport, ThreadsThatCannotBeAttachedStillLeaveADump) {
  TempHome home;
  WaitingChild child;
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Forked after the child, the tracer also inherits the write end that holds the child back. It
  // must therefore have ended before `child` is destroyed, which the waitpid below ensures.
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    // A thread can have only one tracer, so holding the child here makes the helper's own attach
    // fail. The byte tells the test whether the seize worked.
    char byte = ::ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr) == 0 ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    ::close(release[1]);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);  // the tracee is let go as its tracer ends
  }
  ::close(release[0]);
  char seized = 0;
  // Waits for the tracer's answer, so the child is surely held before the report starts.
  ASSERT_EQ(::read(ready[0], &seized, 1), 1);
  ASSERT_EQ(seized, 1);

  const auto dump = home.dumps() / ("tessaly.exe." + std::to_string(child.pid()) + ".dmp");
  Calls calls;
  calls.dump = dump;
  const auto info = record_for(child.pid(), calls);
  // A made-up address that the waiting child would not have, so finding it in the dump proves that
  // the registers came from this context.
  info->context.uc_mcontext.gregs[REG_RIP] = 0x1234;
  EXPECT_EQ(report(info.get()), TESSALY_S_OK);
  ::close(release[1]);
  int status = 0;
  ::waitpid(tracer, &status, 0);

  const auto notes = core_notes(read_text(dump));
  ASSERT_FALSE(notes.empty());
  ASSERT_EQ(notes[0].type, static_cast<std::uint32_t>(NT_PRSTATUS));
  const auto prstatus = note_as<elf_prstatus>(notes[0]);
  EXPECT_EQ(prstatus.pr_cursig, SIGSEGV);
  user_regs_struct regs;
  // pr_reg is a plain array of registers laid out like user_regs_struct; the copy makes rip
  // available by name.
  std::memcpy(&regs, &prstatus.pr_reg, sizeof regs);
  EXPECT_EQ(regs.rip, 0x1234u);
  EXPECT_EQ(calls.events, (std::vector<std::string>{"closed", "message"}));
}

TEST(CrashHelperReport, ReplacesAnOlderDumpOfTheSameProcessId) {
  TempHome home;
  WaitingChild child;
  Calls calls;
  const auto dump = home.dumps() / ("tessaly.exe." + std::to_string(child.pid()) + ".dmp");
  std::filesystem::create_directories(home.dumps());
  write_text(dump, std::string(1 << 20, 'x'));  // longer than the new dump: a truncation would show
  set_age(dump, 3600);
  const auto info = record_for(child.pid(), calls);
  ASSERT_EQ(report(info.get()), TESSALY_S_OK);
  const std::string core = read_text(dump);
  EXPECT_EQ(core.compare(0, SELFMAG, ELFMAG), 0);
  // Looks for a run of eight, as a single 'x' may well occur in a real dump.
  EXPECT_EQ(core.find("xxxxxxxx"), std::string::npos);
  EXPECT_EQ(names_in(home.dumps()), std::set<std::string>{dump.filename()});
}

TEST(CrashHelperReport, TrimsToTheNewDumpAndTheNewestOther) {
  enum class Kind { File, Folder, Symlink };
  struct Entry {
    std::string name;
    int age = 100;  // seconds before now; negative: in the future
    Kind kind = Kind::File;
    bool read_only = false;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::set<std::string> remaining;  // besides the new dump
  };
  // The rule: the new dump stays, and of the other regular files ending in ".dmp" only the newest.
  // With ages 500 to 100 that is e.dmp. An age of -3600 puts future.dmp an hour ahead, yet it
  // takes only the place of the newest other. In the folder and link case, old.dmp and y.dmp are 1
  // second old: had either counted, w.dmp at 200 would have been removed.
  const Case cases[] = {
      {"five older dumps", {{"a.dmp", 500}, {"b.dmp", 400}, {"c.dmp", 300}, {"d.dmp", 200}, {"e.dmp", 100}}, {"e.dmp"}},
      {"an older dump with a future time keeps its place, never the new dump's",
       {{"old.dmp", 100}, {"future.dmp", -3600}},
       {"future.dmp"}},
      {"names that are not dumps neither count nor go",
       {{"x.DMP", 1}, {".dmp", 1}, {"dmp", 1}, {"x.dmp.old", 1}, {"a.b.dmp", 300}, {"x.dmp", 200}},
       {"x.DMP", ".dmp", "dmp", "x.dmp.old", "x.dmp"}},
      {"a folder and a symbolic link are not dumps",
       {{"target.txt", 1}, {"old.dmp", 1, Kind::Folder}, {"y.dmp", 1, Kind::Symlink}, {"z.dmp", 300}, {"w.dmp", 200}},
       {"target.txt", "old.dmp", "y.dmp", "w.dmp"}},
      {"a read-only older dump goes too", {{"ro.dmp", 300, Kind::File, true}, {"rw.dmp", 200}}, {"rw.dmp"}},
      {"a lone older dump stays", {{"only.dmp", 100}}, {"only.dmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::filesystem::create_directories(home.dumps());
    for (const auto& e : c.entries) {
      const auto path = home.dumps() / e.name;
      switch (e.kind) {
        case Kind::File:
          write_text(path, e.name);
          break;
        case Kind::Folder:
          std::filesystem::create_directory(path);
          // Makes the folder non-empty, with a dump's name inside it.
          write_text(path / "inside.dmp", "inside");
          break;
        case Kind::Symlink:
          // A relative target is resolved from the link's own folder, so this points to the
          // target.txt made earlier in the same case.
          std::filesystem::create_symlink("target.txt", path);
          break;
      }
      // Comes after the switch, because writing inside.dmp renews the folder's own modification
      // time.
      set_age(path, e.age);
      if (e.read_only) std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    }
    WaitingChild child;
    Calls calls;
    const auto info = record_for(child.pid(), calls);
    ASSERT_EQ(report(info.get()), TESSALY_S_OK);
    auto expected = c.remaining;
    // The new dump's name depends on the child's process id, so it can be added only here.
    expected.insert("tessaly.exe." + std::to_string(child.pid()) + ".dmp");
    EXPECT_EQ(names_in(home.dumps()), expected);
  }
}

TEST(CrashHelperReport, EqualTimesKeepTheListingOrder) {
  TempHome home;
  std::filesystem::create_directories(home.dumps());
  for (const char* name : {"p.dmp", "q.dmp", "r.dmp", "s.dmp"}) {
    write_text(home.dumps() / name, name);
    set_age(home.dumps() / name, 100);
  }
  // Directory order is up to the file system and need not be alphabetical. The expected survivor
  // is therefore the first name actually listed, taken before the report adds its own file.
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(home.dumps())) listed.push_back(entry.path().filename());
  WaitingChild child;
  Calls calls;
  const auto info = record_for(child.pid(), calls);
  ASSERT_EQ(report(info.get()), TESSALY_S_OK);
  EXPECT_EQ(names_in(home.dumps()),
            (std::set<std::string>{listed.front(), "tessaly.exe." + std::to_string(child.pid()) + ".dmp"}));
}

// For each failure the test checks the code, that neither callback ran, and that the older dumps
// are all still there, so a failed report must neither trim nor replace anything.
TEST(CrashHelperReport, FailuresReturnTheirCodeAndChangeNothing) {
  struct Case {
    const char* name;
    const char* data;  // XDG_DATA_HOME, relative to the temporary home when it starts with '@'
    const char* home;
    bool process_gone;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"no usable folder", "data", "home", false, hresult_of(ENOENT)},
      {"no variable at all", nullptr, nullptr, false, hresult_of(ENOENT)},
      {"the folder's place is a file", "@file", nullptr, false, hresult_of(ENOTDIR)},
      {"the process is gone", "@data", nullptr, true, hresult_of(ESRCH)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    write_text(home.root() / "file", "a file");
    // An older dump of the same name and others that a trim would remove.
    const pid_t pid = c.process_gone ? gone_pid() : ::getpid();
    const auto dumps = home.root() / "data" / "Tessaly" / "CrashDumps";
    std::filesystem::create_directories(dumps);
    const std::string same = "tessaly.exe." + std::to_string(pid) + ".dmp";
    // Each file holds its own name, so overwriting the dump of the same process id would show in
    // its text and not only in the listing.
    for (const std::string& name : {same, std::string("a.dmp"), std::string("b.dmp"), std::string("c.dmp")})
      write_text(dumps / name, "older " + name);
    const auto before = names_in(home.root());
    // "@file" becomes the path of "file" in the temporary home, a regular file in which no folder
    // can be made, hence ENOTDIR. Without '@' the text is used as it is, so "data" stays relative.
    auto data = c.data && c.data[0] == '@' ? (home.root() / (c.data + 1)).string() : std::string(c.data ? c.data : "");
    home.env().set("XDG_DATA_HOME", c.data ? data.c_str() : nullptr);
    home.env().set("HOME", c.home);

    Calls calls;
    const auto info = record_for(pid, calls);
    EXPECT_EQ(report(info.get()), c.expected);
    EXPECT_TRUE(calls.events.empty());
    EXPECT_EQ(names_in(home.root()), before);
    EXPECT_EQ(names_in(dumps), (std::set<std::string>{same, "a.dmp", "b.dmp", "c.dmp"}));
    EXPECT_EQ(read_text(dumps / same), "older " + same);
    EXPECT_EQ(read_text(home.root() / "file"), "a file");
  }
}

TEST(CrashHelperReport, PathThatIsNotUtf8IsShownWithReplacementCharacters) {
  TempHome home;
  // Two invalid places: 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte, which '('
  // is not. Each becomes one U+FFFD, the bytes EF BF BD, while the '(' is kept.
  const auto data = home.root() / "d\xff\xc3(ata";
  home.env().set("XDG_DATA_HOME", data.c_str());
  WaitingChild child;
  Calls calls;
  const auto info = record_for(child.pid(), calls);
  ASSERT_EQ(report(info.get()), TESSALY_S_OK);
  const std::string name = "tessaly.exe." + std::to_string(child.pid()) + ".dmp";
  // On disk the folder keeps its raw bytes; only the text shown to the user is changed.
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "Tessaly" / "CrashDumps" / name));
  ASSERT_EQ(calls.messages.size(), 1u);
  EXPECT_EQ(calls.messages[0].second,
            kTextStart + (home.root() / "d\xEF\xBF\xBD\xEF\xBF\xBD(ata" / "Tessaly" / "CrashDumps" / name).string());
}

}  // namespace
}  // namespace tessaly::crash_helper
