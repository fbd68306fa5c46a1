#include "display_process/graphics_environment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/channel.hpp"
#include "core/panic.hpp"
#include "display_process/main_loop.hpp"
#include "test_app_hooks.hpp"

namespace tessaly::display_process {
namespace {

TEST(GraphicsEnvironmentCell, AFailedCreationRunsOnceAndIsKept) {
  std::atomic<int> creations{0};
  std::latch both_started(2);
  GraphicsEnvironmentCell cell([&]() -> Result<GraphicsEnvironment> {
    ++creations;
    return std::unexpected(Error::windows(PlatformError(7, "no renderer")));
  });
  // Two threads reach the empty cell together: one creation, both get its error.
  std::optional<Result<const GraphicsEnvironment*>> a, b;
  std::thread ta([&] {
    both_started.arrive_and_wait();
    a.emplace(cell.try_get());
  });
  std::thread tb([&] {
    both_started.arrive_and_wait();
    b.emplace(cell.try_get());
  });
  ta.join();
  tb.join();
  EXPECT_EQ(creations.load(), 1);
  ASSERT_FALSE(*a);
  ASSERT_FALSE(*b);
  // A later instance gets the stored error, the same kind and code, without a new creation.
  auto later = cell.try_get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), Error::Kind::Windows);
  EXPECT_EQ(later.error().source_as<PlatformError>()->code(), 7);
  EXPECT_EQ(creations.load(), 1);
  // The plain access treats the stored error as a broken invariant.
  auto panicked = catch_panic([&] { (void)cell.get(); });
  ASSERT_FALSE(panicked);
  EXPECT_NE(panicked.error().payload.value_or("").find("Failed to initialize GraphicsEnvironment"), std::string::npos);
}

TEST(GraphicsEnvironmentCell, ASuccessIsSharedByEveryAccess) {
  int creations = 0;
  GraphicsEnvironmentCell cell([&]() -> Result<GraphicsEnvironment> {
    ++creations;
    return GraphicsEnvironment{"test"};
  });
  auto first = cell.try_get();
  ASSERT_TRUE(first);
  EXPECT_EQ(&cell.get(), *first);
  EXPECT_EQ(creations, 1);
}

// The loop's environment is its options' cell: a failed one ends the loop before it opens anything.
TEST(GraphicsEnvironmentCell, TheDisplayLoopTakesTheCellItIsGiven) {
  int creations = 0;
  GraphicsEnvironmentCell cell([&]() -> Result<GraphicsEnvironment> {
    ++creations;
    return std::unexpected(Error::whatever("no renderer for this loop"));
  });
  DisplayProcessOptions options;
  options.graphics = &cell;
  auto [sender, receiver] = core::unbounded_channel<DisplayProcessMessage>();
  const auto ended = display_process_main_loop(std::make_shared<testing::TestAppHooks>(), config::PersistentState{},
                                               1.0, Display::window(XWindow{1}), sender, std::move(receiver), options);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display_text(), "no renderer for this loop");
  EXPECT_EQ(creations, 1);
}

}  // namespace
}  // namespace tessaly::display_process
