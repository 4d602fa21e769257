# bexor_add_version_resource(<target>
#     FILE_VERSION <a.b.c.d>
#     [PRODUCT_VERSION <a.b.c.d>]          default: the file version
#     [TRANSLATION <0xLLLLCCCC>]           language << 16 | code page, default 0x040904B0
#     [STRINGS "Name=Value" ...])          the string table of that translation
#
# Stamps an executable or shared library with a version resource: a VS_VERSIONINFO block
# (see src/win/version.h) built at compile time from a generated source and placed in the ELF
# section ".bexor.version", where GetFileVersionInfo finds it. Missing version parts are 0.
# Strings are UTF-8 in CMake and UTF-16 in the block.

function(_bexor_version_words out_ms out_ls version)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts n)
  if(n LESS 1 OR n GREATER 4)
    message(FATAL_ERROR "bexor_add_version_resource: bad version '${version}'")
  endif()
  while(n LESS 4)
    list(APPEND parts 0)
    math(EXPR n "${n} + 1")
  endwhile()
  foreach(p IN LISTS parts)
    if(NOT p MATCHES "^[0-9]+$" OR p GREATER 65535)
      message(FATAL_ERROR "bexor_add_version_resource: bad version '${version}'")
    endif()
  endforeach()
  list(GET parts 0 a)
  list(GET parts 1 b)
  list(GET parts 2 c)
  list(GET parts 3 d)
  math(EXPR ms "(${a} << 16) | ${b}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR ls "(${c} << 16) | ${d}" OUTPUT_FORMAT HEXADECIMAL)
  set(${out_ms} ${ms} PARENT_SCOPE)
  set(${out_ls} ${ls} PARENT_SCOPE)
endfunction()

# A C++ u"" literal of a UTF-8 text.
function(_bexor_u16_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "u\"${text}\"" PARENT_SCOPE)
endfunction()

function(bexor_add_version_resource target)
  cmake_parse_arguments(V "" "FILE_VERSION;PRODUCT_VERSION;TRANSLATION" "STRINGS" ${ARGN})
  if(V_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "bexor_add_version_resource: unknown arguments ${V_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "bexor_add_version_resource: no target ${target}")
  endif()
  if(NOT V_FILE_VERSION)
    message(FATAL_ERROR "bexor_add_version_resource: FILE_VERSION is required")
  endif()
  if(NOT V_PRODUCT_VERSION)
    set(V_PRODUCT_VERSION ${V_FILE_VERSION})
  endif()
  if(NOT V_TRANSLATION)
    set(V_TRANSLATION 0x040904B0)
  endif()
  if(NOT V_TRANSLATION MATCHES "^0[xX][0-9a-fA-F]+$")
    message(FATAL_ERROR "bexor_add_version_resource: TRANSLATION must be hexadecimal (0x040904B0)")
  endif()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(file_type VFT_APP)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(file_type VFT_DLL)
  else()
    message(FATAL_ERROR "bexor_add_version_resource: ${target} is neither an executable nor a shared library")
  endif()

  _bexor_version_words(file_ms file_ls "${V_FILE_VERSION}")
  _bexor_version_words(product_ms product_ls "${V_PRODUCT_VERSION}")

  set(entries "")
  set(count 0)
  foreach(entry IN LISTS V_STRINGS)
    string(FIND "${entry}" "=" eq)
    if(eq LESS 1)
      message(FATAL_ERROR "bexor_add_version_resource: string '${entry}' is not Name=Value")
    endif()
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${entry}" ${after} -1 value)
    _bexor_u16_literal(name_lit "${name}")
    _bexor_u16_literal(value_lit "${value}")
    string(APPEND entries "    VersionStringEntry{${name_lit}, ${value_lit}},\n")
    math(EXPR count "${count} + 1")
  endforeach()

  string(MAKE_C_IDENTIFIER "${target}" ident)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_resource.cpp")
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT
"// Version resource of @target@, written by bexor_add_version_resource. Do not edit.
#include \"win/version.h\"

namespace {
constexpr std::array<VersionStringEntry, @count@> kStrings{{
@entries@}};
constexpr VersionResourceFields kFields{@file_ms@, @file_ls@, @product_ms@, @product_ls@,
                                    @V_TRANSLATION@, @file_type@, kStrings.data(), kStrings.size()};
constexpr std::size_t kSize = VersionResourceSize(kFields);
static_assert(kSize <= 0xFFFF, \"version resource of @target@ is too large\");
} // namespace

// Kept by the linker although nothing refers to it.
extern \"C\" __attribute__((section(\".bexor.version\"), used, visibility(\"hidden\"))) alignas(4)
const std::array<unsigned char, kSize> bexor_version_resource_@ident@ =
    BuildVersionResource<kSize>(kFields);
")
  target_sources(${target} PRIVATE "${source}")
  set_source_files_properties("${source}" PROPERTIES
    INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/src"
    GENERATED TRUE)
endfunction()
