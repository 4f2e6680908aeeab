# vexa_pkg_target(<prefix> <module>)
# The imported target PkgConfig::<prefix> of a pkg-config module, as
# pkg_check_modules(<prefix> REQUIRED IMPORTED_TARGET <module>) makes it, with
# the folders that the module's flags give with -isystem among its include
# directories on every configure.
# FindPkgConfig (CMake 3.25) moves those folders there only when it runs
# pkg-config, the first time a build folder asks for the module; each later
# time it takes the module from its cache and leaves them among the compile
# options, after our own. libzmq's `-isystem /usr/include/mit-krb5` thus
# moved in the compile command of every file of the device service, which
# asks for libzmq first, between the first configure and the second, and the
# second build compiled them all again.
function(vexa_pkg_target prefix module)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  set(target PkgConfig::${prefix})
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(kept "")
  set(folders "")
  set(next_is_folder FALSE)
  foreach(option IN LISTS options)
    if(next_is_folder)
      list(APPEND folders "${option}")
      set(next_is_folder FALSE)
    elseif(option STREQUAL "-isystem")
      set(next_is_folder TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND folders "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${option}")
    endif()
  endforeach()
  if(folders)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${folders})
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS ${kept})
  endif()
endfunction()
