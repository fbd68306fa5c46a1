#pragma once

// The detection settings and the catalogue of detection models, with their partial forms and the
// operations that fill the model table and the output content mappings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/enums.hpp"
#include "config/field_table.hpp"
#include "core/error.hpp"

namespace tessaly::config {

struct ScanSectioningConfig {
  SectioningMode mode = SectioningMode::Fixed;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  float overlap = 0.0F;  // fraction by which neighbouring sections overlap
  friend bool operator==(const ScanSectioningConfig&, const ScanSectioningConfig&) = default;
};
// `ScanSectioningConfig`'s fields in order, for the record and for its partial form (same member names).
template <class R>
constexpr auto scan_sectioning_config_fields() {
  return std::tuple{field("mode", &R::mode), field("columns", &R::columns), field("rows", &R::rows),
                    field("overlap", &R::overlap)};
}
template <>
struct RecordTable<ScanSectioningConfig> {
  using R = ScanSectioningConfig;
  static constexpr std::string_view kName = "ScanSectioningConfig";
  static constexpr auto kFields = scan_sectioning_config_fields<R>();
};

struct ScanObjectFilteringConfig {
  float score_threshold = 0.0F;
  float iou_threshold = 0.0F;
  float iou_threshold_in_sections_overlap = 0.0F;
  friend bool operator==(const ScanObjectFilteringConfig&, const ScanObjectFilteringConfig&) = default;
};
// `ScanObjectFilteringConfig`'s fields in order, for the record and for its partial form (same member names).
template <class R>
constexpr auto scan_object_filtering_config_fields() {
  return std::tuple{field("scoreThreshold", &R::score_threshold), field("IouThreshold", &R::iou_threshold),
                    field("IouThresholdInSectionsOverlap", &R::iou_threshold_in_sections_overlap)};
}
template <>
struct RecordTable<ScanObjectFilteringConfig> {
  using R = ScanObjectFilteringConfig;
  static constexpr std::string_view kName = "ScanObjectFilteringConfig";
  static constexpr auto kFields = scan_object_filtering_config_fields<R>();
};

struct ScanObjectTrackingConfig {
  float low_score_threshold = 0.0F;
  float high_score_threshold = 0.0F;
  float iou_threshold = 0.0F;
  float memory_duration = 0.0F;  // milliseconds
  friend bool operator==(const ScanObjectTrackingConfig&, const ScanObjectTrackingConfig&) = default;
};
// `ScanObjectTrackingConfig`'s fields in order, for the record and for its partial form (same member names).
template <class R>
constexpr auto scan_object_tracking_config_fields() {
  return std::tuple{field("lowScoreThreshold", &R::low_score_threshold),
                    field("highScoreThreshold", &R::high_score_threshold), field("IouThreshold", &R::iou_threshold),
                    field("memoryDuration", &R::memory_duration)};
}
template <>
struct RecordTable<ScanObjectTrackingConfig> {
  using R = ScanObjectTrackingConfig;
  static constexpr std::string_view kName = "ScanObjectTrackingConfig";
  static constexpr auto kFields = scan_object_tracking_config_fields<R>();
};

struct ScanPerformanceConfig {
  std::uint32_t inter_thread_count = 0;
  std::uint32_t intra_thread_count = 0;
  ExecutionProvider execution_provider = ExecutionProvider::TensorRTRTX;
  friend bool operator==(const ScanPerformanceConfig&, const ScanPerformanceConfig&) = default;
};
// `ScanPerformanceConfig`'s fields in order, for the record and for its partial form (same member names).
template <class R>
constexpr auto scan_performance_config_fields() {
  return std::tuple{field("interThreadCount", &R::inter_thread_count),
                    field("intraThreadCount", &R::intra_thread_count),
                    field("executionProvider", &R::execution_provider)};
}
template <>
struct RecordTable<ScanPerformanceConfig> {
  using R = ScanPerformanceConfig;
  static constexpr std::string_view kName = "ScanPerformanceConfig";
  static constexpr auto kFields = scan_performance_config_fields<R>();
};

// Content kind → index of the model's output class that reports it; none: the model does not report it.
using OutputContentMapping = std::unordered_map<ContentKind, std::optional<std::uint32_t>>;

struct MlModel {
  std::string name;
  std::optional<std::filesystem::path> path;  // absent until the model has bytes; relative to the executable's folder
  MlModelSourceKind source_kind = MlModelSourceKind::File;
  std::optional<std::string> url_source;
  std::optional<std::string> file_source;
  std::string input_name;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::string output_name;
  std::uint32_t output_stride_count = 0;
  std::uint32_t output_value_count = 0;
  bool is_e2e = false;
  OutputContentMapping output_content_mapping;
  std::string desc;
  bool is_editable = false;
  friend bool operator==(const MlModel&, const MlModel&) = default;
};
template <>
struct RecordTable<MlModel> {
  using R = MlModel;
  static constexpr std::string_view kName = "MlModel";
  static constexpr auto kFields = std::tuple{field("name", &R::name),
                                             field("path", &R::path),
                                             field("sourceKind", &R::source_kind),
                                             field("urlSource", &R::url_source),
                                             field("fileSource", &R::file_source),
                                             field("inputName", &R::input_name),
                                             field("inputWidth", &R::input_width),
                                             field("inputHeight", &R::input_height),
                                             field("outputName", &R::output_name),
                                             field("outputStrideCount", &R::output_stride_count),
                                             field("outputValueCount", &R::output_value_count),
                                             field("isE2e", &R::is_e2e),
                                             field("outputContentMapping", &R::output_content_mapping),
                                             field("desc", &R::desc),
                                             field("isEditable", &R::is_editable)};
};

// Model id → model; a model has no id of its own.
using AvailableMlModels = std::unordered_map<std::uint32_t, MlModel>;

struct ScanConfig {
  std::uint32_t ml_model = 0;  // the active model: a key of available_ml_models
  ScanMode mode = ScanMode::Sync;
  float rate_limit = 0.0F;  // scans per second at most
  ScanSectioningConfig sectioning;
  ScanObjectFilteringConfig object_filtering;
  ScanObjectTrackingConfig object_tracking;
  ScanPerformanceConfig performance;
  AvailableMlModels available_ml_models;
  friend bool operator==(const ScanConfig&, const ScanConfig&) = default;
};
// `ScanConfig`'s fields in order, for the record and for its partial form (same member names).
template <class R>
constexpr auto scan_config_fields() {
  return std::tuple{field("mlModel", &R::ml_model),
                    field("mode", &R::mode),
                    field("rateLimit", &R::rate_limit),
                    field("sectioning", &R::sectioning),
                    field("objectFiltering", &R::object_filtering),
                    field("objectTracking", &R::object_tracking),
                    field("performance", &R::performance),
                    field("availableMlModels", &R::available_ml_models)};
}
template <>
struct RecordTable<ScanConfig> {
  using R = ScanConfig;
  static constexpr std::string_view kName = "ScanConfig";
  static constexpr auto kFields = scan_config_fields<R>();
};

// ---- Partial forms: every member optional, merged member by member ------------------------------------

struct PartialScanSectioningConfig {
  std::optional<SectioningMode> mode;
  std::optional<std::uint32_t> columns;
  std::optional<std::uint32_t> rows;
  std::optional<float> overlap;
  friend bool operator==(const PartialScanSectioningConfig&, const PartialScanSectioningConfig&) = default;
};
template <>
struct RecordTable<PartialScanSectioningConfig> {
  using R = PartialScanSectioningConfig;
  static constexpr std::string_view kName = "PartialScanSectioningConfig";
  static constexpr bool kPartial = true;
  static constexpr auto kFields = scan_sectioning_config_fields<R>();
};

struct PartialScanObjectFilteringConfig {
  std::optional<float> score_threshold;
  std::optional<float> iou_threshold;
  std::optional<float> iou_threshold_in_sections_overlap;
  friend bool operator==(const PartialScanObjectFilteringConfig&, const PartialScanObjectFilteringConfig&) = default;
};
template <>
struct RecordTable<PartialScanObjectFilteringConfig> {
  using R = PartialScanObjectFilteringConfig;
  static constexpr std::string_view kName = "PartialScanObjectFilteringConfig";
  static constexpr bool kPartial = true;
  static constexpr auto kFields = scan_object_filtering_config_fields<R>();
};

struct PartialScanObjectTrackingConfig {
  std::optional<float> low_score_threshold;
  std::optional<float> high_score_threshold;
  std::optional<float> iou_threshold;
  std::optional<float> memory_duration;
  friend bool operator==(const PartialScanObjectTrackingConfig&, const PartialScanObjectTrackingConfig&) = default;
};
template <>
struct RecordTable<PartialScanObjectTrackingConfig> {
  using R = PartialScanObjectTrackingConfig;
  static constexpr std::string_view kName = "PartialScanObjectTrackingConfig";
  static constexpr bool kPartial = true;
  static constexpr auto kFields = scan_object_tracking_config_fields<R>();
};

struct PartialScanPerformanceConfig {
  std::optional<std::uint32_t> inter_thread_count;
  std::optional<std::uint32_t> intra_thread_count;
  std::optional<ExecutionProvider> execution_provider;
  friend bool operator==(const PartialScanPerformanceConfig&, const PartialScanPerformanceConfig&) = default;
};
template <>
struct RecordTable<PartialScanPerformanceConfig> {
  using R = PartialScanPerformanceConfig;
  static constexpr std::string_view kName = "PartialScanPerformanceConfig";
  static constexpr bool kPartial = true;
  static constexpr auto kFields = scan_performance_config_fields<R>();
};

// A present `available_ml_models` is the whole new table.
struct PartialScanConfig {
  std::optional<std::uint32_t> ml_model;
  std::optional<ScanMode> mode;
  std::optional<float> rate_limit;
  std::optional<PartialScanSectioningConfig> sectioning;
  std::optional<PartialScanObjectFilteringConfig> object_filtering;
  std::optional<PartialScanObjectTrackingConfig> object_tracking;
  std::optional<PartialScanPerformanceConfig> performance;
  std::optional<AvailableMlModels> available_ml_models;
  friend bool operator==(const PartialScanConfig&, const PartialScanConfig&) = default;
};
template <>
struct RecordTable<PartialScanConfig> {
  using R = PartialScanConfig;
  static constexpr std::string_view kName = "PartialScanConfig";
  static constexpr bool kPartial = true;
  static constexpr auto kFields = scan_config_fields<R>();
};

// ---- Model table and output content mappings ----------------------------------------------------------

// Adds the model under `id`, or replaces the model held there and gives the replaced one back.
std::optional<MlModel> insert_ml_model(AvailableMlModels& models, std::uint32_t id, MlModel model);

// Sets the kind's index (none included), adding the entry when the kind has none.
void insert_output_content_mapping(OutputContentMapping& mapping, ContentKind kind, std::optional<std::uint32_t> index);

// The pairs inserted in order; a later pair for the same kind wins.
OutputContentMapping output_content_mapping_from_list(
    std::vector<std::pair<ContentKind, std::optional<std::uint32_t>>> pairs);

// Each kind to map gets its own number less the excluded kinds below it; an excluded kind gets none.
OutputContentMapping sequential_output_content_mapping(const std::unordered_set<ContentKind>& kinds,
                                                       const std::unordered_set<ContentKind>& excluded);

// A model's file: a relative path (the built-in model's) lies in the program's data folder (beside the
// executable in the build, core::program_folders), never in the working directory.
Result<std::filesystem::path> resolve_ml_model_path(const std::filesystem::path& path);

}  // namespace tessaly::config
