#include "inference/scan_config_change.hpp"

namespace tessaly::inference {

ScanConfigChangeSet scan_config_changes(const config::PartialScanConfig& partial) {
  namespace k = scan_config_change;
  ScanConfigChangeSet set;
  auto add_if = [&set](bool present, ScanConfigChange key) {
    if (present) set.insert(key);
  };
  add_if(partial.ml_model.has_value(), k::kMlModel);
  add_if(partial.mode.has_value(), k::kMode);
  add_if(partial.rate_limit.has_value(), k::kRateLimit);
  if (const auto& s = partial.sectioning) {
    add_if(s->mode.has_value(), k::kSectioningMode);
    add_if(s->columns.has_value(), k::kSectioningColumns);
    add_if(s->rows.has_value(), k::kSectioningRows);
    add_if(s->overlap.has_value(), k::kSectioningOverlap);
  }
  if (const auto& f = partial.object_filtering) {
    add_if(f->score_threshold.has_value(), k::kScoreThreshold);
    add_if(f->iou_threshold.has_value(), k::kIouThreshold);
    add_if(f->iou_threshold_in_sections_overlap.has_value(), k::kIouThresholdInSectionsOverlap);
  }
  if (const auto& t = partial.object_tracking) {
    add_if(t->low_score_threshold.has_value(), k::kLowScoreThreshold);
    add_if(t->high_score_threshold.has_value(), k::kHighScoreThreshold);
    add_if(t->iou_threshold.has_value(), k::kTrackingIouThreshold);
    add_if(t->memory_duration.has_value(), k::kMemoryDuration);
  }
  if (const auto& p = partial.performance) {
    add_if(p->inter_thread_count.has_value(), k::kInterThreadCount);
    add_if(p->intra_thread_count.has_value(), k::kIntraThreadCount);
    add_if(p->execution_provider.has_value(), k::kExecutionProvider);
  }
  add_if(partial.available_ml_models.has_value(), k::kAvailableMlModels);
  return set;
}

}  // namespace tessaly::inference
