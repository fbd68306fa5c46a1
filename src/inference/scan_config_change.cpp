/*
 * Builds sets of field keys from a configuration change: one pass collects a key for each field
 * present in a partial configuration, the other narrows such a set to the keys whose values differ
 * between two whole configurations. Both number the fields by walking the field tables and
 * counting, so the order of the tables decides the keys. The asserts on matching tables keep the
 * two numberings equal, which lets a key taken from the partial form select a field of the whole
 * one.
 */
#include "inference/scan_config_change.hpp"

#include <cstddef>
#include <type_traits>

#include "config/field_table.hpp"

namespace tessaly::inference {

namespace {

// The key of a field is its position in the record's table and, inside a sub-record, its position there.
static_assert(config::kFieldCount<config::PartialScanConfig> <= 8, "eight kinds at most");

template <class R>
void add_present_fields(const R& record, std::uint8_t kind, ScanConfigChangeSet& set) {
  static_assert(config::kFieldCount<R> <= 4, "four fields at most in a sub-record");
  std::uint8_t index = 0;
  config::for_each_field<R>([&](const auto& f) {
    if (f.get(record).has_value()) set.insert(ScanConfigChange{kind, index});
    // Absent fields are counted too, since the index is a table position: if only the third
    // sectioning field is present, the key is {3, 2}, which is `kSectioningRows`.
    ++index;
  });
}

// The whole records and their partial forms list their fields in the same order, so one key names both.
template <class Whole, class Partial>
constexpr bool same_fields() {
  // Evaluated at compile time by the asserts below, so adding, dropping or moving a field in one
  // form alone stops the build.
  return config::field_keys<Whole>() == config::field_keys<Partial>();
}
static_assert(same_fields<config::ScanConfig, config::PartialScanConfig>());
static_assert(same_fields<config::ScanSectioningConfig, config::PartialScanSectioningConfig>());
static_assert(same_fields<config::ScanObjectFilteringConfig, config::PartialScanObjectFilteringConfig>());
static_assert(same_fields<config::ScanObjectTrackingConfig, config::PartialScanObjectTrackingConfig>());
static_assert(same_fields<config::ScanPerformanceConfig, config::PartialScanPerformanceConfig>());

const config::MlModel* model_entry(const config::AvailableMlModels& models, std::uint32_t id) {
  const auto it = models.find(id);
  return it == models.end() ? nullptr : &it->second;
}

}  // namespace

ScanConfigChangeSet changed_scan_config_fields(const config::ScanConfig& before, const config::ScanConfig& after,
                                               const ScanConfigChangeSet& sent) {
  ScanConfigChangeSet changed;
  std::uint8_t kind = 0;
  config::for_each_field<config::ScanConfig>([&](const auto& f) {
    using Value = typename std::remove_cvref_t<decltype(f)>::ValueType;
    if constexpr (config::RecordType<Value>) {
      std::uint8_t index = 0;
      config::for_each_field<Value>([&](const auto& g) {
        // The index steps on even when the test below fails, so an unsent field still uses up its
        // number.
        const ScanConfigChange key{kind, index++};
        if (sent.contains(key) && !(g.get(f.get(before)) == g.get(f.get(after)))) changed.insert(key);
      });
    } else if constexpr (std::is_same_v<Value, config::AvailableMlModels>) {
      // The entry of the model active after the change, in both tables.
      const config::MlModel* was = model_entry(before.available_ml_models, after.ml_model);
      const config::MlModel* is = model_entry(after.available_ml_models, after.ml_model);
      // Two missing entries count as equal and one missing entry as a difference; the pointers are
      // followed only when both are set.
      const bool same = was == nullptr ? is == nullptr : is != nullptr && *was == *is;
      if (sent.contains(ScanConfigChange{kind, 0}) && !same) changed.insert(ScanConfigChange{kind, 0});
    } else {
      if (sent.contains(ScanConfigChange{kind, 0}) && !(f.get(before) == f.get(after)))
        changed.insert(ScanConfigChange{kind, 0});
    }
    ++kind;
  });
  return changed;
}

ScanConfigChangeSet scan_config_changes(const config::PartialScanConfig& partial) {
  ScanConfigChangeSet set;
  std::uint8_t kind = 0;
  config::for_each_field<config::PartialScanConfig>([&](const auto& f) {
    using Inner = config::OptionalInner<typename std::remove_cvref_t<decltype(f)>::ValueType>;
    if (const auto& value = f.get(partial)) {
      if constexpr (config::RecordType<Inner>)
        add_present_fields(*value, kind, set);
      else
        set.insert(ScanConfigChange{kind, 0});
    }
    ++kind;
  });
  return set;
}

}  // namespace tessaly::inference
