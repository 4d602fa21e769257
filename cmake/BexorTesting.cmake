# bexor_add_gtest(<name> SOURCES <files...> LIBS <targets...>
#                 [QT] [DBUS] [CONCURRENCY] [TIMEOUT <s>] [LABELS <labels...>])
#
# One GoogleTest executable registered with CTest as one test.
#   QT           its main() makes a QApplication first (tests/support/qt_gtest_main.cpp)
#   DBUS         runs it under a private dbus-run-session
#   CONCURRENCY  labels it "concurrency": CI runs these again under ThreadSanitizer
# Every test runs through scripts/test-env: Qt's offscreen platform and a private HOME,
# XDG folders and registry hive folder, so no test touches the user's files.
set(BEXOR_TEST_ENV ${PROJECT_SOURCE_DIR}/scripts/test-env)

function(bexor_add_gtest name)
  cmake_parse_arguments(T "QT;DBUS;CONCURRENCY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_QT)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock qt_gtest_main)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(wrap ${BEXOR_TEST_ENV} ${CMAKE_CURRENT_BINARY_DIR}/${name}.home)
  if(T_DBUS)
    set(wrap ${wrap} --dbus)
  endif()
  add_test(NAME ${name} COMMAND ${wrap} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(labels ${T_LABELS})
  if(T_CONCURRENCY)
    list(APPEND labels concurrency)
  endif()
  if(T_DBUS)
    list(APPEND labels dbus)
  endif()
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
