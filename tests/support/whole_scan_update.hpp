/*
 * Builds a partial scan update with its top-level members and nested groups filled from a complete
 * configuration, so a test can send an update that leaves none of them to the receiver's current
 * state.
 */
#pragma once

// The scan settings as the page sends them: every member present.

#include "config/scan_records.hpp"

namespace tessaly::testing {

inline config::PartialScanConfig whole_scan_update(const config::ScanConfig& c) {
  config::PartialScanConfig p;
  p.ml_model = c.ml_model;
  p.mode = c.mode;
  p.rate_limit = c.rate_limit;
  // The nested groups are filled by position, so the arguments must keep the member order of each
  // partial type; swapping two of the same type could still compile.
  p.sectioning = config::PartialScanSectioningConfig{c.sectioning.mode, c.sectioning.columns, c.sectioning.rows,
                                                     c.sectioning.overlap};
  p.object_filtering =
      config::PartialScanObjectFilteringConfig{c.object_filtering.score_threshold, c.object_filtering.iou_threshold,
                                               c.object_filtering.iou_threshold_in_sections_overlap};
  p.object_tracking = config::PartialScanObjectTrackingConfig{
      c.object_tracking.low_score_threshold, c.object_tracking.high_score_threshold, c.object_tracking.iou_threshold,
      c.object_tracking.memory_duration};
  p.performance = config::PartialScanPerformanceConfig{
      c.performance.inter_thread_count, c.performance.intra_thread_count, c.performance.execution_provider};
  p.available_ml_models = c.available_ml_models;
  return p;
}

}  // namespace tessaly::testing
