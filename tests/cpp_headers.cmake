# SPDX-License-Identifier: MIT
# Every header of the C++ layer compiles alone in C++20 with the project's
# warnings, and below C++20 stops at its one #error, with nothing after it.
# usage: cmake -DCXX=COMPILER -DINCLUDE=DIR -P cpp_headers.cmake
file(GLOB headers RELATIVE ${INCLUDE}
  ${INCLUDE}/qxlib/qx.hpp ${INCLUDE}/qxlib/qx/*.hpp ${INCLUDE}/qxlib/qx/detail/*.hpp)
if(NOT headers)
  message(FATAL_ERROR "no C++ headers under ${INCLUDE}")
endif()
foreach(h IN LISTS headers)
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${INCLUDE} -x c++ ${INCLUDE}/${h}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${h} does not compile by itself in C++20:\n${err}")
  endif()
  execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I${INCLUDE} -x c++ ${INCLUDE}/${h}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(REGEX MATCHALL "error:" errors "${err}")
  list(LENGTH errors n)
  if(rc EQUAL 0 OR NOT n EQUAL 1 OR NOT err MATCHES "needs C\\+\\+20")
    message(SEND_ERROR "${h} in C++17: expected the one #error that asks for C++20, got:\n${err}")
  endif()
endforeach()
