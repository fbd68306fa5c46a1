#include "crash_helper/dump_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tessaly::crash_helper {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> local_data_folder() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return data;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> dump_folder() {
  auto base = local_data_folder();
  if (!base) return std::nullopt;
  return *base / "Tessaly" / "CrashDumps";
}

std::string dump_file_name(pid_t pid) { return "tessaly.exe." + std::to_string(pid) + ".dmp"; }

void create_folder(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    (void)::mkdir(prefix.c_str(), 0700);  // EEXIST and the rest: the dump's own creation reports failures
  }
}

bool is_dump_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "dmp";
}

void trim_dump_folder(const std::filesystem::path& folder, std::string_view kept) {
  struct Candidate {
    std::string name;
    std::int64_t time = 0;  // 100 ns units, as the dump folder's times compare
  };
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<Candidate> candidates;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_dump_name(name) || name == kept) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    candidates.push_back({std::string(name), std::int64_t{st.st_mtim.tv_sec} * 10'000'000 + st.st_mtim.tv_nsec / 100});
  }
  // Newest first; equal times keep the listing's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  // The dump just written is never a candidate: a file with a later time (a clock that went back, a copied
  // dump) must not push out the dump whose path the user was just given.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    (void)::unlinkat(::dirfd(dir), candidates[i].name.c_str(), 0);  // a failed deletion is skipped
  }
  ::closedir(dir);
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      length = 1;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000;
    }
    bool valid = length > 0 && i + length <= text.size();
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    valid = valid && code >= min && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace tessaly::crash_helper
