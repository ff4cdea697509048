# Unity builds: each target's C++ files are compiled in batches, one compiler run
# per batch, so the headers every file shares ({fmt}, the JSON library,
# GoogleTest, the standard library) are parsed and their templates instantiated
# once per batch instead of once per file: the default build takes half the time
# it took file by file on these machines.
#
# CMake's own unity files include the sources by absolute path, which would tie
# every cached object to the folder of the clone. These batches include each
# source by its path from the repository's root, found through an -iquote of
# that root: the compiler cache sees the same text in every clone, and the
# compiler the same relative source paths (in stack frames and caller reports)
# as without batches.
#
# A source that cannot share a batch (a type with internal linkage inside a
# class with external linkage, say) sets SKIP_UNITY_BUILD_INCLUSION, and one
# with compile settings of its own is compiled alone; a target that must not be
# batched sets FENDREL_NO_UNITY.

option(FENDREL_UNITY_BUILD "Compile each target's C++ sources in batches" ON)
set(FENDREL_UNITY_BATCH_SIZE 8 CACHE STRING "C++ sources per batch of a unity build")

# fendrel_unity_batch(TARGET): the target's C++ sources replaced by its batches.
function(fendrel_unity_batch target)
  get_target_property(type ${target} TYPE)
  get_target_property(skip_target ${target} FENDREL_NO_UNITY)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$" OR skip_target)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
    # A source with settings of its own is compiled alone, with them.
    set(skip OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(skip ON)
      endif()
    endforeach()
    if(source MATCHES "\\$<" OR NOT path MATCHES "\\.cpp$" OR NOT inside OR skip)
      list(APPEND kept ${source})
    else()
      list(APPEND batched ${path})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(index 0)
  set(batch 0)
  set(content "")
  foreach(path IN LISTS batched)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    string(APPEND content "#include \"${path}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR full "${index} % ${FENDREL_UNITY_BATCH_SIZE}")
    if(full EQUAL 0 OR index EQUAL count)
      set(file ${binary_dir}/unity/${target}_${batch}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      list(APPEND kept ${file})
      set(content "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  target_compile_options(${target} PRIVATE "SHELL:-iquote ${PROJECT_SOURCE_DIR}")
endfunction()

# fendrel_unity_build(DIRECTORY): every target defined in the folder and below it batched.
function(fendrel_unity_build directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    fendrel_unity_batch(${target})
  endforeach()
  get_property(folders DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    fendrel_unity_build(${folder})
  endforeach()
endfunction()
