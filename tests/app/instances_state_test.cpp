/*
 * Compares the exact JSON text of serialize_instances_state with a table of expected strings. Each
 * row's function starts from an empty state and sets at most one part of it; the loop at the end
 * calls it, serializes the result and compares. As text is compared and not parsed JSON, member
 * order, spacing and escapes count too. An unset creation or instance is written as null, while
 * cannotCensor and endedWith are left out when unset.
 */
#include "app/instances_state.hpp"

#include <gtest/gtest.h>

namespace tessaly::app {
namespace {

// The channel's receiver dies with the temporary pair and the task state is never completed, so
// the record is fit for serializing only. The fixed ID 0 is the one in the expected strings.
Instance instance(std::optional<std::string> name, DisplayKind kind, InstanceStatus status) {
  return Instance{.sender = core::unbounded_channel<display_process::DisplayProcessMessage>().first,
                  .task = core::JoinHandle<void>(std::make_shared<core::detail::TaskState<void>>()),
                  .display_name = std::move(name),
                  .id = 0,
                  .display_kind = kind,
                  .status = status};
}

TEST(InstancesStateJson, MembersInThePagesOrder) {
  struct Case {
    std::string name;
    std::function<InstancesState()> state;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"empty", [] { return InstancesState{}; }, R"({"instanceCreation":null,"instance":null})"},
      {"window without a name",
       [] {
         InstancesState s;
         s.instance = instance(std::nullopt, DisplayKind::Window, InstanceStatus::starting);
         return s;
       },
       R"({"instanceCreation":null,"instance":{"id":0,"displayName":null,"displayKind":"Window","status":"starting"}})"},
      {"escaped name, stopping",
       [] {
         InstancesState s;
         s.instance = instance("A \"B\"\\\n\x01", DisplayKind::Monitor, InstanceStatus::stopping);
         return s;
       },
       R"({"instanceCreation":null,"instance":{"id":0,"displayName":"A \"B\"\\\n\u0001","displayKind":"Monitor","status":"stopping"}})"},
      {"creation",
       [] {
         InstancesState s;
         s.instance_creation = InstanceCreation{DisplayKind::Monitor, {"display_selector_0", "display_selector_1"}};
         return s;
       },
       R"({"instanceCreation":{"displayKind":"Monitor","displaySelectorWindowsLabels":["display_selector_0","display_selector_1"]},"instance":null})"},
      {"running, its model not loaded",
       [] {
         InstancesState s;
         s.instance = instance("target", DisplayKind::Window, InstanceStatus::running);
         s.instance->cannot_censor = "The active ML model has no source set";
         return s;
       },
       R"({"instanceCreation":null,"instance":{"id":0,"displayName":"target","displayKind":"Window","status":"running","cannotCensor":"The active ML model has no source set"}})"},
      {"after a failure",
       [] {
         InstancesState s;
         s.ended_with = "ORT error: the output has 28 values, not 27";
         return s;
       },
       R"({"instanceCreation":null,"instance":null,"endedWith":"ORT error: the output has 28 values, not 27"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_instances_state(c.state()), c.json) << c.name;
}

}  // namespace
}  // namespace tessaly::app
