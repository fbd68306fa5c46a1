/*
 * Saves one frame as a pair of PNG files. save_screenshot finds the folder, takes a single time
 * stamp for both names, creates the folder if needed, encodes both pictures and then writes them;
 * the first step that fails ends the run with its error.
 */
#include "display_process/screenshots.hpp"

#include <ctime>
#include <string>
#include <vector>

#include "canvas/image_codec.hpp"
#include "core/atomic_file.hpp"
#include "core/folders.hpp"

namespace tessaly::display_process {

namespace {
// Empty output counts as a failure too, and the encoder's own error is replaced by the general
// image-encode one.
Result<std::vector<std::uint8_t>> encode(const canvas::Image& image) {
  auto png = canvas::encode_png(image);
  if (!png || png->empty()) return std::unexpected(Error::image_encode());
  return std::move(*png);
}
}  // namespace

Result<std::filesystem::path> screenshots_dir() {
  auto pictures = TESSALY_TRY(core::known_folder(core::KnownFolder::Pictures));
  return pictures / core::kProductFolder / "frames";
}

Result<void> ensure_dir_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  // The lookup does not follow symbolic links, so a link counts as present even when its target is
  // missing.
  if (!ec) return {};
  ec = core::create_private_directories(path);
  if (ec) return std::unexpected(Error::io(ec, path.string()));
  return {};
}

std::string screenshot_stamp(const core::Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.system_now());
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  // strftime returns the length without the terminator: 19 characters for a four-digit year, well
  // within the 32 bytes.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(text, n);
}

Result<void> save_screenshot(const canvas::Image& captured, const canvas::Image& rendered, const core::Clock& clock) {
  const auto dir = TESSALY_TRY(screenshots_dir());
  const std::string stamp = screenshot_stamp(clock);
  TESSALY_TRY(ensure_dir_exists(dir));
  const auto captured_png = TESSALY_TRY(encode(captured));
  const auto rendered_png = TESSALY_TRY(encode(rendered));
  // Each picture goes to a temporary file first and is renamed, so it never shows half written.
  TESSALY_TRY(core::write_file_atomically(dir / (stamp + "_captured.png"), captured_png));
  // The files are written one after the other, so a failure here leaves the captured picture in
  // place.
  TESSALY_TRY(core::write_file_atomically(dir / (stamp + "_rendered.png"), rendered_png));
  return {};
}

}  // namespace tessaly::display_process
