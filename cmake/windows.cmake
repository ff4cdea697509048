# The libraries of the Windows build. Header-only ones come from their Debian
# packages through a folder of links (never all of /usr/include); libcurl,
# libzip, pugixml and GoogleTest were built for mingw by scripts/build-windows
# into FENDREL_WINDOWS_DEPS. The targets carry the names the Linux build finds,
# so the module build files stay the same.

set(FENDREL_WINDOWS_DEPS "" CACHE PATH "Libraries built for mingw by scripts/build-windows")
if(NOT FENDREL_WINDOWS_DEPS)
  message(FATAL_ERROR "FENDREL_WINDOWS_DEPS must name the folder scripts/build-windows fills")
endif()

set(FENDREL_HEADER_LINKS ${CMAKE_BINARY_DIR}/header-links)
file(MAKE_DIRECTORY ${FENDREL_HEADER_LINKS})
foreach(folder fmt nlohmann CLI)
  file(CREATE_LINK /usr/include/${folder} ${FENDREL_HEADER_LINKS}/${folder} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${FENDREL_HEADER_LINKS})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${FENDREL_HEADER_LINKS})

# Every module sees the headers: {fmt} is part of the error value's interface.
include_directories(SYSTEM ${FENDREL_HEADER_LINKS})
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  _WIN32_WINNT=0x0601)

find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED PATHS ${FENDREL_WINDOWS_DEPS} NO_DEFAULT_PATH)
find_package(libzip CONFIG REQUIRED PATHS ${FENDREL_WINDOWS_DEPS} NO_DEFAULT_PATH)
find_package(pugixml CONFIG REQUIRED PATHS ${FENDREL_WINDOWS_DEPS} NO_DEFAULT_PATH)
add_library(PkgConfig::LIBCURL ALIAS CURL::libcurl)
add_library(PkgConfig::LIBZIP ALIAS libzip::zip)
add_library(PkgConfig::PUGIXML ALIAS pugixml::pugixml)

# One self-contained executable: no runtime DLL beside the system's.
add_link_options(-static)

# GCC 12 at -O3 reports overlapping copies inside std::string that cannot
# happen (its bug 105329); the Linux builds keep the warning.
add_compile_options(-Wno-restrict)
