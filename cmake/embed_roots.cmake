# Turns the PEM bundle INPUT into a C++ source OUTPUT that defines
# qv::net::detail::kBuiltinRoots. Run as a build step (cmake -P).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "root certificate bundle ${INPUT} is empty")
endif()
math(EXPR byte_count "${hex_length} / 2")
# 24 bytes per line keeps the generated file readable.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT}; do not edit.\n"
"#include <cstddef>\n"
"#include <cstdint>\n"
"\n"
"namespace qv::net::detail {\n"
"extern const std::uint8_t kBuiltinRoots[];\n"
"extern const std::size_t kBuiltinRootsSize;\n"
"const std::uint8_t kBuiltinRoots[] = {\n${bytes}\n};\n"
"const std::size_t kBuiltinRootsSize = ${byte_count};\n"
"}  // namespace qv::net::detail\n")
