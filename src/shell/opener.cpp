/*
 * Decides what the page may open or read, then does it. URLs are admitted by scheme; a file URL
 * must also name an existing folder at or below an allowed one, and an admitted URL goes to
 * `xdg-open` as a single argument. File reads use the same comparison of canonical paths, but must
 * lie strictly below a root. Roots are resolved anew for each check, so a root created later
 * counts from then on.
 */
#include "shell/opener.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "shell/detail/glib_owned.hpp"

namespace tessaly::shell {
namespace {

Error refused(std::string message) { return Error::whatever(std::move(message)); }

// Compares whole path components, not characters: with the root `/a/b`, the path `/a/b/c` is below
// it, but `/a/bc` is not, because `bc` differs from `b` before the root is used up. `/a/b` itself
// leaves both ranges at their end and passes only with `or_equal`. Both paths must be canonical,
// since `..` would count as a plain component.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& root, bool or_equal) {
  const auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end != root.end()) return false;
  return or_equal || path_it != path.end();
}

// The canonical form of each root that exists.
std::vector<std::filesystem::path> canonical_roots(std::span<const std::filesystem::path> roots) {
  std::vector<std::filesystem::path> out;
  // A root that cannot be resolved is left out without an error and so admits nothing; with none
  // left, every path is refused.
  for (const auto& root : roots) {
    if (root.empty()) continue;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(root, ec);
    if (!ec) out.push_back(std::move(canonical));
  }
  return out;
}

Result<void> check_file_url(const std::string& url, std::span<const std::filesystem::path> folders) {
  detail::GErrorPtr error;
  const detail::GCharPtr name(g_filename_from_uri(url.c_str(), nullptr, detail::out(error)));
  if (!name) {
    return std::unexpected(Error::whatever(fmt::format("Invalid file URL `{}`", url), detail::glib_cause(*error)));
  }
  const std::filesystem::path path(name.get());
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  // A path that cannot be resolved, or that is a plain file, falls through to the same refusal as
  // a folder outside the roots.
  if (!ec && std::filesystem::is_directory(canonical, ec)) {
    for (const auto& root : canonical_roots(folders)) {
      if (is_below(canonical, root, true)) return {};
    }
  }
  return std::unexpected(refused(fmt::format("Refused to open `{}`: not a folder of the program's own", url)));
}

}  // namespace

Result<void> check_url_to_open(std::string_view url, std::span<const std::filesystem::path> openable_folders) {
  const std::string text(url);
  const detail::GCharPtr scheme_text(g_uri_parse_scheme(text.c_str()));
  if (!scheme_text) return std::unexpected(refused(fmt::format("Refused to open `{}`: not a URL", url)));
  std::string scheme(scheme_text.get());
  // Schemes ignore case, so `HTTPS` must match too; the ASCII conversion does not depend on the
  // locale.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      return std::unexpected(refused(fmt::format("Refused to open `{}`: not a valid URL", url)));
    }
    return {};
  }
  if (scheme == "file") return check_file_url(text, openable_folders);
  return std::unexpected(refused(fmt::format("Refused to open `{}`: the scheme `{}` is not allowed", url, scheme)));
}

Result<void> open_url(std::string_view url, std::span<const std::filesystem::path> openable_folders) {
  TESSALY_TRY(check_url_to_open(url, openable_folders));
  std::string program = "xdg-open";
  std::string argument(url);
  // The vector points into the two strings, so they must outlive the spawn call; the null ends the
  // list.
  std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself, so no zombie is left whatever the
  // opener does.
  detail::GErrorPtr error;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     detail::out(error))) {
    // An IO error names no cause of its own, so GLib's text goes into its message.
    return std::unexpected(Error::io(IoError::other(fmt::format("Could not run `{}`: {}", program, error->message))));
  }
  // Success means that the opener was started; its exit status is not looked at.
  return {};
}

Result<std::vector<std::uint8_t>> read_page_file(const std::filesystem::path& path,
                                                 std::span<const std::filesystem::path> roots) {
  if (!path.is_absolute()) {
    return std::unexpected(refused(fmt::format("The path `{}` is not absolute", path.string())));
  }
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(Error::io(ec, path.string()));
  const auto allowed = canonical_roots(roots);
  if (std::ranges::none_of(allowed, [&](const auto& root) { return is_below(canonical, root, false); })) {
    return std::unexpected(
        refused(fmt::format("The path `{}` is outside the folders the page may read", path.string())));
  }
  // Reads the resolved path that was compared with the roots, not the one passed in.
  return core::read_regular_file(canonical, kReadFileMaxBytes);
}

}  // namespace tessaly::shell
