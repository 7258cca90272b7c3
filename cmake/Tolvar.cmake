# Small helpers so every subsystem declares its library and tests the same way.
#
#   tolvar_library(NAME tolvar_config SOURCES a.cpp b.cpp DEPS tolvar_types yaml-cpp [HEADERS a.h b.h])
#   tolvar_test(NAME config_test SOURCES config_test.cpp DEPS tolvar_config [LABELS slow] [TIMEOUT 120])
#
# Headers are included relative to src/ ("types/errors.h"), generated schemas relative to the
# proto build directory ("orvanta/tolvar.pb.h").
#
# Layering: a library of src/ sees its own headers and those of the libraries it links, nothing
# else. Its headers (by default every header of its directory, less the subdirectories that are
# libraries of their own; HEADERS names them where one directory holds several libraries) are
# staged as symbolic links under build/include/<library>/ with their paths relative to src/, and
# that folder is the only include directory the library gives. The build then checks (target
# tolvar_layering, which every library waits for) that each file of a library includes headers
# only of itself and of the libraries it links directly, and that the links form no cycle. See
# docs/architecture.md.
set(TOLVAR_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)

# Stages HEADERS (absolute paths under ROOT) as ${TOLVAR_INCLUDE_ROOT}/NAME/<path relative to ROOT>
# and records NAME as a layered library whose own files are FILES.
function(tolvar_layer NAME ROOT HEADERS FILES)
  set(_stage ${TOLVAR_INCLUDE_ROOT}/${NAME})
  file(REMOVE_RECURSE ${_stage})
  file(MAKE_DIRECTORY ${_stage})
  set(_names "")
  foreach(h ${HEADERS})
    file(RELATIVE_PATH _rel ${ROOT} ${h})
    get_filename_component(_dir ${_stage}/${_rel} DIRECTORY)
    file(MAKE_DIRECTORY ${_dir})
    file(CREATE_LINK ${h} ${_stage}/${_rel} SYMBOLIC)
    list(APPEND _names ${_rel})
  endforeach()
  target_include_directories(${NAME} PUBLIC ${_stage})
  set_property(GLOBAL APPEND PROPERTY TOLVAR_LAYERS ${NAME})
  set_property(GLOBAL PROPERTY TOLVAR_LAYER_HEADERS_${NAME} "${_names}")
  set_property(GLOBAL PROPERTY TOLVAR_LAYER_FILES_${NAME} "${FILES};${HEADERS}")
endfunction()

function(tolvar_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;HEADERS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  set(_src ${PROJECT_SOURCE_DIR}/src)
  cmake_path(IS_PREFIX _src ${CMAKE_CURRENT_SOURCE_DIR} _in_src)
  if(NOT _in_src)
    return()  # a library of tools/ or tests/: not layered, it includes by its own directories
  endif()
  if(ARG_HEADERS)
    list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  else()
    file(GLOB_RECURSE ARG_HEADERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    file(GLOB_RECURSE _nested LIST_DIRECTORIES false ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
    list(REMOVE_ITEM _nested ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
    foreach(n ${_nested})
      get_filename_component(_ndir ${n} DIRECTORY)
      list(FILTER ARG_HEADERS EXCLUDE REGEX "^${_ndir}/")
    endforeach()
  endif()
  set(_sources ${ARG_SOURCES})
  list(TRANSFORM _sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  tolvar_layer(${ARG_NAME} ${_src} "${ARG_HEADERS}" "${_sources}")
endfunction()

# After every directory: adds the check (target tolvar_layering, cmake/CheckLayering.cmake) that
# every layered library waits for, with the libraries' direct links, headers and files.
function(tolvar_check_layering)
  get_property(_layers GLOBAL PROPERTY TOLVAR_LAYERS)
  set(_data "")
  set(_all_files "")
  foreach(lib ${_layers})
    get_target_property(_links ${lib} LINK_LIBRARIES)
    set(_deps "")
    foreach(l ${_links})
      if(l IN_LIST _layers OR l STREQUAL "tolvar_proto")
        list(APPEND _deps ${l})
      endif()
    endforeach()
    get_property(_headers GLOBAL PROPERTY TOLVAR_LAYER_HEADERS_${lib})
    get_property(_files GLOBAL PROPERTY TOLVAR_LAYER_FILES_${lib})
    list(APPEND _all_files ${_files})
    string(APPEND _data "set(DEPS_${lib} \"${_deps}\")\nset(HEADERS_${lib} \"${_headers}\")\nset(FILES_${lib} \"${_files}\")\n")
  endforeach()
  # The generated schemas' headers belong to tolvar_proto.
  file(GLOB_RECURSE _protos RELATIVE ${PROJECT_SOURCE_DIR}/proto ${PROJECT_SOURCE_DIR}/proto/*.proto)
  set(_proto_headers "")
  foreach(p ${_protos})
    string(REGEX REPLACE "\\.proto$" "" _stem ${p})
    list(APPEND _proto_headers ${_stem}.pb.h ${_stem}.grpc.pb.h)
  endforeach()
  string(APPEND _data "set(HEADERS_tolvar_proto \"${_proto_headers}\")\nset(LAYERS \"${_layers}\")\n")
  set(_data_file ${PROJECT_BINARY_DIR}/layering/layers.cmake)
  file(CONFIGURE OUTPUT ${_data_file} CONTENT "${_data}" @ONLY)
  set(_stamp ${PROJECT_BINARY_DIR}/layering/checked.stamp)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DDATA=${_data_file} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAMP=${_stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake
    DEPENDS ${_all_files} ${_data_file} ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake
    COMMENT "Checking that every library includes only what it links, and no cycle")
  add_custom_target(tolvar_layering ALL DEPENDS ${_stamp})
  foreach(lib ${_layers})
    add_dependencies(${lib} tolvar_layering)
  endforeach()
endfunction()

function(tolvar_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${ARG_NAME} PRIVATE
    TOLVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOLVAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(TOLVAR_SANITIZE)
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;ASAN_OPTIONS=fast_unwind_on_malloc=0")
  endif()
endfunction()

# A libFuzzer target (fuzz/<area>/, built with TOLVAR_FUZZ and clang); fuzz/fuzz_input.h is on its path.
function(tolvar_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()

# Adds every direct subdirectory of the current directory that has a CMakeLists.txt.
function(tolvar_add_subdirectories)
  file(GLOB _subs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _subs)
  foreach(sub ${_subs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()
