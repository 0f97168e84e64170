# How the tool and the module are linked on POSIX when they carry the C++ run-time
# (TV_STATIC_CXX_RUNTIME): tv_product_link(TARGET ORDER_FILE).
#
# Every run of the tool starts a process, loads the module and exits, so what the loader and the
# kernel do for the two files counts at every call:
#   * lld where there is one. It judges --as-needed after --gc-sections, so the maths library
#     the compiler driver adds is not recorded (nothing of it is used, tv/rounding.h); the GNU
#     linker records it for a reference of the static run-time's floating-point conversions
#     that --gc-sections drops only afterwards, and every start would map one library more.
#   * With lld, the functions that `trelvane get` runs come first in the text, in the order of
#     ORDER_FILE (--symbol-ordering-file; cmake/symbol_order.py writes the lists from a run of
#     the tool). The kernel maps a file's pages 64 KiB at a time on a fault, so code that runs
#     together is mapped in a few faults instead of one for each scattered function. A name the
#     build no longer has is passed over.
#   * With lld, each segment starts on a page of its own in the file as in memory
#     (-z separate-loadable-segments; the file grows by the padding, what is mapped does not).
#     The writable data that is not made read-only after relocation (.data, .got.plt) is some
#     hundreds of bytes: it then lies in one page, which the loader writes first (it clears the
#     part of the page the zero-filled data begins in), instead of ending up across two pages
#     wherever the read-only-after-relocation part happened to end. The second page cost a
#     read fault and a copy-on-write fault at every load: the loader reads .got.plt before it
#     writes the lazy-binding entries.
#   * Relative relocations packed as DT_RELR (-z pack-relative-relocs) where the linker writes
#     them and the C library reads them (checked by running a program linked so): a few hundred
#     bytes for the loader to walk instead of some 30 KiB of RELA entries.
#   * --gc-sections over the per-function sections (CMakeLists.txt), the C++ run-time linked
#     statically, __cxa_pure_virtual linked in (TV_PURE_VIRTUAL_LINK).
# PIE, RELRO and the non-executable stack stay as the toolchain sets them.
include(CheckLinkerFlag)
include(CheckSourceRuns)

# The newest lld there is (from version 15 on it packs relative relocations; scripts/setup
# installs lld-16). gcc's -fuse-ld=lld runs the first ld.lld on its program path, so the build
# keeps a folder holding ld.lld as a link to the chosen one and names it with -B.
find_program(TV_LLD NAMES ld.lld-19 ld.lld-18 ld.lld-17 ld.lld-16 ld.lld-15 ld.lld)
set(tv_linker_choice)
if(TV_LLD)
  set(tv_linker_dir ${CMAKE_BINARY_DIR}/linker)
  file(MAKE_DIRECTORY ${tv_linker_dir})
  file(CREATE_LINK ${TV_LLD} ${tv_linker_dir}/ld.lld SYMBOLIC)
  check_linker_flag(CXX "-B${tv_linker_dir}/;-fuse-ld=lld" TV_HAVE_CHOSEN_LLD)
  if(TV_HAVE_CHOSEN_LLD)
    set(tv_linker_choice -B${tv_linker_dir}/ -fuse-ld=lld)
  endif()
endif()

# --fatal-warnings: lld before version 15 only warns about a -z value it does not know. The
# answer is kept for each linker (a build folder that gets a newer one asks again).
string(MAKE_C_IDENTIFIER "TV_RELR_${TV_LLD}" tv_relr_check)
set(CMAKE_REQUIRED_LINK_OPTIONS ${tv_linker_choice} -Wl,--fatal-warnings -Wl,-z,pack-relative-relocs)
set(CMAKE_REQUIRED_QUIET ON)
check_source_runs(CXX [[
static const char* const kWords[] = {"packed", "relative", "relocations"};
int main(int argc, char**) { return kWords[argc % 3][0] == 'r' ? 0 : 1; }
]] ${tv_relr_check})
set(TV_HAVE_RELR ${${tv_relr_check}})
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_QUIET)
if(TV_HAVE_RELR)
  message(STATUS "The tool and the module: relative relocations packed (DT_RELR)")
else()
  message(STATUS "The tool and the module: relative relocations as RELA (the linker or the C library cannot pack them)")
endif()

# The module's dynamic section read-only (-z rodynamic, TV_HAVE_RODYNAMIC; module/CMakeLists.txt)
# where the linker makes it so and the C library's loader leaves such a section as it is instead
# of adjusting its addresses in place (checked by running a position-independent program linked
# so: a loader that writes there stops it with a fault).
string(MAKE_C_IDENTIFIER "TV_RODYNAMIC_${TV_LLD}" tv_rodynamic_check)
set(CMAKE_REQUIRED_LINK_OPTIONS ${tv_linker_choice} -Wl,--fatal-warnings -Wl,-z,rodynamic)
set(CMAKE_REQUIRED_QUIET ON)
check_source_runs(CXX [[
static const char* const kWords[] = {"read", "only", "dynamic"};
int main(int argc, char**) { return kWords[argc % 3][0] == 'o' ? 0 : 1; }
]] ${tv_rodynamic_check})
set(TV_HAVE_RODYNAMIC ${${tv_rodynamic_check}})
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_QUIET)

function(tv_product_link target order_file)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed ${TV_PURE_VIRTUAL_LINK}
                      -Wl,--gc-sections)
  if(tv_linker_choice)
    target_link_options(${target} PRIVATE ${tv_linker_choice} -Wl,--symbol-ordering-file=${order_file}
                        -Wl,--no-warn-symbol-ordering -Wl,-z,separate-loadable-segments)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
  endif()
  if(TV_HAVE_RELR)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()
