// The program with doubles in its seams, for the tests that run it as a process: an instance whose task
// ends on Return, no model downloads, a local API server that logs its two lines and ends on its stop, and every log
// line mirrored to standard output so that a test waits for named lines. Failures are injected by environment
// variables.

#include <cstdio>
#include <cstdlib>

#include "app/program_main.hpp"
#include "app/services.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace {

using namespace tessaly;

constexpr std::string_view kLogTarget = "tessaly_lib::api";

class StdoutLines final : public core::log::Sink {
 public:
  StdoutLines() : core::log::Sink(core::log::Level::Info) {}
  void write(const core::log::Event& event) override {
    const std::string line = core::log::format_line(event);
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (!line.ends_with('\n')) std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

Result<app::Instance> create_instance(const shell::AppHandle&, const config::PersistentState&, double,
                                      const Display& display) {
  if (std::getenv("TESSALY_TEST_PANIC_IN_CREATE_INSTANCE")) TESSALY_PANIC("an injected panic");
  {
    constexpr std::string_view kLogTarget = "tessaly_lib::instance";
    TESSALY_INFO("Creating instance");
  }
  auto [tx, rx] = core::unbounded_channel<display_process::DisplayProcessMessage>();
  auto task = core::Runtime::global().spawn_blocking([rx = std::move(rx)]() mutable {
    for (;;) {
      auto message = rx.recv();
      if (!message || std::holds_alternative<display_process::message::Return>(*message)) return;
    }
  });
  return app::Instance{.sender = std::move(tx),
                       .task = std::move(task),
                       .display_name = std::nullopt,
                       .id = 0,
                       .display_kind = display.kind(),
                       .status = app::InstanceStatus::starting};
}

boost::asio::awaitable<void> api_server_body(std::shared_ptr<api::ApiServerShared>, api::ApiStopReceiver stop) {
  TESSALY_INFO("Starting API server on port 9455");
  (void)co_await stop.async_recv();
  TESSALY_INFO("Shutting down API server");
}

}  // namespace

int main(int argc, char** argv) {
  auto services = app::program_services();
  services.create_instance = create_instance;
  services.api_server_body = api_server_body;
  // No model is fetched over the network from a test run.
  services.start_ml_model_bytes_download = [](app::AppRecord&, const shell::AppHandle&) {};
  if (std::getenv("TESSALY_TEST_FAIL_GRAPHICS"))
    services.graphics_environment = []() -> Result<void> {
      return std::unexpected(Error::whatever("an injected graphics failure"));
    };
  core::log::register_sink(std::make_shared<StdoutLines>());
  return app::program_main(argc, argv, std::move(services));
}
