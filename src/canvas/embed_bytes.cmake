# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -DNAMESPACE=<ns> -P embed_bytes.cmake
# Writes a C++ source that holds the bytes of INPUT as `std::span<const std::uint8_t> SYMBOL()`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstdint>\n#include <span>\n\n"
  "namespace ${NAMESPACE} {\nnamespace {\nalignas(16) const std::uint8_t kBytes[${byte_count}] = {\n"
  "${bytes}\n};\n}  // namespace\n\n"
  "std::span<const std::uint8_t> ${SYMBOL}() { return {kBytes, sizeof kBytes}; }\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
