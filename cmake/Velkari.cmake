# Modules are added when their folder has a CMakeLists.txt, so each one can grow on its own.
function(velkari_add_module dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# In the sanitizer build every test runs through this, so that the reports of the programs a test starts fail it too.
set(VELKARI_TEST_LAUNCHER)
if(VELKARI_SANITIZE)
  set(VELKARI_TEST_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/sanitizer-reports.sh")
endif()

# velkari_add_test(NAME [QT] SOURCES... LIBS... [LABELS...] [TIMEOUT s] [COST s]): one GoogleTest executable registered
# with CTest. Tests that need the local server or a display get the environment from the caller. COST, about how long
# its slowest test takes, starts its tests ahead of quicker ones in a parallel run, so that they do not end it late.
function(velkari_add_test name)
  cmake_parse_arguments(T "QT" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_QT)
    # A main() that runs the tests inside a QApplication (offscreen), for event-loop code.
    set(main velkari_qt_test_main)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock ${main})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The environment is given through `cmake -E env` in front of the test: gtest_discover_tests (CMake 3.25) splits
  # a list-valued ENVIRONMENT property and keeps only its first entry.
  set(emulator ${VELKARI_TEST_LAUNCHER} ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
    VELKARI_SOURCE_DIR=${PROJECT_SOURCE_DIR} VELKARI_BINARY_DIR=${PROJECT_BINARY_DIR})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  # An empty LABELS value would vanish from the argument list and swallow the next property name.
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties} LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(velkari_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
