// A program for the shell's process tests: each scenario prints what it sees, one line at a time, and
// ends the way the layer ends a program.
//   shell_test_child exit-codes | window-panic | primary | second <args...> | quick

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"

using namespace tessaly;

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it as it comes
}

const char* event_name(const shell::WindowEvent& e) {
  constexpr const char* kNames[] = {
      "Resized", "Moved", "CloseRequested", "Destroyed", "Focused", "ScaleFactorChanged", "ThemeChanged"};
  return kNames[e.index()];
}

shell::AppConfig config() {
  shell::AppConfig c;
  c.identifier = "org.tessaly.ShellTest";
  c.version = "1.4.1";
  c.runtime = &tessaly::core::Runtime::global();
  return c;
}

shell::RunEventHandler print_run_events() {
  return [](const shell::AppHandle& app, const shell::RunEvent& event) {
    if (const auto* r = std::get_if<shell::ExitRequested>(&event)) {
      say("ExitRequested " + std::to_string(r->code));
    } else {
      // The handler may block: here it joins a thread, as the ordered shutdown waits for its tasks.
      std::thread([] {}).join();
      say(app.run_on_main([] {}) ? "Exit; run_on_main accepted" : "Exit; run_on_main refused");
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  shell::AppBuilder builder;
  if (scenario == "exit-codes") {
    // The set-up fails with 1; the main window's destroyed handler then asks for 0, which must not win.
    builder.on_run_event(print_run_events()).setup([](const shell::AppHandle& app) {
      say("setup");
      shell::WindowBuilder w;
      w.label = "main";
      w.visible = false;
      w.on_event = [app](const shell::Window& window, const shell::WindowEvent& e) {
        if (std::holds_alternative<shell::window_event::Destroyed>(e)) {
          say(std::string(event_name(e)) + " " + window.label());
          app.exit(0);
        }
      };
      auto built = app.build_window(std::move(w));
      if (!built) say("build failed: " + error_chain_text(built.error()));
      app.exit(1);
    });
  } else if (scenario == "window-panic") {
    builder.setup([](const shell::AppHandle& app) {
      shell::WindowBuilder w;
      w.label = "main";
      w.on_event = [](const shell::Window&, const shell::WindowEvent& e) {
        if (std::holds_alternative<shell::window_event::Moved>(e)) TESSALY_PANIC("window handler panic");
      };
      auto window = app.build_window(std::move(w));
      if (!window || !window->set_position({10, 20})) say("window failed");
    });
  } else if (scenario == "primary") {
    builder
        .single_instance([](const shell::AppHandle& app, shell::SecondStart start) {
          std::string line = "second:";
          for (const auto& a : start.argv) line += " [" + a + "]";
          say(line + " cwd=" + start.cwd.string());
          if (start.argv.size() > 2 && start.argv[2] == "release") {
            app.release_single_instance();
            say("released");
          }
          return shell::SecondStartAnswer{};
        })
        .setup([](const shell::AppHandle& app) {
          say(std::string("primary ") + std::to_string(::getpid()));
          // Ends when the test closes its input.
          std::thread([app] {
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
            app.exit(0);
          }).detach();
        });
  } else if (scenario == "second" || scenario == "quick") {
    builder.setup([](const shell::AppHandle& app) {
      say("became primary");
      app.exit(0);
    });
  } else {
    std::cerr << "unknown scenario\n";
    return 2;
  }
  auto app = builder.build(config());
  if (!app) {
    say("build failed: " + error_chain_text(app.error()));
    return 2;
  }
  if (scenario == "second" || scenario == "quick") say(app->is_remote() ? "remote" : "primary");
  try {
    return app->run(argc, argv);
  } catch (const Panic& p) {
    say(std::string("run left with the panic: ") + p.info().payload.value_or("-"));
    return 3;
  }
}
