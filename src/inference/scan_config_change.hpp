#pragma once

// Which fields of the scan configuration a change sent: detection inference is told what was sent, not
// how the values differ, and decides from that what to rebuild.

#include <cstdint>
#include <initializer_list>

#include "config/scan_records.hpp"

namespace tessaly::inference {

// A key: the position of the `ScanConfig` field in its field table (kind) and, for the four sub-records,
// the position of the field inside it (index).
struct ScanConfigChange {
  std::uint8_t kind = 0;
  std::uint8_t index = 0;  // 0 for kinds without a sub-record
  friend bool operator==(const ScanConfigChange&, const ScanConfigChange&) = default;
};

namespace scan_config_change {
inline constexpr ScanConfigChange kMlModel{0, 0};
inline constexpr ScanConfigChange kMode{1, 0};
inline constexpr ScanConfigChange kRateLimit{2, 0};
inline constexpr ScanConfigChange kSectioningMode{3, 0};
inline constexpr ScanConfigChange kSectioningColumns{3, 1};
inline constexpr ScanConfigChange kSectioningRows{3, 2};
inline constexpr ScanConfigChange kSectioningOverlap{3, 3};
inline constexpr ScanConfigChange kScoreThreshold{4, 0};
inline constexpr ScanConfigChange kIouThreshold{4, 1};
inline constexpr ScanConfigChange kIouThresholdInSectionsOverlap{4, 2};
inline constexpr ScanConfigChange kLowScoreThreshold{5, 0};
inline constexpr ScanConfigChange kHighScoreThreshold{5, 1};
inline constexpr ScanConfigChange kTrackingIouThreshold{5, 2};
inline constexpr ScanConfigChange kMemoryDuration{5, 3};
inline constexpr ScanConfigChange kInterThreadCount{6, 0};
inline constexpr ScanConfigChange kIntraThreadCount{6, 1};
inline constexpr ScanConfigChange kExecutionProvider{6, 2};
inline constexpr ScanConfigChange kAvailableMlModels{7, 0};
}  // namespace scan_config_change

// A set of keys without duplicates, held as one bit per key.
class ScanConfigChangeSet {
 public:
  ScanConfigChangeSet() = default;
  ScanConfigChangeSet(std::initializer_list<ScanConfigChange> keys) {
    for (ScanConfigChange k : keys) insert(k);
  }

  void insert(ScanConfigChange key) { bits_ |= bit(key); }
  bool contains(ScanConfigChange key) const { return (bits_ & bit(key)) != 0; }
  bool intersects(const ScanConfigChangeSet& other) const { return (bits_ & other.bits_) != 0; }
  bool empty() const { return bits_ == 0; }
  friend bool operator==(const ScanConfigChangeSet&, const ScanConfigChangeSet&) = default;

 private:
  // Eight kinds of at most four fields each.
  static std::uint32_t bit(ScanConfigChange key) {
    const bool has_index = key.kind >= 3 && key.kind <= 6;
    return std::uint32_t{1} << ((key.kind & 7u) * 4 + (has_index ? (key.index & 3u) : 0));
  }
  std::uint32_t bits_ = 0;
};

// One key per field present in the partial configuration; a sub-record present with no field present
// adds none.
ScanConfigChangeSet scan_config_changes(const config::PartialScanConfig& partial);

// The keys of `sent` whose values differ between the configuration before and after the change. The model
// table counts only through the active model's entry: the other models are nothing detection uses. A
// change that leaves everything as it was gives an empty set, so the running model goes on untouched.
ScanConfigChangeSet changed_scan_config_fields(const config::ScanConfig& before, const config::ScanConfig& after,
                                               const ScanConfigChangeSet& sent);

}  // namespace tessaly::inference
