# Build discipline shared by every target of the project.
#
# corvalto_build_options: one INTERFACE target that every target links. It
# carries the warnings (errors with CORVALTO_WERROR, as scripts/test builds)
# and the sanitizers of a CORVALTO_SANITIZE build.
#
# corvalto_publish_headers(): each component hands its dependents its own
# headers and nothing else of the tree, so a wrong include fails to build.

# The repository's root: the program's build and the fuzz build (fuzz/, a
# project of its own) both take the components from there.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH CORVALTO_ROOT)

option(CORVALTO_WERROR "Treat warnings as errors" OFF)
set(CORVALTO_SANITIZE "" CACHE STRING
  "Sanitizers to build with, e.g. address,undefined (empty: none)")

add_library(corvalto_build_options INTERFACE)
target_compile_options(corvalto_build_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${CORVALTO_WERROR}>:-Werror>)
if(CORVALTO_SANITIZE)
  set(_sanitize -fsanitize=${CORVALTO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_compile_options(corvalto_build_options INTERFACE ${_sanitize})
  target_link_options(corvalto_build_options INTERFACE ${_sanitize})
endif()

# Every executable and library created from here on takes the options.
link_libraries(corvalto_build_options)

# corvalto_publish_headers(TARGET PATH...)
# TARGET's dependents include the headers of each PATH (relative to the
# project root: a folder, not its sub-folders, or one header) by their
# root-relative names, as in "updater/version/semver.h". The target gets an
# include root of its own in the build tree holding links to exactly those
# headers.
function(corvalto_publish_headers target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  foreach(path ${ARGN})
    if(path MATCHES "\\.h$")
      file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CORVALTO_ROOT} ${CORVALTO_ROOT}/${path})
    else()
      file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CORVALTO_ROOT} ${CORVALTO_ROOT}/${path}/*.h)
    endif()
    if(NOT headers)
      message(FATAL_ERROR "${target}: no header at ${path}")
    endif()
    foreach(header ${headers})
      get_filename_component(dir ${root}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${CORVALTO_ROOT}/${header} ${root}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
