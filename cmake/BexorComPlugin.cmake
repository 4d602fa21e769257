# bexor_add_com_plugin(<target> SOURCES <files...> [LIBS <targets...>]
#                      FILE_VERSION <a.b.c.d> [STRINGS "Name=Value" ...])
#
# A component plugin: a shared object that the com layer loads with dlopen (a MODULE library
# without the "lib" prefix). Only DllGetClassObject and DllCanUnloadNow are visible: its own
# code and every static library it links (com, win, ...) stay hidden inside it, so it keeps
# its own module count and never binds to the program's copies of those layers. It carries a
# version resource (cmake/BexorVersion.cmake). Sanitizer flags are the build's own, so a
# plugin loads into a sanitized program.
function(bexor_add_com_plugin target)
  cmake_parse_arguments(P "" "FILE_VERSION" "SOURCES;LIBS;STRINGS" ${ARGN})
  if(NOT P_FILE_VERSION)
    message(FATAL_ERROR "bexor_add_com_plugin: FILE_VERSION is required")
  endif()
  add_library(${target} MODULE ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Unique symbols would keep the plugin loaded for good once opened.
  target_compile_options(${target} PRIVATE -fno-gnu-unique)
  target_link_libraries(${target} PRIVATE com ${P_LIBS})
  target_link_options(${target} PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:--no-undefined")
  if(P_STRINGS)
    bexor_add_version_resource(${target} FILE_VERSION ${P_FILE_VERSION} STRINGS ${P_STRINGS})
  else()
    bexor_add_version_resource(${target} FILE_VERSION ${P_FILE_VERSION})
  endif()
endfunction()
