# Turns a file into a C source defining <NAME>[] and <NAME>_size.
# Usage: cmake -DIN=file -DOUT=file.c -DNAME=symbol [-DZANDOLIN_FEED_SITE=name] -P embed.cmake
# With ZANDOLIN_FEED_SITE given, every @ZANDOLIN_FEED_SITE@ in the file is replaced by it first.
cmake_minimum_required(VERSION 3.25)
set(src "${IN}")
if(DEFINED ZANDOLIN_FEED_SITE)
  # The name lands inside a script string of the page, so only plain host-name characters pass.
  if(NOT ZANDOLIN_FEED_SITE MATCHES "^[A-Za-z0-9._:/-]+$")
    message(FATAL_ERROR "ZANDOLIN_FEED_SITE must be a plain web-site name, got '${ZANDOLIN_FEED_SITE}'")
  endif()
  file(READ "${IN}" text)
  string(REPLACE "@ZANDOLIN_FEED_SITE@" "${ZANDOLIN_FEED_SITE}" text "${text}")
  set(src "${OUT}.in.tmp")
  file(WRITE "${src}" "${text}")
endif()
file(READ "${src}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE "${OUT}.tmp" "/* generated from ${IN}; do not edit */\n"
  "const unsigned char ${NAME}[] = {\n${body}0x00};\n"
  "const unsigned long ${NAME}_size = ${size}UL;\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
if(NOT src STREQUAL IN)
  file(REMOVE "${src}")
endif()
