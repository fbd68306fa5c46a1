#pragma once

// What the painter tests share: one font registry with the embedded fallback font.

#include <gtest/gtest.h>

#include "canvas/font_registry.hpp"

namespace tessaly::censoring::testing {

inline const canvas::FontRegistry& test_fonts() {
  static const auto registry = canvas::FontRegistry::with_default_typeface();
  if (!registry) ADD_FAILURE() << registry.error().message();
  return *registry;
}

}  // namespace tessaly::censoring::testing
