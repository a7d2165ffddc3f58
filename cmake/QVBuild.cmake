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
    # Tests that start the service take its port one at a time. CTest holds
    # them back itself, so that a test's time limit runs only while it runs,
    # not while it waits for the port (tests/common/ServicePortLock.h).
    set(properties TIMEOUT 300)
    if(stem IN_LIST QV_SERVICE_PORT_TESTS)
      list(APPEND properties RESOURCE_LOCK qvservice_port_4502)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${properties})
  endforeach()
endfunction()

# Writes what scripts/check-layers reads: one line per target built from a
# source folder, "<folder>\t<target>\t<the targets it links, space-separated>",
# folders in the order the top CMakeLists adds them (lowest layer first). Only
# the project's own targets are listed; the links are those CMake will use, so
# the check cannot drift from the build.
function(qv_write_layers file)
  set(lines "")
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
        continue()
      endif()
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${target} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
      if(iface)
        list(APPEND links ${iface})
      endif()
      set(deps "")
      foreach(link ${links})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(TARGET ${link})
          get_target_property(imported ${link} IMPORTED)
          get_target_property(aliased ${link} ALIASED_TARGET)
          if(NOT imported AND NOT aliased)
            list(APPEND deps ${link})
          endif()
        endif()
      endforeach()
      list(REMOVE_DUPLICATES deps)
      list(JOIN deps " " deps)
      string(APPEND lines "${folder}\t${target}\t${deps}\n")
    endforeach()
  endwhile()
  file(WRITE ${file}.new "${lines}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()
