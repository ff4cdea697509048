# The simple case folding of Unicode as a C++ table, made from Debian's
# unicode-data (scripts/setup and scripts/build-windows install it): the rows of
# CaseFolding.txt with status C or S, in the file's order (by code point). It is
# written at configure time, so that clang-tidy's compile database (configured,
# never built) finds it too, and made again whenever the data file changes.
set(FENDREL_CASE_FOLDING_DATA /usr/share/unicode/CaseFolding.txt CACHE FILEPATH
  "CaseFolding.txt of the Unicode data (Debian package unicode-data)")

# fendrel_case_folding_table(OUTPUT): writes the rows as "{0xFROM, 0xTO},".
function(fendrel_case_folding_table output)
  if(NOT EXISTS ${FENDREL_CASE_FOLDING_DATA})
    message(FATAL_ERROR "${FENDREL_CASE_FOLDING_DATA} is missing: install unicode-data (scripts/setup)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FENDREL_CASE_FOLDING_DATA})
  file(STRINGS ${FENDREL_CASE_FOLDING_DATA} lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
  list(LENGTH lines count)
  if(count LESS 1000)
    message(FATAL_ERROR "${FENDREL_CASE_FOLDING_DATA} holds only ${count} simple foldings")
  endif()
  set(rows "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([0-9A-F]+); [CS]; ([0-9A-F]+);" matched "${line}")
    string(APPEND rows "{0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  endforeach()
  # Rewritten only when it changes, so nothing recompiles for nothing.
  file(CONFIGURE OUTPUT ${output} CONTENT
    "// Made by cmake/case_folding.cmake from ${FENDREL_CASE_FOLDING_DATA}: do not edit.\n${rows}")
endfunction()
