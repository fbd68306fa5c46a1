#pragma once

// The usable range of every number of a censor kind's settings: where the kind's painter can still hide
// what it should. A selection with a number outside its range is covered plainly, decided before anything
// is painted (paint_censors), so that what a painter makes of such a number never reaches the screen. One
// table per kind holds the effect's numbers; the areas', joining's, stroke's, shadow's, wall of text's and
// caption's are one table shared by every kind that has them. Both are walked through the records' field
// tables (config::for_each_number): nothing lists a record's numbers by hand.
// Thread rule: the tables are constant; every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/censor_records.hpp"
#include "config/enums.hpp"
#include "config/numeric_fields.hpp"

namespace tessaly::censoring {

// low ≤ v ≤ high, or low < v ≤ high when the low end is open. Not-a-number lies in no range.
struct SettingRange {
  double low = 0;
  double high = 0;
  bool low_open = false;

  bool holds(double v) const { return (low_open ? v > low : v >= low) && v <= high; }
};

// "0 to 100", "more than 0 up to 100": how a warning names the range.
std::string setting_range_text(const SettingRange& range);

// The range of the number at `path` among a kind's settings (wire keys joined by ".", a list's position
// as "[]" or "[3]": "colorPool[2].weight"; a random kind's weight by its kind's code: "censorWeights.3");
// nullptr when the kind has no such number.
const SettingRange* setting_range(config::CensorKind kind, std::string_view path);

struct SettingOutOfRange {
  std::string path;
  double value = 0;
  std::string value_text;  // as its own type writes it: "1e+30", "nan", "4294967295"
  // Null for a number the tables do not know: with no known range it is not painted either.
  const SettingRange* range = nullptr;
};

// A number as its own type writes it.
std::string setting_number_text(float number);
std::string setting_number_text(std::int32_t number);
std::string setting_number_text(std::uint32_t number);

// The first number of `settings` (a concrete kind's configuration record) outside its range, in the
// record's order; nullopt when every number lies in its range.
template <class Settings>
std::optional<SettingOutOfRange> first_setting_out_of_range(config::CensorKind kind, const Settings& settings) {
  std::optional<SettingOutOfRange> found;
  config::for_each_number(settings, [&](const std::string& path, const auto& number) {
    if (found) return;
    const auto value = static_cast<double>(number);
    const SettingRange* range = setting_range(kind, path);
    if (!range || !range->holds(value)) found = SettingOutOfRange{path, value, setting_number_text(number), range};
  });
  return found;
}

// The first weight of a random kind's settings outside its range, by the kinds' codes; nullopt when every
// weight can be chosen by.
std::optional<SettingOutOfRange> first_random_weight_out_of_range(const config::RandomCensorConfig& random);

// "area.size 0 is out of its range, more than 0 up to 10": what a warning says of it.
std::string setting_out_of_range_text(const SettingOutOfRange& out);

}  // namespace tessaly::censoring
