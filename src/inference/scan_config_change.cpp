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
    ++index;
  });
}

}  // namespace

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
