# Cross build for 64-bit Windows with MinGW-w64. The -posix compilers are required: the
# -win32 ones have no std::thread. The Windows definitions and the static link are set by
# CMakeLists.txt for every Windows build, this one included. Tests run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is used header-only, from the build machine's /usr/include. That folder must not
# become an include path of the cross compiler (its C headers are glibc's), so the compiler
# sees a folder holding nothing but a link to the boost headers.
set(boost_link_dir ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${boost_link_dir}/boost)
  file(MAKE_DIRECTORY ${boost_link_dir})
  file(CREATE_LINK /usr/include/boost ${boost_link_dir}/boost SYMBOLIC)
endif()
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${boost_link_dir} CACHE PATH "Boost headers")


find_program(wine_program NAMES wine64 wine)
if(wine_program)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_program})
endif()
