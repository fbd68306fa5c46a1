#include "crash_helper/core_dump.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if !defined(__x86_64__)
#error "the crash dump writer knows the x86-64 register layout only"
#endif

namespace tessaly::crash_helper {
namespace {

constexpr std::uint64_t kPage = 4096;
// Stack kept per thread from its stack pointer upwards, as a "normal" dump keeps it.
constexpr std::uint64_t kStackBytes = 1 << 20;
// The System V red zone: a leaf function's live data below the stack pointer.
constexpr std::uint64_t kRedZone = 128;

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0;
  bool readable = false, writable = false, executable = false;
  std::uint64_t inode = 0;
  std::string path;
};

struct Thread {
  pid_t tid = 0;
  bool attached = false;
  bool have_regs = false;
  user_regs_struct regs{};
  user_fpregs_struct fp{};
  int pending_signal = 0;  // a signal the stop swallowed, handed back on detach
};

struct Segment {
  std::uint64_t start = 0, end = 0;
  std::uint32_t flags = 0;
  std::vector<char> data;
};

std::optional<std::string> read_proc(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Mapping> read_maps(pid_t pid) {
  std::vector<Mapping> maps;
  const auto text = read_proc(pid, "maps");
  if (!text) return maps;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    Mapping m;
    char perms[5] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %*s %llu %n", &start, &end, perms, &offset, &inode, &path_at) < 5)
      continue;
    m.start = start, m.end = end, m.offset = offset, m.inode = inode;
    m.readable = perms[0] == 'r', m.writable = perms[1] == 'w', m.executable = perms[2] == 'x';
    if (path_at > 0 && static_cast<std::size_t>(path_at) <= line.size()) m.path = line.substr(path_at);
    maps.push_back(std::move(m));
  }
  return maps;
}

// Lists the process's threads; ESRCH when the process is gone.
int list_tasks(pid_t pid, std::vector<pid_t>& tids) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT ? ESRCH : errno;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    tids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  ::closedir(d);
  return 0;
}

// Seizes and stops one thread. 0, or the errno of PTRACE_SEIZE (ESRCH: the thread is gone).
int stop_thread(Thread& t) {
  if (::ptrace(PTRACE_SEIZE, t.tid, nullptr, nullptr) != 0) return errno;
  t.attached = true;
  if (::ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr) != 0) return 0;
  int status = 0;
  while (::waitpid(t.tid, &status, __WALL) < 0) {
    if (errno != EINTR) return 0;
  }
  if (!WIFSTOPPED(status)) {
    t.attached = false;  // it ended meanwhile
    return ESRCH;
  }
  if ((status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP) t.pending_signal = WSTOPSIG(status);
  iovec regs{&t.regs, sizeof t.regs};
  t.have_regs = ::ptrace(PTRACE_GETREGSET, t.tid, NT_PRSTATUS, &regs) == 0;
  iovec fp{&t.fp, sizeof t.fp};
  (void)::ptrace(PTRACE_GETREGSET, t.tid, NT_FPREGSET, &fp);
  return 0;
}

// Every thread, attached and stopped where that is allowed; detached again when this ends.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) {}
  ~StoppedProcess() {
    for (auto& t : threads_) {
      if (t.attached) (void)::ptrace(PTRACE_DETACH, t.tid, nullptr, reinterpret_cast<void*>(t.pending_signal));
    }
  }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  // Threads can start while others are being stopped, so the list is read again until it holds no new one.
  int stop_all() {
    std::set<pid_t> seen;
    for (;;) {
      std::vector<pid_t> tids;
      if (const int err = list_tasks(pid_, tids)) return err;
      bool any_new = false;
      for (const pid_t tid : tids) {
        if (!seen.insert(tid).second) continue;
        any_new = true;
        Thread t;
        t.tid = tid;
        const int err = stop_thread(t);
        if (err == ESRCH && !t.attached) continue;  // ended before we came
        threads_.push_back(t);                      // EPERM: kept, without registers
      }
      if (!any_new) return 0;
    }
  }

  std::vector<Thread>& threads() { return threads_; }

 private:
  pid_t pid_;
  std::vector<Thread> threads_;
};

user_regs_struct regs_from_context(const ucontext_t& uc, const Thread* stopped) {
  user_regs_struct r{};
  if (stopped != nullptr && stopped->have_regs) r = stopped->regs;  // segment registers and TLS bases
  const greg_t* g = uc.uc_mcontext.gregs;
  r.r8 = g[REG_R8], r.r9 = g[REG_R9], r.r10 = g[REG_R10], r.r11 = g[REG_R11];
  r.r12 = g[REG_R12], r.r13 = g[REG_R13], r.r14 = g[REG_R14], r.r15 = g[REG_R15];
  r.rdi = g[REG_RDI], r.rsi = g[REG_RSI], r.rbp = g[REG_RBP], r.rbx = g[REG_RBX];
  r.rdx = g[REG_RDX], r.rax = g[REG_RAX], r.rcx = g[REG_RCX], r.rsp = g[REG_RSP];
  r.rip = g[REG_RIP], r.eflags = g[REG_EFL];
  r.orig_rax = static_cast<unsigned long long>(-1);  // not inside a system call
  if (r.cs == 0) r.cs = 0x33, r.ss = 0x2b;           // the user code and data selectors
  return r;
}

// Reads what it can of [start, end); the data is shorter when the end was not readable.
std::vector<char> read_memory(pid_t pid, std::uint64_t start, std::uint64_t end) {
  std::vector<char> data(end - start);
  std::size_t done = 0;
  while (done < data.size()) {
    iovec local{data.data() + done, data.size() - done};
    iovec remote{reinterpret_cast<void*>(start + done), data.size() - done};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

std::uint32_t segment_flags(const Mapping& m) {
  return (m.readable ? PF_R : 0) | (m.writable ? PF_W : 0) | (m.executable ? PF_X : 0);
}

const Mapping* mapping_at(const std::vector<Mapping>& maps, std::uint64_t address) {
  for (const auto& m : maps) {
    if (address >= m.start && address < m.end) return &m;
  }
  return nullptr;
}

struct Range {
  std::uint64_t start, end;
};

template <class T>
std::optional<T> read_value(pid_t pid, std::uint64_t address) {
  const auto bytes = read_memory(pid, address, address + sizeof(T));
  if (bytes.size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// The dynamic linker's list of loaded objects, as a debugger walks it: the executable's dynamic section
// (whose DT_DEBUG entry points at r_debug), r_debug, and each link_map's public head and file name. This is
// the dump's module list: without it a debugger knows no shared library and cannot unwind through one.
std::vector<Range> module_list(pid_t pid, const std::string& auxv) {
  std::vector<Range> ranges;
  std::uint64_t phdr = 0, phnum = 0;
  for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    std::uint64_t entry[2];
    std::memcpy(entry, auxv.data() + at, sizeof entry);
    if (entry[0] == AT_PHDR) phdr = entry[1];
    if (entry[0] == AT_PHNUM) phnum = entry[1];
  }
  if (phdr == 0 || phnum == 0 || phnum > 256) return ranges;
  const auto headers = read_memory(pid, phdr, phdr + phnum * sizeof(Elf64_Phdr));
  if (headers.size() != phnum * sizeof(Elf64_Phdr)) return ranges;
  std::optional<std::uint64_t> bias;
  std::optional<Elf64_Phdr> dynamic;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    Elf64_Phdr h;
    std::memcpy(&h, headers.data() + i * sizeof h, sizeof h);
    if (h.p_type == PT_PHDR) bias = phdr - h.p_vaddr;
    if (h.p_type == PT_DYNAMIC) dynamic = h;
  }
  if (!bias || !dynamic || dynamic->p_memsz > (1 << 20)) return ranges;
  const std::uint64_t dyn = *bias + dynamic->p_vaddr;
  ranges.push_back({dyn, dyn + dynamic->p_memsz});
  std::uint64_t debug = 0;
  for (std::uint64_t at = dyn; at + sizeof(Elf64_Dyn) <= dyn + dynamic->p_memsz; at += sizeof(Elf64_Dyn)) {
    const auto entry = read_value<Elf64_Dyn>(pid, at);
    if (!entry || entry->d_tag == DT_NULL) break;
    if (entry->d_tag == DT_DEBUG) debug = entry->d_un.d_ptr;
  }
  if (debug == 0) return ranges;
  // r_debug: r_version, r_map, r_brk, r_state, r_ldbase (and the extended form's r_next).
  ranges.push_back({debug, debug + 48});
  auto map = read_value<std::uint64_t>(pid, debug + 8);
  // link_map's public head: l_addr, l_name, l_ld, l_next, l_prev. The bound stops a corrupted loop.
  for (int count = 0; map && *map != 0 && count < 4096; ++count) {
    ranges.push_back({*map, *map + 40});
    if (const auto name = read_value<std::uint64_t>(pid, *map + 8); name && *name != 0) {
      const auto text = read_memory(pid, *name, *name + 4096);
      const auto end = std::find(text.begin(), text.end(), '\0');
      ranges.push_back({*name, *name + static_cast<std::uint64_t>(end - text.begin()) + 1});
    }
    map = read_value<std::uint64_t>(pid, *map + 24);
  }
  return ranges;
}

// Each thread's stack from its stack pointer (and the red zone below it), the first page of each mapped
// ELF file, which lets a debugger find the files' program headers and build ids, the vDSO and the module
// list.
// Whole pages, within their mappings.
std::vector<Segment> collect_segments(pid_t pid, const std::vector<Mapping>& maps,
                                      const std::vector<std::uint64_t>& stack_pointers,
                                      const std::vector<Range>& modules) {
  struct Piece {
    std::uint64_t start, end;
    std::uint32_t flags;
  };
  std::vector<Piece> ranges;
  for (const auto& r : modules) {
    const Mapping* m = mapping_at(maps, r.start);
    if (m == nullptr || !m->readable || r.end <= r.start) continue;
    const std::uint64_t end = std::min(m->end, (r.end + kPage - 1) & ~(kPage - 1));
    ranges.push_back({r.start & ~(kPage - 1), end, segment_flags(*m)});
  }
  for (const std::uint64_t sp : stack_pointers) {
    const Mapping* m = mapping_at(maps, sp);
    if (m == nullptr || !m->readable) continue;
    const std::uint64_t low = std::max(m->start, (sp - std::min(sp, kRedZone)) & ~(kPage - 1));
    ranges.push_back({low, std::min(m->end, sp + kStackBytes), segment_flags(*m)});
  }
  for (const auto& m : maps) {
    // The vDSO is code of no file: a debugger unwinds through it from the dump's copy (two pages).
    if (m.path == "[vdso]" && m.readable) ranges.push_back({m.start, m.end, segment_flags(m)});
    if (m.offset != 0 || m.inode == 0 || !m.readable || m.path.empty() || m.path[0] != '/') continue;
    const auto head = read_memory(pid, m.start, m.start + SELFMAG);
    if (head.size() == SELFMAG && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0)
      ranges.push_back({m.start, std::min(m.end, m.start + kPage), segment_flags(m)});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
  std::vector<Segment> segments;
  for (const auto& r : ranges) {
    if (!segments.empty() && r.start < segments.back().end) {
      // Overlapping pieces (two threads' stacks, a name beside its link_map) become one segment; pieces of
      // different mappings never overlap, as each stays within its own.
      segments.back().end = std::max(segments.back().end, r.end);
      continue;
    }
    segments.push_back({r.start, r.end, r.flags, {}});
  }
  for (auto& s : segments) {
    s.data = read_memory(pid, s.start, s.end);
    s.end = s.start + s.data.size();
  }
  std::erase_if(segments, [](const Segment& s) { return s.data.empty(); });
  return segments;
}

class NoteWriter {
 public:
  template <class T>
  void add(std::uint32_t type, const T& desc) {
    add_bytes(type, &desc, sizeof desc);
  }
  void add_bytes(std::uint32_t type, const void* desc, std::size_t size) {
    static constexpr char kName[] = "CORE";
    Elf64_Nhdr header{sizeof kName, static_cast<Elf64_Word>(size), type};
    append(&header, sizeof header);
    append(kName, sizeof kName);
    pad();
    append(desc, size);
    pad();
  }
  const std::string& bytes() const { return bytes_; }

 private:
  void append(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  void pad() { bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}); }
  std::string bytes_;
};

struct ProcessIds {
  pid_t ppid = 0, pgrp = 0, sid = 0;
  char state = 'R';
  std::string comm;
};

ProcessIds read_ids(pid_t pid) {
  ProcessIds ids;
  const auto stat = read_proc(pid, "stat");
  if (!stat) return ids;
  // "pid (comm) state ppid pgrp session ..."; comm may hold spaces and parentheses.
  const auto open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return ids;
  ids.comm = stat->substr(open + 1, close - open - 1);
  std::sscanf(stat->c_str() + close + 1, " %c %d %d %d", &ids.state, &ids.ppid, &ids.pgrp, &ids.sid);
  return ids;
}

elf_prpsinfo make_psinfo(pid_t pid, const ProcessIds& ids) {
  elf_prpsinfo ps{};
  ps.pr_state = 0;
  ps.pr_sname = ids.state;
  ps.pr_uid = ::getuid();
  ps.pr_gid = ::getgid();
  ps.pr_pid = pid, ps.pr_ppid = ids.ppid, ps.pr_pgrp = ids.pgrp, ps.pr_sid = ids.sid;
  std::strncpy(ps.pr_fname, ids.comm.c_str(), sizeof ps.pr_fname - 1);
  std::string args = read_proc(pid, "cmdline").value_or("");
  std::replace(args.begin(), args.end(), '\0', ' ');
  while (!args.empty() && args.back() == ' ') args.pop_back();
  std::strncpy(ps.pr_psargs, args.c_str(), sizeof ps.pr_psargs - 1);
  return ps;
}

elf_prstatus make_prstatus(pid_t tid, const ProcessIds& ids, const siginfo_t& info, const user_regs_struct& regs) {
  elf_prstatus st{};
  // Every thread carries the fatal signal, as the kernel writes it.
  st.pr_info.si_signo = info.si_signo;
  st.pr_info.si_code = info.si_code;
  st.pr_info.si_errno = info.si_errno;
  st.pr_cursig = static_cast<short>(info.si_signo);
  st.pr_pid = tid, st.pr_ppid = ids.ppid, st.pr_pgrp = ids.pgrp, st.pr_sid = ids.sid;
  static_assert(sizeof st.pr_reg == sizeof regs);
  std::memcpy(&st.pr_reg, &regs, sizeof regs);
  st.pr_fpvalid = 1;
  return st;
}

// NT_FILE: count, page size, then {start, end, offset in pages} per file mapping, then their names.
std::string file_note(const std::vector<Mapping>& maps) {
  std::vector<std::uint64_t> words{0, kPage};
  std::string names;
  for (const auto& m : maps) {
    if (m.inode == 0 || m.path.empty() || m.path[0] != '/') continue;
    words.insert(words.end(), {m.start, m.end, m.offset / kPage});
    names.append(m.path).push_back('\0');
    ++words[0];
  }
  std::string desc(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint64_t));
  return desc + names;
}

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n, size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int write_core_dump(int fd, const CrashedThread& crash) {
  if (crash.info == nullptr || crash.context == nullptr) return EINVAL;
  StoppedProcess process(crash.pid);
  if (const int err = process.stop_all()) return err;
  auto& threads = process.threads();
  const auto crashed =
      std::find_if(threads.begin(), threads.end(), [&](const Thread& t) { return t.tid == crash.tid; });
  // The crashing thread waits in its signal handler until we are done; without it the process is gone.
  if (crashed == threads.end()) return ESRCH;
  std::rotate(threads.begin(), crashed, crashed + 1);

  const ProcessIds ids = read_ids(crash.pid);
  const auto maps = read_maps(crash.pid);
  const auto auxv = read_proc(crash.pid, "auxv").value_or("");

  NoteWriter notes;
  std::vector<std::uint64_t> stack_pointers;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const Thread& t = threads[i];
    user_regs_struct regs = t.regs;
    user_fpregs_struct fp = t.fp;
    if (i == 0) {
      // The registers where the signal struck, not those of the handler that is waiting for us.
      regs = regs_from_context(*crash.context, &t);
      fp = {};
      if (crash.context->uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof fp == sizeof *crash.context->uc_mcontext.fpregs);
        std::memcpy(&fp, crash.context->uc_mcontext.fpregs, sizeof fp);
      }
    } else if (!t.have_regs) {
      continue;  // not attachable: no registers to show
    }
    stack_pointers.push_back(regs.rsp);
    notes.add(NT_PRSTATUS, make_prstatus(t.tid, ids, *crash.info, regs));
    if (i == 0) {
      notes.add(NT_PRPSINFO, make_psinfo(crash.pid, ids));
      notes.add(NT_SIGINFO, *crash.info);
      notes.add_bytes(NT_AUXV, auxv.data(), auxv.size());
      const auto files = file_note(maps);
      notes.add_bytes(NT_FILE, files.data(), files.size());
    }
    notes.add(NT_FPREGSET, fp);
  }
  auto segments = collect_segments(crash.pid, maps, stack_pointers, module_list(crash.pid, auxv));

  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_CORE;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = static_cast<Elf64_Half>(1 + segments.size());

  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  std::uint64_t offset = sizeof eh + ph.size() * sizeof(Elf64_Phdr);
  ph[0] = {PT_NOTE, 0, offset, 0, 0, notes.bytes().size(), 0, 4};
  offset = (offset + notes.bytes().size() + kPage - 1) & ~(kPage - 1);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    ph[i + 1] = {PT_LOAD, s.flags, offset, s.start, 0, s.data.size(), s.data.size(), kPage};
    offset += s.data.size();
  }

  if (const int err = write_all(fd, &eh, sizeof eh)) return err;
  if (const int err = write_all(fd, ph.data(), ph.size() * sizeof(Elf64_Phdr))) return err;
  if (const int err = write_all(fd, notes.bytes().data(), notes.bytes().size())) return err;
  std::uint64_t written = sizeof eh + ph.size() * sizeof(Elf64_Phdr) + notes.bytes().size();
  const std::string padding(ph.size() > 1 ? ph[1].p_offset - written : 0, '\0');
  if (const int err = write_all(fd, padding.data(), padding.size())) return err;
  for (const auto& s : segments) {
    if (const int err = write_all(fd, s.data.data(), s.data.size())) return err;
  }
  return 0;
}

}  // namespace tessaly::crash_helper
