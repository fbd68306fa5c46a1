/*
 * Overlays partial configuration updates on full or pending state by walking the compile-time
 * field tables, so a new table member is handled without new code here. Updates are consumed:
 * present values are moved out, and absent ones leave the destination as it was. The censor member
 * set is filled by the same kind of walk, its bits being table positions.
 */
#include "display_process/messages.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

#include "config/field_table.hpp"

namespace tessaly::display_process {
namespace {

template <class T>
constexpr bool is_partial_record_type() {
  // The partial-record question is put only to record types; plain values such as numbers or
  // strings answer false here.
  if constexpr (config::RecordType<T>)
    return config::is_partial_record<T>();
  else
    return false;
}

// Each present member of `partial` replaces the member of `whole` at the same position; a partial
// sub-record is applied member by member.
template <class Partial, class Whole>
void apply_fields(Partial&& partial, Whole& whole) {
  using P = std::remove_cvref_t<Partial>;
  static_assert(config::kFieldCount<P> == config::kFieldCount<Whole>, "a partial record mirrors its record");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          // Members are paired by index alone, so a member added or reordered in one table but not
          // the other has to stop the build.
          static_assert(
              std::get<I>(config::RecordTable<P>::kFields).key == std::get<I>(config::RecordTable<Whole>::kFields).key,
              "a partial record's members are its record's, in the same order");
          auto& value = std::get<I>(config::RecordTable<P>::kFields).get(partial);
          if (!value) return;
          auto& target = std::get<I>(config::RecordTable<Whole>::kFields).get(whole);
          using Inner = config::OptionalInner<std::remove_cvref_t<decltype(value)>>;
          if constexpr (is_partial_record_type<Inner>())
            apply_fields(std::move(*value), target);
          else
            target = std::move(*value);
        }(),
        ...);
  }
  (std::make_index_sequence<config::kFieldCount<P>>{});
}

// Each present member of `newer` replaces the pending one; where both hold a partial sub-record, the two
// are merged member by member.
template <class P>
void merge_fields(P& pending, P&& newer) {
  config::for_each_field<P>([&](const auto& field) {
    auto& value = field.get(newer);
    if (!value) return;
    auto& target = field.get(pending);
    using Inner = config::OptionalInner<std::remove_cvref_t<decltype(value)>>;
    // Merging needs a sub-record on both sides. When the pending one is absent, control falls
    // through and the newer optional is moved in whole.
    if constexpr (is_partial_record_type<Inner>()) {
      if (target) {
        merge_fields(*target, std::move(*value));
        return;
      }
    }
    target = std::move(value);
  });
}

}  // namespace

void merge_partial_persistent_state(config::PartialPersistentState update, config::PersistentState& target) {
  apply_fields(std::move(update), target);
}

// Argument order decides who wins: pending {A=1, B=2} with newer {B=3} becomes {A=1, B=3}.
void merge_pending_configuration(config::PartialPersistentState& pending, config::PartialPersistentState newer) {
  merge_fields(pending, std::move(newer));
}

CensorMemberSet present_censor_members(const config::PartialCensorConfig& partial) {
  CensorMemberSet set;
  std::size_t i = 0;
  config::for_each_field<config::PartialCensorConfig>([&](const auto& field) {
    if (field.get(partial)) set.set(i);
    // Absent members use up a position too, which keeps the bits in step with censor_member: with
    // only members 0 and 2 present, bits 0 and 2 are set.
    ++i;
  });
  return set;
}

}  // namespace tessaly::display_process
