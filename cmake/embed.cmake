# Turns a folder into a C source holding a table of its files: for each, its path below the
# folder with a leading "/", its media type (by its ending) and its bytes.
# Usage: cmake -DDIR=folder -DOUT=file.c -DNAME=symbol -DHEADER=embedded_files.h -P embed.cmake
# The source defines `const struct zs_embedded_file NAME[]` and `const unsigned long
# NAME_count`; HEADER declares the struct. A file whose ending has no media type here stops the
# build, so nothing is ever served under a guessed type.
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)

set(data "")
set(table "")
set(count 0)
foreach(rel IN LISTS files)
  string(REGEX MATCH "[^.]*$" ending "${rel}")
  string(TOLOWER "${ending}" ending)
  if(ending STREQUAL "html")
    set(type "text/html; charset=utf-8")
  elseif(ending STREQUAL "css")
    set(type "text/css; charset=utf-8")
  elseif(ending STREQUAL "js" OR ending STREQUAL "mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ending STREQUAL "json")
    set(type "application/json")
  elseif(ending STREQUAL "svg")
    set(type "image/svg+xml")
  elseif(ending STREQUAL "png")
    set(type "image/png")
  else()
    message(FATAL_ERROR "embed.cmake: no media type for ${DIR}/${rel}")
  endif()
  if(NOT rel MATCHES "^[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "embed.cmake: ${DIR}/${rel}: only letters, digits, '.', '_', '-' and '/' in a served path")
  endif()
  file(READ "${DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
  # One byte more than the file, so an empty file still makes a valid array.
  string(APPEND data "/* ${rel} */\nstatic const unsigned char file${count}[] = {\n${body}0x00};\n")
  string(APPEND table "    {\"/${rel}\", \"${type}\", file${count}, ${size}UL},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "embed.cmake: ${DIR} holds no file")
endif()

file(WRITE "${OUT}.tmp" "/* generated from ${DIR}; do not edit */\n#include \"${HEADER}\"\n\n${data}\n"
  "const struct zs_embedded_file ${NAME}[] = {\n${table}};\n"
  "const unsigned long ${NAME}_count = ${count}UL;\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
