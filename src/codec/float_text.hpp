#pragma once

// Floats as text: the fewest decimal digits that read back to the same value of the float's own width,
// laid out in plain decimal (never the exact binary expansion). The error messages of both readers and the
// JSON writer all write their numbers here.

#include <climits>
#include <string>

namespace tessaly::codec {

// The decimal exponents (of the first digit) written in plain decimal; others are written d[.ddd]e±x.
struct PlainExponents {
  int min = INT_MIN;
  int max = INT_MAX;
};

// A finite value: "-" when the sign bit is set, ".0" on a whole value (0.0, -0.0, 100.0, 0.25, 1e+13).
void append_shortest(std::string& out, double value, PlainExponents plain = {});
void append_shortest(std::string& out, float value, PlainExponents plain = {});

// A float as the messages show it: always plain, "NaN", "inf" and "-inf" for the values that are not finite
// ("1.100000023841858" for the f32 1.1 widened, "1000000000000000000000.0").
std::string float_text(double value);

}  // namespace tessaly::codec
