# tessaline_layer(NAME DIR [LINKS ...]): a static library of every .cpp under DIR
# (recursively), with src/ on the include path.
function(tessaline_layer name dir)
  cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    # A layer whose first files are still to come.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# tessaline_test(NAME SOURCES... LINKS ...): one GoogleTest executable registered with CTest.
function(tessaline_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/StateFolder.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gtest_main tessaline_testsupport)
  target_compile_definitions(${name} PRIVATE TESSALINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Test names carry the executable's name, so two folders may use the same suite names.
  string(REGEX REPLACE "_tests$" "" label ${name})
  gtest_discover_tests(${name} TEST_PREFIX "${label}." DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TESSALINE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# tessaline_tests_in(PREFIX DIR LINKS ... [EXCLUDE sub...]): one executable per folder of tests: the
# .cpp files directly in DIR make <prefix>_tests, each subfolder <prefix>_<sub>_tests. The subfolders
# named in EXCLUDE are left to a call of their own (a folder whose tests link another library).
function(tessaline_tests_in prefix dir)
  cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB top CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(top)
    tessaline_test(${prefix}_tests SOURCES ${top} LINKS ${ARG_LINKS})
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child})
      get_filename_component(sub ${child} NAME)
      if(sub IN_LIST ARG_EXCLUDE)
        continue()
      endif()
      file(GLOB_RECURSE subsources CONFIGURE_DEPENDS ${child}/*.cpp)
      if(subsources)
        tessaline_test(${prefix}_${sub}_tests SOURCES ${subsources} LINKS ${ARG_LINKS})
      endif()
    endif()
  endforeach()
endfunction()
