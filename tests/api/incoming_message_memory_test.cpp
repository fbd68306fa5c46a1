#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/incoming_message.hpp"
#include "packs/msgpack_hex.hpp"

namespace tessaly::api {
namespace {

using testing::msgpack_hex;

constexpr std::size_t kMessageBytes = std::size_t{64} << 20;

void append(std::vector<std::uint8_t>& out, std::string_view hex) {
  const auto bytes = msgpack_hex(hex);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A content-first font update of about 64 MiB whose font data is an array of one-byte integers, so the
// buffered content is one node per byte.
std::vector<std::uint8_t> font_data_message() {
  std::vector<std::uint8_t> out;
  out.reserve(kMessageBytes + 64);
  append(out, "82 'content 81 'value 82 'added 81 'F 92 DD");
  const auto count = static_cast<std::uint32_t>(kMessageBytes - 64);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(count >> shift));
  out.resize(out.size() + count, 0x01);
  append(out, "92 'N 93 01 02 03 'removed 90 'tag 03");
  return out;
}

long max_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// The growth of the peak resident size while reading, in a child process so that nothing else this test
// program did raises the peak first. -1 when the read failed.
long read_peak_growth_in_child() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -2;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const auto message = font_data_message();
    const long before = max_rss_bytes();
    const auto read = read_incoming_message(message);
    long growth = -1;
    if (read && std::get<UpdateCensorFontsIncomingMessage>(*read).value.added.at("F").data.size() == kMessageBytes - 64)
      growth = max_rss_bytes() - before;
    (void)!::write(pipe_fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long growth = -2;
  if (::read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -2;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth;
}

// The buffered content borrows the message's bytes: reading a message of N bytes needs the result (N
// bytes of font data, grown geometrically) and little else.
TEST(IncomingMessageMemory, ContentFirstMessageOfSmallIntegers) {
  const long growth = read_peak_growth_in_child();
  ASSERT_GE(growth, 0);
  const double ratio = static_cast<double>(growth) / static_cast<double>(kMessageBytes);
  std::printf("peak growth while reading a %zu-byte content-first message: %ld bytes (%.2f x the message)\n",
              kMessageBytes, growth, ratio);
  EXPECT_LT(ratio, 4.0);
}

}  // namespace
}  // namespace tessaly::api
