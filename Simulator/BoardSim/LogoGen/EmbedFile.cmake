# Turns a binary file into a C++ source holding its bytes.
#   cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -P EmbedFile.cmake
file(READ "${IN}" HEX HEX)
string(LENGTH "${HEX}" HEX_LENGTH)
math(EXPR SIZE "${HEX_LENGTH} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       BYTES "${BYTES}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <cstddef>\n"
     "extern const unsigned char ${NAME}[] = {\n${BYTES}\n};\n"
     "extern const std::size_t ${NAME}Size = ${SIZE};\n")
