# cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<array> -P embed_file.cmake
# Writes a header that holds the bytes of INPUT as a constexpr array.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${source_name} at build time; do not edit.\n"
  "#pragma once\n\nnamespace orvo::models {\n\n"
  "inline constexpr unsigned char ${NAME}[] = {\n${bytes}};\n\n}  // namespace orvo::models\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
