# A build for /usr, the Debian package's, takes the distribution's hardening flags as
# dpkg-buildflags gives them, with every hardening feature on (bind now among them, which
# Debian leaves off by default), less its debugging and optimisation flags and its file
# prefix map, which the build type and the build folder decide. A Debug build goes without
# them: source fortification needs the optimiser. brinehost_without_hardening() leaves them
# out of the targets that the current folder adds after it: the suite, which ships nothing
# (the fortified declarations would make its unchecked test helpers' calls warnings, and
# warnings errors), and tests the hardened core all the same.
set(hardening_options)
set(hardening_link_options)
function(brinehost_without_hardening)
  foreach(kind COMPILE_OPTIONS LINK_OPTIONS)
    get_directory_property(options ${kind})
    if(kind STREQUAL COMPILE_OPTIONS)
      set(hardening ${hardening_options})
    else()
      set(hardening ${hardening_link_options})
    endif()
    foreach(option IN LISTS hardening)
      list(REMOVE_ITEM options "${option}")
    endforeach()
    set_directory_properties(PROPERTIES ${kind} "${options}")
  endforeach()
endfunction()

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT WIN32 AND NOT BRINEHOST_SANITIZE)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found (dpkg-dev): the build for /usr goes without "
                   "the distribution's hardening flags; scripts/install-deps.sh test installs it")
    return()
  endif()
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g.*|-O.*|-f(file|debug|macro)-prefix-map=.*)$")
    set(hardening_${kind} ${flags})
  endforeach()
  # Each flag under a condition of its own: a condition cannot span a list.
  set(optimised "$<NOT:$<CONFIG:Debug>>")
  foreach(flag IN LISTS hardening_CPPFLAGS)
    list(APPEND hardening_options "$<${optimised}:${flag}>")
  endforeach()
  foreach(language C CXX)
    foreach(flag IN LISTS hardening_${language}FLAGS)
      list(APPEND hardening_options "$<$<AND:${optimised},$<COMPILE_LANGUAGE:${language}>>:${flag}>")
    endforeach()
  endforeach()
  set(hardening_link_options ${hardening_LDFLAGS})
  add_compile_options(${hardening_options})
  add_link_options(${hardening_link_options})
endif()
