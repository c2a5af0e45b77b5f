# Modules are added when their folder has a CMakeLists.txt, so each one can grow on its own.
function(velkari_add_module dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# velkari_add_test(NAME [QT] SOURCES... LIBS... [LABELS...] [TIMEOUT s]): one GoogleTest executable registered with CTest.
# Tests that need the local server or a display get the environment from the caller.
function(velkari_add_test name)
  cmake_parse_arguments(T "QT" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;QT_QPA_PLATFORM=offscreen;VELKARI_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELKARI_BINARY_DIR=${PROJECT_BINARY_DIR}")
  # An empty LABELS value would vanish from the argument list and swallow the next property name.
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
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
