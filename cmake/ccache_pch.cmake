# ccache does not see a precompiled header that clang is given behind -Xclang, so a unit
# that did not change would come from the cache built against an older header. The
# header's file is hashed with each unit of `target` (`owner` builds it).
function(vexa_cache_with_pch target owner)
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_EXTRAFILES=${CMAKE_BINARY_DIR}/CMakeFiles/${owner}.dir/cmake_pch.hxx.pch;${CCACHE_PROGRAM}")
  endif()
endfunction()
