# One static library per source folder: every .cpp directly inside the folder.
# Includes are written from the project root ("shared/UTrace.h").
function(qv_library name)
  cmake_parse_arguments(QV "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${QV_DEPS} Threads::Threads)
  else()
    # A folder that holds no sources yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${QV_DEPS} Threads::Threads)
  endif()
endfunction()

# One test executable per *_test.cpp of a tests/ folder, so that a broken test
# file never stops the others from building. Files named *_support.cpp are
# shared by the tests of that folder.
function(qv_tests)
  cmake_parse_arguments(QV "" "" "LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  # The support files are compiled once for the folder and their objects
  # linked into each of its tests.
  if(support)
    set(support_objects ${prefix}_support_objects)
    add_library(${support_objects} OBJECT ${support})
    target_include_directories(${support_objects} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${support_objects} PUBLIC ${QV_LIBS} GTest::gmock)
    target_compile_definitions(${support_objects} PRIVATE
      QV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    if(support)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${support_objects}>)
    endif()
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${QV_LIBS} qv_test_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      QV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
