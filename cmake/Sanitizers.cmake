# SPDX-License-Identifier: GPL-3.0-or-later
# Instrumented builds, each in its own build folder (the Makefile's test-asan, test-tsan and fuzz):
#   QUORVAL_SANITIZE=address  ASan + UBSan, any undefined behaviour ends the program
#   QUORVAL_SANITIZE=thread   TSan
#   QUORVAL_FUZZ=ON           clang 16 + libc++, ASan + UBSan + libFuzzer coverage; builds fuzz/ only
#   QUORVAL_LINT=ON           clang 16 + libc++ with the thread-safety analysis as errors; the
#                             libraries and the core only, for make lint (clang-tidy reads its
#                             compile commands)
set(QUORVAL_SANITIZE "" CACHE STRING "Sanitizer build: address or thread (empty: none)")
option(QUORVAL_FUZZ "Build the libFuzzer targets (needs clang-16 and libc++-16)" OFF)
option(QUORVAL_LINT "Lint build: clang-16, libc++, -Werror=thread-safety" OFF)

if(QUORVAL_LINT)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVAL_LINT needs clang: configure with CC=clang-16 CXX=clang++-16")
  endif()
  # libc++ annotates std::mutex and std::lock_guard for the analysis when asked to.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++> -Wthread-safety -Werror=thread-safety
    -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS)
  add_link_options(-stdlib=libc++)
endif()

if(QUORVAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVAL_FUZZ needs clang: configure with CC=clang-16 CXX=clang++-16")
  endif()
  # Debian's clang cannot compile <expected> against libstdc++ 12, so the C++ code is built
  # on libc++. libFuzzer's own runtime is built on libstdc++, so the link keeps the default
  # standard library for it and names libc++ explicitly for our code; the two do not clash
  # (libc++ lives in std::__1).
  get_filename_component(llvm_bin "${CMAKE_CXX_COMPILER}" REALPATH)
  get_filename_component(llvm_root "${llvm_bin}" DIRECTORY)
  get_filename_component(llvm_root "${llvm_root}" DIRECTORY)
  find_file(QUORVAL_LIBCXX libc++.so.1 PATHS ${llvm_root}/lib NO_DEFAULT_PATH REQUIRED)
  find_file(QUORVAL_LIBCXXABI libc++abi.so.1 PATHS ${llvm_root}/lib NO_DEFAULT_PATH REQUIRED)
  set(CMAKE_CXX_STANDARD 23)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  link_libraries(${QUORVAL_LIBCXX} ${QUORVAL_LIBCXXABI})
elseif(QUORVAL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVAL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVAL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVAL_SANITIZE must be address, thread or empty")
endif()
