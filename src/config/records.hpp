#pragma once

// Every record of the configuration model with its field table.

#include "config/censor_records.hpp"    // IWYU pragma: export
#include "config/color.hpp"             // IWYU pragma: export
#include "config/enums.hpp"             // IWYU pragma: export
#include "config/field_table.hpp"       // IWYU pragma: export
#include "config/pack_records.hpp"      // IWYU pragma: export
#include "config/scan_records.hpp"      // IWYU pragma: export
#include "config/settings_records.hpp"  // IWYU pragma: export
#include "config/state_records.hpp"     // IWYU pragma: export
