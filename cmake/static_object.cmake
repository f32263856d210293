# cmake/static_object.cmake: makes the static library's single object.
#   cmake -DLINKER=ld -DOBJCOPY=objcopy -DNM=nm -DOUTPUT=out.o
#         -DOBJECTS=a.o|b.o|... -P static_object.cmake
# A relocatable link of every object, the section groups dissolved (a group
# left in it would be merged with a caller's group of the same name), then
# every symbol but the velk_ functions made local to the object. A symbol
# of the C++ runtime's unique kind (an inline variable of the standard
# library) cannot be made local as such: it is first made weak, which the
# final link would merge anyway. Undefined symbols stay as they are.
string(REPLACE "|" ";" objects "${OBJECTS}")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${status}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${LINKER} -r --force-group-allocation -o ${OUTPUT} ${objects})
run(${NM} --defined-only ${OUTPUT})
string(REGEX MATCHALL "[^\n]* u [^\n]*" unique_lines "${out}")
set(weaken)
foreach(line IN LISTS unique_lines)
  string(REGEX REPLACE "^.* u " "" name "${line}")
  list(APPEND weaken --weaken-symbol=${name})
endforeach()
if(weaken)
  run(${OBJCOPY} ${weaken} ${OUTPUT})
endif()
run(${OBJCOPY} --localize-hidden --wildcard --localize-symbol=!velk_* --localize-symbol=* ${OUTPUT})
