cmake_minimum_required(VERSION 3.20)
# The DES files compiled for AVX2 and AVX-512 define no code that the linker
# could pick for a caller on a processor without them: their only global
# functions are their own jobs, which run where the processor has the
# instructions (a shared inline function, a template or a library function
# emitted there could be the copy every caller gets, and fault on such a
# processor). Run with -DNM=<nm> -DARCHIVE=<the DES library>.
execute_process(COMMAND ${NM} -A -g --defined-only ${ARCHIVE}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
set(jobs 0)
foreach(line IN LISTS lines)
  # archive:member:address type symbol
  if(line MATCHES ":(bitslice_avx[0-9]+\\.cc\\.o):[0-9a-f]* +([A-Za-z]) +(.+)$")
    set(member ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    set(symbol ${CMAKE_MATCH_3})
    # Code: T (text), W (weak), i (indirect function).
    if(type MATCHES "^[TWi]$")
      if(symbol MATCHES "_job[0-9]+_avx(2|512)E")
        math(EXPR jobs "${jobs} + 1")
      else()
        list(APPEND bad "${member}: ${type} ${symbol}")
      endif()
    endif()
  endif()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " text "${bad}")
  message(FATAL_ERROR "code beside the jobs in the vector files:\n  ${text}")
endif()
if(jobs EQUAL 0)
  message(FATAL_ERROR "no vector job found in ${ARCHIVE}")
endif()
message(STATUS "${jobs} vector jobs, nothing else")
