cmake_minimum_required(VERSION 3.20)
# The KDC's request path and its master-key sealing call no function of the
# table cipher: every key they use goes through the constant-time lanes.
# Run with -DNM=<nm> -DARCHIVES=<a;b>. Looks at the undefined symbols of the
# objects that answer requests and seal or unseal principal keys (the dump's
# checksum and the password-to-key function are the admin tools').
set(members database.cc.o stash.cc.o row_cache.cc.o handler.cc.o
            session_keys.cc.o)
set(table des_key_sched des_ecb_encrypt des_pcbc_encrypt des_cbc_encrypt
          des_cbc_cksum des_quad_cksum des_check_key_parity)
set(found "")
set(seen "")
foreach(archive IN LISTS ARCHIVES)
  execute_process(COMMAND ${NM} -A --undefined-only ${archive}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${archive}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    # archive:member: U symbol
    if(line MATCHES ":([^:]+\\.cc\\.o): +U ([A-Za-z0-9_]+)$")
      set(member ${CMAKE_MATCH_1})
      set(symbol ${CMAKE_MATCH_2})
      if(member IN_LIST members)
        list(APPEND seen ${member})
        if(symbol IN_LIST table)
          list(APPEND found "${member} calls ${symbol}")
        endif()
      endif()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES seen)
foreach(member IN LISTS members)
  if(NOT member IN_LIST seen)
    message(FATAL_ERROR "no object ${member} in ${ARCHIVES}")
  endif()
endforeach()
if(found)
  string(REPLACE ";" "\n  " text "${found}")
  message(FATAL_ERROR "the table cipher on the KDC's path:\n  ${text}")
endif()
message(STATUS "no table cipher in: ${members}")
