// Code and tag readers: whatever arrives, a code is accepted exactly when it is one of its enumeration's
// and a rejection always names the number; a tag is accepted exactly when it is a known name.
#include <string>
#include <string_view>

#include "config/enums.hpp"
#include "fuzz_entry.hpp"

using namespace tessaly::config;

namespace {

template <class E>
void check_code(std::uint8_t code) {
  const auto result = enum_from_code<E>(code);
  TESSALY_FUZZ_CHECK(result.has_value() == is_enum_code<E>(code));
  if (result) {
    TESSALY_FUZZ_CHECK(enum_code(*result) == code);
  } else {
    TESSALY_FUZZ_CHECK(result.error().starts_with("invalid value: " + std::to_string(code) + ", expected "));
  }
}

}  // namespace

TESSALY_FUZZ_ENTRY(data, size) {
  if (size < 2) return 0;
  const std::uint8_t code = data[1];
  switch (data[0] % 6) {
    case 0:
      check_code<ContentKind>(code);
      break;
    case 1:
      check_code<CensorKind>(code);
      break;
    case 2:
      check_code<WeightedCensorKind>(code);
      break;
    case 3:
      check_code<CensorAreaShape>(code);
      break;
    case 4:
      check_code<CensorFontSlant>(code);
      break;
    default:
      check_code<ExecutionProvider>(code);
      break;
  }
  const std::string_view name(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto tag = variant_index_from_name(name, kIncomingMessageTagNames);
  if (tag) {
    TESSALY_FUZZ_CHECK(kIncomingMessageTagNames[*tag] == name);
  } else {
    TESSALY_FUZZ_CHECK(tag.error().starts_with("unknown variant `"));
  }
  return 0;
}
