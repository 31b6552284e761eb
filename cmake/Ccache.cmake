# Use ccache when it is installed. base_dir is the source tree and the
# directory hash is off, so a fresh clone in another folder on the same
# machine hits the cache that an earlier build filled.
find_program(VIDUVURAR_CCACHE ccache)
if(VIDUVURAR_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${VIDUVURAR_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
