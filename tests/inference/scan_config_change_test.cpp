/*
 * Checks which change keys a partial scan configuration yields and which of them survive a
 * comparison of values. The first test sends one field at a time and expects scan_config_changes
 * to give that field's key alone, with leaf_field_count() showing whether the case table covers
 * the whole record. The second passes the keys of a fully filled record to
 * changed_scan_config_fields, along with a configuration before and after at most one edit, and
 * expects only the differences that matter to remain.
 */
#include "inference/scan_config_change.hpp"

#include <functional>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "config/field_table.hpp"

namespace tessaly::inference {
namespace {

namespace k = scan_config_change;
using P = config::PartialScanConfig;

// Fields of the partial scan configuration, counting each field of a sub-record as one.
std::size_t leaf_field_count() {
  std::size_t count = 0;
  // Only the field types are looked at, so no configuration object is needed.
  config::for_each_field<P>([&](const auto& f) {
    using Inner = config::OptionalInner<typename std::remove_cvref_t<decltype(f)>::ValueType>;
    // OptionalInner takes off the optional around a sub-record before the test. The count goes one
    // level down: a record inside a sub-record would count as one field.
    if constexpr (config::RecordType<Inner>)
      count += config::kFieldCount<Inner>;
    else
      ++count;
  });
  return count;
}

// A field that the change set leaves out or files under another key fails its case; a field added to the
// record without a case here fails the count.
TEST(ScanConfigChanges, EveryFieldSentAloneGivesItsOwnKey) {
  struct Case {
    const char* name;
    // Sub-records start out absent, so a setter for a nested field calls emplace() first, which
    // leaves that record's other fields unsent.
    std::function<void(P&)> set;
    ScanConfigChange key;
  };
  const std::vector<Case> cases = {
      {"mlModel", [](P& p) { p.ml_model = 1; }, k::kMlModel},
      {"mode", [](P& p) { p.mode = config::ScanMode::Async; }, k::kMode},
      {"rateLimit", [](P& p) { p.rate_limit = 5.0f; }, k::kRateLimit},
      {"sectioning.mode", [](P& p) { p.sectioning.emplace().mode = config::SectioningMode::Fixed; },
       k::kSectioningMode},
      {"sectioning.columns", [](P& p) { p.sectioning.emplace().columns = 2; }, k::kSectioningColumns},
      {"sectioning.rows", [](P& p) { p.sectioning.emplace().rows = 2; }, k::kSectioningRows},
      {"sectioning.overlap", [](P& p) { p.sectioning.emplace().overlap = 0.1f; }, k::kSectioningOverlap},
      {"objectFiltering.scoreThreshold", [](P& p) { p.object_filtering.emplace().score_threshold = 0.2f; },
       k::kScoreThreshold},
      {"objectFiltering.IouThreshold", [](P& p) { p.object_filtering.emplace().iou_threshold = 0.2f; },
       k::kIouThreshold},
      {"objectFiltering.IouThresholdInSectionsOverlap",
       [](P& p) { p.object_filtering.emplace().iou_threshold_in_sections_overlap = 0.2f; },
       k::kIouThresholdInSectionsOverlap},
      {"objectTracking.lowScoreThreshold", [](P& p) { p.object_tracking.emplace().low_score_threshold = 0.2f; },
       k::kLowScoreThreshold},
      {"objectTracking.highScoreThreshold", [](P& p) { p.object_tracking.emplace().high_score_threshold = 0.3f; },
       k::kHighScoreThreshold},
      {"objectTracking.IouThreshold", [](P& p) { p.object_tracking.emplace().iou_threshold = 0.2f; },
       k::kTrackingIouThreshold},
      {"objectTracking.memoryDuration", [](P& p) { p.object_tracking.emplace().memory_duration = 500.0f; },
       k::kMemoryDuration},
      {"performance.interThreadCount", [](P& p) { p.performance.emplace().inter_thread_count = 2; },
       k::kInterThreadCount},
      {"performance.intraThreadCount", [](P& p) { p.performance.emplace().intra_thread_count = 2; },
       k::kIntraThreadCount},
      {"performance.executionProvider",
       [](P& p) { p.performance.emplace().execution_provider = config::ExecutionProvider::CUDA; },
       k::kExecutionProvider},
      {"availableMlModels", [](P& p) { p.available_ml_models.emplace(); }, k::kAvailableMlModels},
  };
  // Three plain fields, then 4 + 3 + 4 + 3 in the sub-records and one for the model list make 18
  // cases.
  EXPECT_EQ(cases.size(), leaf_field_count());
  ScanConfigChangeSet seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that no field set by an earlier one is still there.
    P p;
    c.set(p);
    EXPECT_EQ(scan_config_changes(p), ScanConfigChangeSet{c.key});
    // Also keeps the count above honest: listing one field twice to reach the number would repeat
    // its key here.
    EXPECT_FALSE(seen.contains(c.key)) << "two fields share one key";
    seen.insert(c.key);
  }
}

// Every field sent, as the page sends them: only a value that differs reaches detection.
TEST(ChangedScanConfigFields, OnlyFieldsWhoseValueDiffers) {
  using W = config::ScanConfig;
  W before;
  // Makes entry 1 the active model. Entry 2 is there to show that edits to an unused model are
  // left out.
  before.ml_model = 1;
  before.available_ml_models[1].name = "active";
  before.available_ml_models[2].name = "other";
  // Only the presence of these values matters, as they are used for nothing but the set of sent
  // keys. A rate limit of 0 counts as sent, and model 0 appears in neither configuration compared
  // below.
  P every;
  every.ml_model = 0;
  every.mode = config::ScanMode::Sync;
  every.rate_limit = 0.0f;
  every.sectioning.emplace() = {config::SectioningMode::Fixed, 0u, 0u, 0.0f};
  every.object_filtering.emplace() = {0.0f, 0.0f, 0.0f};
  every.object_tracking.emplace() = {0.0f, 0.0f, 0.0f, 0.0f};
  every.performance.emplace() = {0u, 0u, config::ExecutionProvider::TensorRTRTX};
  every.available_ml_models.emplace();
  const ScanConfigChangeSet sent = scan_config_changes(every);
  struct Case {
    const char* name;
    std::function<void(W&)> change;
    ScanConfigChangeSet expected;
  };
  // Switching from model 1 to 2 gives kMlModel alone, although the two entries differ in name.
  // Editing or erasing entry 2 gives nothing while model 1 is active, but erasing entry 1 counts
  // as a change of the list.
  const std::vector<Case> cases = {
      {"nothing", [](W&) {}, {}},
      {"mlModel", [](W& w) { w.ml_model = 2; }, {k::kMlModel}},
      {"mode", [](W& w) { w.mode = config::ScanMode::Async; }, {k::kMode}},
      {"rateLimit", [](W& w) { w.rate_limit = 5.0f; }, {k::kRateLimit}},
      {"sectioning.rows", [](W& w) { w.sectioning.rows = 2; }, {k::kSectioningRows}},
      {"objectFiltering.IouThreshold", [](W& w) { w.object_filtering.iou_threshold = 0.2f; }, {k::kIouThreshold}},
      {"objectTracking.IouThreshold", [](W& w) { w.object_tracking.iou_threshold = 0.2f; }, {k::kTrackingIouThreshold}},
      {"performance.executionProvider",
       [](W& w) { w.performance.execution_provider = config::ExecutionProvider::CUDA; },
       {k::kExecutionProvider}},
      {"the active model's entry", [](W& w) { w.available_ml_models[1].input_width = 64; }, {k::kAvailableMlModels}},
      {"another model's entry", [](W& w) { w.available_ml_models[2].input_width = 64; }, {}},
      {"another model removed", [](W& w) { w.available_ml_models.erase(2); }, {}},
      {"the active model removed", [](W& w) { w.available_ml_models.erase(1); }, {k::kAvailableMlModels}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each edit works on its own copy, so the differences are those of this case alone.
    W after = before;
    c.change(after);
    EXPECT_EQ(changed_scan_config_fields(before, after, sent), c.expected);
    // The same edit with nothing sent: a difference is reported only if its key is in the sent set
    // as well.
    EXPECT_TRUE(changed_scan_config_fields(before, after, {}).empty()) << "a field not sent is no change";
  }
}

}  // namespace
}  // namespace tessaly::inference
