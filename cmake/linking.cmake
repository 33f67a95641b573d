# How the libraries are linked on each kind of linker: the export list, the
# options that keep a library self-contained, and how an extension module
# finds its interpreter's symbols.  Every option that one linker lacks is
# tested here once, and used only where the test passes.
#
#   ELF (GNU ld, gold, lld, mold): a version script lists the exports;
#     --as-needed, --no-undefined and -Bsymbolic-functions as found.
#   Mach-O (ld64 and its successors): -exported_symbols_list lists them,
#     with the leading underscore of Mach-O names; an extension module leaves
#     the interpreter's symbols to the host process by -undefined
#     dynamic_lookup.  Undefined symbols are errors for a dylib by default,
#     and calls inside an image bind inside it, so nothing stands for
#     --no-undefined or -Bsymbolic-functions.
#   PE (MinGW-w64's ld or lld): a module-definition file (.def) lists them;
#     an extension module links its interpreter's import library, since a DLL
#     resolves every symbol when it is linked.
include(CheckLinkerFlag)

set(_probe "${CMAKE_BINARY_DIR}/linker-probe")
file(MAKE_DIRECTORY "${_probe}")
file(WRITE "${_probe}/probe.map" "{ global: main; local: *; };\n")
file(WRITE "${_probe}/probe.exp" "_main\n")
check_linker_flag(C "-Wl,--version-script=${_probe}/probe.map" QUORVEL_LD_VERSION_SCRIPT)
if(NOT QUORVEL_LD_VERSION_SCRIPT)
  check_linker_flag(C "-Wl,-exported_symbols_list,${_probe}/probe.exp" QUORVEL_LD_EXPORTED_LIST)
endif()
check_linker_flag(C "-Wl,--as-needed" QUORVEL_LD_AS_NEEDED)
check_linker_flag(C "-Wl,--no-undefined" QUORVEL_LD_NO_UNDEFINED)
check_linker_flag(C "-Wl,-Bsymbolic-functions" QUORVEL_LD_BSYMBOLIC)

# The kernels that kernels/quorvel.h declares, in its order: every name
# after QUORVEL_API up to its parenthesis.  QUORVEL_KERNELS holds them all,
# QUORVEL_MODULE_KERNELS those of the extension module quorvel, which leaves
# out the lower confidence indexes (_kllcb...), the indexes over arrays
# (..._many) and their lanes' choice (_lanes).
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/kernels/quorvel.h" _decls REGEX "^QUORVEL_API ")
set(QUORVEL_KERNELS "")
set(QUORVEL_MODULE_KERNELS "")
foreach(_decl IN LISTS _decls)
  if(NOT _decl MATCHES "^QUORVEL_API [^(]*[ *](_[A-Za-z0-9_]+)\\(")
    message(FATAL_ERROR "quorvel: cannot read a kernel's name in quorvel.h: ${_decl}")
  endif()
  set(_name "${CMAKE_MATCH_1}")
  list(APPEND QUORVEL_KERNELS "${_name}")
  if(NOT _name MATCHES "^_kllcb|_many$|^_lanes$")
    list(APPEND QUORVEL_MODULE_KERNELS "${_name}")
  endif()
endforeach()

# quorvel_exports(TARGET SYMBOL...): TARGET exports exactly these symbols,
# whatever else its objects make visible, in the form its linker reads.
function(quorvel_exports target)
  set(_base "${CMAKE_BINARY_DIR}/exports/${target}")
  # PE first, whatever else its linker accepts: the .def file decides a
  # DLL's exports (without one GNU ld exports every global symbol)
  if(WIN32)
    list(JOIN ARGN "\n  " _names)
    file(CONFIGURE OUTPUT "${_base}.def" CONTENT "EXPORTS\n  ${_names}\n")
    target_sources(${target} PRIVATE "${_base}.def")
  elseif(QUORVEL_LD_VERSION_SCRIPT)
    list(JOIN ARGN "; " _names)
    file(CONFIGURE OUTPUT "${_base}.map" CONTENT "{ global: ${_names}; local: *; };\n")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${_base}.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_base}.map")
  elseif(QUORVEL_LD_EXPORTED_LIST)
    list(TRANSFORM ARGN PREPEND "_" OUTPUT_VARIABLE _names)
    list(JOIN _names "\n" _names)
    file(CONFIGURE OUTPUT "${_base}.exp" CONTENT "${_names}\n")
    target_link_options(${target} PRIVATE "-Wl,-exported_symbols_list,${_base}.exp")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_base}.exp")
  else()
    message(WARNING "quorvel: the linker takes no export list that quorvel knows; "
                    "${target} exports what the symbols' visibility makes visible")
  endif()
endfunction()

# quorvel_link(TARGET [MODULE]): the link options of every library: the
# sanitizer runtimes in a sanitized build, no needless dependency, and, for
# the C library, every symbol resolved at link time; an extension module
# (MODULE) takes its interpreter's symbols from the host process instead.
function(quorvel_link target)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "MODULE" "" "")
  if(QUORVEL_SANITIZE)
    target_link_options(${target} PRIVATE ${QUORVEL_SANITIZER_FLAGS})
  endif()
  if(QUORVEL_LD_AS_NEEDED)
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
  if(_arg_MODULE)
    if(APPLE)
      target_link_options(${target} PRIVATE -Wl,-undefined,dynamic_lookup)
    endif()
  elseif(QUORVEL_LD_NO_UNDEFINED AND NOT QUORVEL_SANITIZE)
    # the sanitizer runtimes are loaded ahead of the program, not linked
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
